// The shared region's mapping and this object's view of it. Callers hold
// the attach lock or the region lock; dwClients is changed under the
// region lock (or the attach lock, for a block of the object's own).
#include "tavo/storage/mapped_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/fault_guard.h"
#include "platform/platform.h"
#include "tavo/core/fail.h"
#include "tavo/core/guards.h"
#include "tavo/core/host_calls.h"
#include "tavo/core/trace.h"
#include "tavo/storage/control.h"
#include "tavo/storage/feed.h"
#include "tavo/storage/mapping_name.h"
#include "tavo/storage/names.h"
#include "tavo/storage/security.h"
#include "tavo/storage/shape.h"

namespace tavo {

namespace {

// What the create trace prints in place of an error for a region that was
// already there (the code the module's traces have always shown for it).
constexpr uint32_t kRegionExistedCode = 183;
constexpr char kUnsupportedIdSize[] = "the record ID size is not supported";

platform::Region* RegionOf(const DatabaseObject* d) {
  return static_cast<platform::Region*>(d->hMapping);
}

void ForgetControl(DatabaseObject* d) {
  GiveBackRegion(d);
  FeedDetach(d);
  if (d->bOwnControl) std::free(d->pControl);
  d->pControl = nullptr;
  d->bOwnControl = 0;
  d->EnumPos.bValid = 0;  // a cursor names a place in this region only
}

// Gives up a mapping that never became this object's attachment, so no
// half-made region stays reachable through it.
void DropMapping(DatabaseObject* d) {
  ForgetControl(d);
  if (d->pMappingView) {
    (void)platform::os().UnmapView(d->pMappingView, d->dwMappedSize);
    d->pMappingView = nullptr;
  }
  d->dwMappedSize = 0;
  d->pHeader = nullptr;
  if (d->hMapping) {
    Unguarded([&] { platform::os().CloseRegion(RegionOf(d)); });
    d->hMapping = nullptr;
  }
}

// Holders that died without detaching left dwClients too high; 'others'
// are the live holders besides this object when it is leaving.
void RepairClients(hOBJECT obj, bool leaving) {
  DatabaseObject* d = Data(obj);
  if (!d->pHeader || !d->hMapping) return;
  uint32_t live = 0;
  if (!platform::os().LiveHolders(RegionOf(d), &live).ok() || live == 0)
    return;  // unknown: keep the count as it is
  uint32_t expected = leaving ? live - 1 : live;
  if (d->pHeader->dwClients != expected) {
    Trace(obj, kTraceNotable, "tavo\tdwClients repaired from %d to %d", d->pHeader->dwClients,
          expected);
    d->pHeader->dwClients = expected;
  }
}

// One region per file: a region found under this object's mapping name
// (eight digits, shared by many names) is this file's only when its
// control block carries the digest of this very name.
constexpr char kOtherFile[] = "the region of this name belongs to another file";

bool BelongsToFile(const DatabaseObject* d, const RegionControl* c) {
  uint8_t digest[16];
  FileNameDigest(d->szFileName, digest);
  return std::memcmp(digest, c->NameDigest, sizeof digest) == 0;
}

// Refuses the region an attach has just opened: the reason becomes the
// object's last error, the trace names the attach and the reason, and the
// mapping is let go. 'fmt' takes the reason as its one %s.
void RefuseRegion(hOBJECT obj, const char* fmt, const char* why) {
  NoteFailure(obj, why);
  Trace(obj, kTraceError, fmt, why);
  DropMapping(Data(obj));
}

// A shared control block becomes the object's, with its region lock.
void AdoptControl(DatabaseObject* d, RegionControl* c, uint32_t clusterSize) {
  d->pControl = c;
  d->pLocks = LocksOf(c, clusterSize);
  d->dwClusterLocks = ClusterLockCount(clusterSize);
  d->pClusterImages = ClusterImage(d->pLocks, clusterSize, 0);
  d->dwReaderSeen = 0;
  d->pRegionWords = &d->pLocks->Whole;
  d->bSharedReads = c->dwSharedReads != 0;  // the region's, whatever this object asked
}

// The region lock while an attach reads and counts a region others hold:
// a holder may be growing its header. Taken without a scope, inside the
// attach's fault guard; the detach gives it back if the attach fails,
// EndAttachHold (after the guard) otherwise. False, traced, when not
// obtained.
struct AttachHold {
  DvSyncWords* words = nullptr;
  uint32_t gen = 0;
  bool held = false;
};
bool BeginAttachHold(hOBJECT obj, const char* refusal, AttachHold* hold) {
  const tERROR e = LockRegion(obj, kLongLockMs, &hold->words, &hold->gen);
  if (e < 0) {
    LockFailed(obj, e);
    Trace(obj, kTraceError, refusal, "the region stayed locked by another holder");
    return false;
  }
  hold->held = true;
  // Its last holder died holding it: the next method checks the region.
  if (e == warnDV_LOCK_RECOVERED) Data(obj)->pControl->bCheckPending = 1;
  return true;
}
void EndAttachHold(hOBJECT obj, AttachHold* hold) {
  if (hold->held) ReleaseRegionGuarded(obj, hold->words, hold->gen);
  hold->held = false;
}

// Whether the module serves the record IDs of the view's header; when it
// does not, the object notes why and 'where' ("tavo\tCreateMappedFile")
// traces it, and the caller lets the view go.
bool IdSizeServed(hOBJECT obj, const char* where) {
  if (AssignRecordCompareFunc(obj) != 0) return true;
  NoteFailure(obj, kUnsupportedIdSize);
  Trace(obj, kTraceError, "%s: AssignRecordCompareFunc failed", where);
  return false;
}

}  // namespace

// Set once, before any object attaches, by the records floor.
JoinRepairFn g_joinRepair = nullptr;

namespace {

// The most bytes a view of the region may cover, to the byte: a view
// beyond the object fails at once.
uint32_t ViewableBytes(platform::Region* m) {
  uint64_t lo = 0, hi = uint64_t{1} << 32;  // a view of hi bytes fails, of lo maps (or lo is 0)
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    void* v = nullptr;
    if (platform::os().MapView(m, static_cast<uint32_t>(mid), &v).ok()) {
      (void)platform::os().UnmapView(v, static_cast<uint32_t>(mid));
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return static_cast<uint32_t>(lo);
}

// The header area's size for clusters of that size, by the format's rule.
uint32_t HeaderBytesFor(uint32_t clusterSize) {
  DatabaseHeader h;
  DeriveHeader(&h, clusterSize, clusterSize, 0, 8, 0);
  return h.dwHeaderSize;
}

// How much of a control block says it is the one of this region, with
// clusters of that size: its constants, its size and cluster size, its
// header size by the rule and the file name's digest. One stray store
// takes one vote at most; a block looked for at the wrong place has none.
int ControlVotes(const RegionControl& c, uint32_t clusterSize, const uint8_t digest[16]) {
  const uint32_t headerSize = HeaderBytesFor(clusterSize);
  return (c.dwMagic == kControlMagic) + (c.dwVersion == kControlVersion) +
         (c.dwSize == ControlBytes(clusterSize)) + (c.dwClusterSize == clusterSize) +
         (c.dwHeaderSize == headerSize) + (std::memcmp(c.NameDigest, digest, 16) == 0);
}
constexpr int kControlVotesNeeded = 5;

// The cluster size of a region whose header may be damaged, told by where
// its control block lies (at the object's end, its size set by the
// cluster size): the header's, the page's, or any a header may have; 0
// when no place holds this region's block.
uint32_t LocateControl(platform::Region* m, uint32_t guess, const uint8_t digest[16]) {
  const uint32_t total = ViewableBytes(m);
  void* v = nullptr;
  if (total == 0 || !platform::os().MapView(m, total, &v).ok()) return 0;
  std::vector<uint32_t> sizes{guess, platform::os().PageSize()};
  for (uint32_t cs = 512; cs <= (1u << 20); cs <<= 1) sizes.push_back(cs);
  uint32_t found = 0;
  for (uint32_t cs : sizes) {
    if (cs < 512 || cs > (1u << 20) || (cs & (cs - 1)) != 0 || ControlBytes(cs) > total) continue;
    RegionControl c;
    std::memcpy(&c, static_cast<uint8_t*>(v) + (total - ControlBytes(cs)), sizeof c);
    if (ControlVotes(c, cs, digest) >= kControlVotesNeeded) {
      found = cs;
      break;
    }
  }
  (void)platform::os().UnmapView(v, total);
  return found;
}

// The saved file's header, when the file is there and its header sound.
bool FileHeader(const DatabaseObject* d, DatabaseHeader* out) {
  platform::File* f = nullptr;
  if (!platform::os().OpenFile(d->szFileName, platform::OpenMode::kRead, false, &f).ok()) return false;
  uint32_t got = 0;
  (void)platform::os().ReadFile(f, out, sizeof *out, &got);
  platform::os().CloseFile(f);
  return got == sizeof *out && CheckHeader(out, ~uint64_t{0}) == nullptr;
}

// The first half of the repair of a damaged region by an attach that holds
// its region lock: on a view of every byte views may cover, with the shape
// told by the block's place and the header's own record size (or the
// file's), the header and the control block are restored. *local becomes
// the restored header. Null when the header is sound after it, else why.
const char* RestoreBeforeJoin(hOBJECT obj, uint32_t clusterSize, DatabaseHeader* local) {
  DatabaseObject* d = Data(obj);
  DatabaseHeader file;
  const bool witness = FileHeader(d, &file) && file.dwClusterSize == clusterSize;
  const uint32_t idSize = 8;
  uint32_t data = local->dwRecordDataSize;
  if (witness)
    data = file.dwRecordDataSize;
  else if (local->dwRecordSize > idSize + kRecordTrailer)
    data = local->dwRecordSize - idSize - kRecordTrailer;
  const uint32_t headerSize = HeaderBytesFor(clusterSize);
  d->Shape = RegionShape{headerSize, clusterSize, idSize, data, idSize + data + kRecordTrailer, {}, 0};
  const uint32_t bytes = ViewableBytes(RegionOf(d));
  void* view = nullptr;
  if (bytes < headerSize || !platform::os().MapView(RegionOf(d), bytes, &view).ok()) {
    d->Shape = RegionShape{};
    return "the region cannot be viewed";
  }
  d->pMappingView = static_cast<uint8_t*>(view);
  d->pHeader = reinterpret_cast<DatabaseHeader*>(view);
  d->dwMappedSize = bytes;
  const char* why = g_joinRepair(obj, witness ? &file : nullptr, false);
  if (!why) std::memcpy(local, d->pHeader, sizeof *local);
  (void)platform::os().UnmapView(view, bytes);
  d->pMappingView = nullptr;
  d->pHeader = nullptr;
  d->dwMappedSize = 0;
  d->Shape = RegionShape{};
  return why;
}

}  // namespace

void SetJoinRepair(JoinRepairFn fn) { g_joinRepair = fn; }

void RepairClientCount(hOBJECT obj) {
  TAVO_ASSERT_LOCKED(obj);
  RepairClients(obj, false);
}

bool CountLiveHolders(hOBJECT obj, uint32_t* holders) {
  char legacy[kMappingNameChars], name[kMappingNameChars];
  if (MappingNameFor(Data(obj)->szFileName, legacy, name) != MappingHash::kOk) {
    NoteFailure(obj, "the file name could not be hashed");
    return false;
  }
  *holders = 0;
  platform::Region* m = nullptr;
  if (!platform::os().OpenRegion(name, &m).ok() && !platform::os().OpenRegion(legacy, &m).ok())
    return true;  // no live region of that name
  // Opening made this object a holder for the moment: not counted.
  uint32_t live = 0;
  platform::OsResult counted = platform::os().LiveHolders(m, &live);
  if (!counted.ok()) live = 0;
  if (live == 0) NoteSystemFailure(obj, counted.code());
  platform::os().CloseRegion(m);
  if (live == 0) return false;
  *holders = live - 1;
  return true;
}

tERROR CreateMappedFile(hOBJECT obj, const DatabaseHeader* templ, bool build, bool* busy,
                        bool* published) {
  DatabaseObject* d = Data(obj);
  // A region being built is this object's alone until it is published.
  if (!build) TAVO_ASSERT_LOCKED(obj);
  if (busy) *busy = false;
  if (published) *published = false;
  CloseMappedFile(obj);
  tERROR e = GetMappedFileName(obj);
  if (e < 0) {
    Trace(obj, kTraceError, "tavo\tCreateMappedFile: GetMappedFileName failed with error=0x%08X",
          static_cast<uint32_t>(e));
    return errFAILURE;
  }
  Trace(obj, kTraceProgress, "tavo\tCreateMappedFile: %s", d->szTempFile);
  tERROR result = errFAILURE;
  AttachHold hold;
  uint32_t fault = platform::Guarded([&] {
    uint64_t capacity64 = uint64_t{templ->dwHeaderSize} + d->dwMaxSize;
    uint32_t capacity = capacity64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(capacity64);
    // The control block lies behind what views may cover.
    const uint32_t controlBytes = ControlBytes(templ->dwClusterSize);
    const uint32_t dataCapacity =
        capacity > 0xFFFFFFFFu - controlBytes ? 0xFFFFFFFFu - controlBytes : capacity;
    bool existed = false;
    bool reused = false;  // a dead creator's object, built anew: not zero
    platform::Region* m = nullptr;
    const bool named = d->szMappingName[0] != '\0';
    platform::OsResult made = Unguarded([&] {
      if (build && named)
        return platform::os().BuildRegion(d->szRegionName, dataCapacity + controlBytes, &m);
      return platform::os().CreateRegion(named ? d->szRegionName : nullptr,
                                         dataCapacity + controlBytes,
                                         GetSecurityAttributes(d->pSecurity), &m, &existed);
    });
    if (made.err == EBUSY && build) {
      // Another live process builds this region: the caller waits for it.
      if (busy) *busy = true;
      Trace(obj, kTraceProgress, "tavo\tCreateMappedFile: another process is building %s",
            d->szMappingName);
      return;
    }
    // The building name is ours now, so any builder before us let its own
    // go, which it does only after its region went live: a live region of
    // the name is found here, and this build is not needed.
    if (build && named && m && published) {
      platform::Region* live = nullptr;
      if (Unguarded([&] { return platform::os().OpenRegion(d->szRegionName, &live); }).ok()) {
        Unguarded([&] {
          platform::os().CloseRegion(live);
          platform::os().CloseRegion(m);  // takes the building name along
        });
        *published = true;
        Trace(obj, kTraceProgress, "tavo\tCreateMappedFile: %s went live meanwhile, joined",
              d->szMappingName);
        return;
      }
    }
    uint32_t err = existed ? kRegionExistedCode : made.code();
    Trace(obj, kTraceNotable, "tavo\tCreateMappedFile: CreateFileMapping with size %d (%d)",
          capacity, err);
    if (!m) {
      NoteSystemFailure(obj, err);
      Trace(obj, kTraceError, "tavo\tCreateMappedFile: CreateFileMapping failed with error=0x%08X",
            err);
      return;
    }
    d->hMapping = m;
    void* tail = nullptr;
    platform::OsResult mapped = platform::os().MapControl(m, controlBytes, &tail);
    auto* control = static_cast<RegionControl*>(tail);
    if (!mapped.ok()) {
      Trace(obj, kTraceError, "tavo\tCreateMappedFile: control block failed with error=0x%08X",
            mapped.code());
      DropMapping(d);
      return;
    }
    // A region whose creator died before it was built holds nothing anyone
    // may trust: it is built anew as if the name had been free.
    // A block damaged under live holders is refused: their records stay theirs.
    if (existed && !ControlSound(control, templ->dwClusterSize)) {
      uint32_t live = 0;
      if (!platform::os().LiveHolders(m, &live).ok() || live > 1) {
        Trace(obj, kTraceError, "tavo\tCreateMappedFile: existing region refused: %s",
              "control block damaged");
        DropMapping(d);
        return;
      }
      Trace(obj, kTraceNotable,
            "tavo\tCreateMappedFile: region left unfinished by a dead process, built anew");
      existed = false;
      reused = true;
    }
    d->dwMappedSize = templ->dwDatabaseSize;
    void* view = nullptr;
    if (platform::OsResult r = platform::os().MapView(m, d->dwMappedSize, &view); !r.ok()) {
      NoteSystemFailure(obj, r.code());
      Trace(obj, kTraceError, "tavo\tCreateMappedFile: MapViewOfFile failed with error=0x%08X",
            r.code());
      DropMapping(d);
      return;
    }
    d->pMappingView = static_cast<uint8_t*>(view);
    if (platform::OsResult r = platform::os().CommitView(m, view, d->dwMappedSize); !r.ok()) {
      NoteSystemFailure(obj, r.code());
      Trace(obj, kTraceError, "tavo\tCreateMappedFile: VirtualAlloc failed with error=0x%08X",
            r.code());
      DropMapping(d);
      return;
    }
    if (d->bClearNewPages && !existed) std::memset(view, 0, d->dwMappedSize);
    d->pHeader = reinterpret_cast<DatabaseHeader*>(view);
    if (!existed) {
      std::memcpy(d->pHeader, templ, sizeof(DatabaseHeader));
      d->pHeader->dwClients = 1;
      // A fresh object is zero; one taken over from a dead creator is not.
      for (uint32_t i = 0; i < templ->dwClusters; ++i) Store32(ClusterAt(d, templ, i), 0);
      ControlInit(obj, control, templ, dataCapacity);
      // No one else holds a region being built: a dead builder's locks go
      // (a fresh object's are zero, their pages untouched until used).
      if (reused)
        std::memset(LocksOf(control, templ->dwClusterSize), 0, LockWordBytes(templ->dwClusterSize));
      AdoptControl(d, control, templ->dwClusterSize);
    } else {
      if (!BelongsToFile(d, control)) {
        RefuseRegion(obj, "tavo\tCreateMappedFile: existing region refused: %s", kOtherFile);
        return;
      }
      AdoptControl(d, control, templ->dwClusterSize);
      if (!BeginAttachHold(obj, "tavo\tCreateMappedFile: existing region refused: %s", &hold)) {
        DropMapping(d);
        return;
      }
      // A region that another object made must pass the same checks as an
      // attach before anything trusts its header.
      if (const char* bad = CheckHeader(d->pHeader, 0xFFFFFFFFu)) {
        RefuseRegion(obj, "tavo\tCreateMappedFile: existing region refused: %s", bad);
        return;
      }
      d->pHeader->dwClients += 1;
      RepairClients(obj, false);
      // The view must reach as far as the region's header says; a size the
      // mapping cannot hold is refused like any other broken header.
      // Its holder that grew it took the pages: they are only mapped.
      if (d->pHeader->dwDatabaseSize != d->dwMappedSize &&
          RemapViewOfFile(obj, d->pHeader->dwDatabaseSize, false) < 0) {
        NoteFailure(obj, "database size beyond the region");
        Trace(obj, kTraceError, "tavo\tCreateMappedFile: existing region refused: %s",
              "database size beyond the region");
        CloseMappedFile(obj);
        return;
      }
    }
    if (!IdSizeServed(obj, "tavo\tCreateMappedFile")) {
      CloseMappedFile(obj);
      return;
    }
    KeepShape(d);
    Trace(obj, kTraceProgress, "tavo\tCreateMappedFile: OK. pMappingView=%p, size=%08X",
          d->pMappingView, templ->dwDatabaseSize);
    result = 0;
  });
  if (fault) {
    Trace(obj, kTraceError, "tavo\tCreateMappedFile: exception handled 0x%08X", fault);
    NoteFailure(obj, kViewLost);
    CloseMappedFile(obj);
    result = errFAILURE;
  }
  EndAttachHold(obj, &hold);
  return result;
}

tERROR PublishMappedFile(hOBJECT obj, bool* taken) {
  TAVO_ASSERT_LOCKED(obj);
  DatabaseObject* d = Data(obj);
  *taken = false;
  // Everything the build stored comes before the state word, and the
  // state before the name.
  ControlMarkReady(d->pControl);
  if (!d->szMappingName[0]) return 0;  // a private region: nobody else reaches it
  platform::OsResult r = Unguarded([&] { return platform::os().PublishRegion(RegionOf(d)); });
  if (r.err == EEXIST) {
    *taken = true;
    return 0;
  }
  if (!r.ok()) {
    NoteSystemFailure(obj, r.code());
    Trace(obj, kTraceError, "tavo\tCreateMappedFile: publishing %s failed with error=0x%08X",
          d->szMappingName, r.code());
    return errFAILURE;
  }
  return 0;
}

BuilderWait::BuilderWait()
    : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongLockMs)) {}

BuilderWait::Step BuilderWait::Build(hOBJECT obj, const DatabaseHeader* templ, const char* op,
                                     tERROR* e) {
  bool otherBuilder = false, published = false;
  *e = CreateMappedFile(obj, templ, true, &otherBuilder, joinAgain_ ? &published : nullptr);
  if (published) {
    joinAgain_ = false;
    return Step::kJoin;
  }
  // Its builder lives (a dead one's leftover is taken away): its region is
  // joined once it is whole.
  if (otherBuilder) return Again(obj, op) ? Step::kJoin : Step::kGaveUp;
  return Step::kBuilt;
}

bool BuilderWait::Again(hOBJECT obj, const char* op) {
  if (std::chrono::steady_clock::now() > deadline_) {
    NoteFailure(obj, "another process kept building the database");
    Trace(obj, kTraceError, "tavo\t%s: another process kept building %s", op,
          Data(obj)->szMappingName);
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

tERROR OpenMappedFile(hOBJECT obj) {
  TAVO_ASSERT_LOCKED(obj);
  DatabaseObject* d = Data(obj);
  CloseMappedFile(obj);
  Trace(obj, kTraceDetail, "tavo\tOpenMappedFile: %s", d->szTempFile);
  tERROR e = GetMappedFileName(obj);
  if (e < 0) {
    Trace(obj, kTraceError, "tavo\tGetMappedFileName failed %terr", e);
    return errFAILURE;
  }
  // Every attach and every create starts here: the leftovers of the user's
  // dead processes go with the temporary files, their regions' memory too.
  platform::os().ReclaimDeadRegions();
  tERROR result = errFAILURE;
  AttachHold hold;
  uint32_t fault = platform::Guarded([&] {
    DatabaseHeader local;
    bool joined = false;
    bool fileBacked = false;
    bool legacyName = false;
    if (d->szMappingName[0]) {
      Trace(obj, kTraceNotable, "tavo\tOpenMappedFile: MapViewOfFile %s", d->szMappingName);
      platform::Region* r = nullptr;
      if (Unguarded([&] { return platform::os().OpenRegion(d->szRegionName, &r); }).ok()) {
        d->hMapping = r;
      } else if (Unguarded([&] { return platform::os().OpenRegion(d->szMappingName, &r); }).ok()) {
        // A region an earlier build named by the fold: this file's, or
        // another's whose fold is the same, which is then none of ours.
        d->hMapping = r;
        legacyName = true;
      }
    }
    if (d->hMapping) {
      void* small = nullptr;
      if (platform::OsResult r =
              platform::os().MapView(RegionOf(d), sizeof(DatabaseHeader), &small);
          !r.ok()) {
        Trace(obj, kTraceDetail, "tavo\tOpenMappedFile: MapViewOfFile failed with error=0x%08X",
              r.code());
        DropMapping(d);
        return;
      }
      std::memcpy(&local, small, sizeof local);
      (void)platform::os().UnmapView(small, sizeof(DatabaseHeader));
      joined = true;
      Trace(obj, kTraceProgress, "tavo\tOpenMappedFile: connected to MMF '%s'", d->szMappingName);
    } else {
      platform::File* f = nullptr;
      if (platform::OsResult r = platform::os().OpenFile(
              d->szTempFile, platform::OpenMode::kReadWriteExisting, true, &f);
          !r.ok()) {
        Trace(obj, kTraceDetail, "tavo\tOpenMappedFile: CreateFile failed with error=0x%08X",
              r.code());
        return;
      }
      d->hFile = f;
      fileBacked = true;
      uint32_t got = 0;
      platform::OsResult read = platform::os().ReadFile(f, &local, sizeof local, &got);
      if (got < sizeof local) {
        NoteSystemFailure(obj, read.code());
        Trace(obj, kTraceError, "tavo\tOpenMappedFile: Cannot read database header. Error=0x%08X",
              read.code());
        return;
      }
      bool existed = false;
      platform::Region* r = nullptr;
      platform::OsResult made = Unguarded([&] {
        return platform::os().CreateRegionOfFile(
            f, d->szMappingName[0] ? d->szRegionName : nullptr, local.dwDatabaseSize,
            GetSecurityAttributes(d->pSecurity), &r, &existed);
      });
      if (!made.ok()) {
        NoteSystemFailure(obj, made.code());
        Trace(obj, kTraceError, "tavo\tOpenMappedFile: CreateFileMapping failed with error=0x%08X",
              made.code());
        return;
      }
      d->hMapping = r;
      joined = existed;
    }
    // A corrupted or hostile header must not steer any later access
    // outside the view; the view itself fails beyond the mapping's size.
    // A live region's holders keep it twice over (header and control
    // block), so its damage is repaired first, under its lock.
    const char* bad = CheckHeader(&local, 0xFFFFFFFFu);
    if (bad && (fileBacked || !g_joinRepair || legacyName)) {
      RefuseRegion(obj, "tavo\tOpenMappedFile: region header refused: %s", bad);
      return;
    }
    bool repairing = false;
    if (fileBacked) {
      // A file's mapping has no tail of its own: the block is this object's.
      d->pControl = static_cast<RegionControl*>(std::calloc(1, ControlBytes(local.dwClusterSize)));
      if (!d->pControl) {
        DropMapping(d);
        return;
      }
      d->bOwnControl = 1;
      ControlInit(obj, d->pControl, &local, local.dwDatabaseSize);
      ControlMarkReady(d->pControl);
    } else {
      uint8_t digest[16];
      FileNameDigest(d->szFileName, digest);
      // A damaged header's cluster size is told by where the block lies.
      const uint32_t cs =
          bad ? LocateControl(RegionOf(d), local.dwClusterSize, digest) : local.dwClusterSize;
      if (cs == 0) {
        RefuseRegion(obj, "tavo\tOpenMappedFile: region header refused: %s", bad);
        return;
      }
      void* tail = nullptr;
      (void)platform::os().MapControl(RegionOf(d), ControlBytes(cs), &tail);
      auto* control = static_cast<RegionControl*>(tail);
      const bool ours = control && BelongsToFile(d, control);
      if (control && legacyName && !ours) {
        DropMapping(d);
        return;
      }
      // A database size within the rules but beyond what views may cover
      // would fail the view below: damage like any other.
      if (!bad && control && local.dwDatabaseSize > control->dwCapacity)
        bad = "database size beyond the region";
      if (bad || !control || !ControlSound(control, cs) || !ours) {
        // Repaired when the block still says it is this region's: a live
        // name only ever holds a region built whole (built unseen, then
        // published), so any state but ready is damage too.
        repairing = control && g_joinRepair && !legacyName &&
                    ControlVotes(*control, cs, digest) >= kControlVotesNeeded;
        if (!repairing && bad) {
          RefuseRegion(obj, "tavo\tOpenMappedFile: region header refused: %s", bad);
          return;
        }
        if (!repairing && control && ControlSound(control, cs)) {
          RefuseRegion(obj, "tavo\tOpenMappedFile: region refused: %s", kOtherFile);
          return;
        }
        if (!repairing) {
          Trace(obj, kTraceNotable, "tavo\tOpenMappedFile: region refused: %s",
                control ? "left unfinished by a dead process" : "no control block");
          DropMapping(d);
          return;
        }
      }
      AdoptControl(d, control, cs);
      if (!BeginAttachHold(obj, "tavo\tOpenMappedFile: region refused: %s", &hold)) {
        DropMapping(d);
        return;
      }
      if (repairing) {
        Trace(obj, kTraceError, "tavo\tOpenMappedFile: region %s damaged (%s); repaired first",
              d->szMappingName, bad ? bad : "control block");
        if (const char* why = RestoreBeforeJoin(obj, cs, &local)) {
          RefuseRegion(obj, "tavo\tOpenMappedFile: damaged region refused: %s", why);
          return;
        }
      }
    }
    d->dwMappedSize = local.dwDatabaseSize;
    void* view = nullptr;
    if (platform::OsResult r = platform::os().MapView(RegionOf(d), d->dwMappedSize, &view);
        !r.ok()) {
      NoteSystemFailure(obj, r.code());
      Trace(obj, kTraceError, "tavo\tOpenMappedFile: MapViewOfFile failed with error=0x%08X",
            r.code());
      DropMapping(d);
      return;
    }
    d->pMappingView = static_cast<uint8_t*>(view);
    d->pHeader = reinterpret_cast<DatabaseHeader*>(view);
    // The header was read before the region lock was ours: read now, under
    // it, it must pass again (a view smaller than the region is re-mapped
    // by the next method).
    if (const char* bad = hold.held ? CheckHeader(d->pHeader, 0xFFFFFFFFu) : nullptr) {
      RefuseRegion(obj, "tavo\tOpenMappedFile: region header refused: %s", bad);
      return;
    }
    if (!IdSizeServed(obj, "tavo\tOpenMappedFile")) {
      DropMapping(d);
      return;
    }
    if (joined)
      d->pHeader->dwClients += 1;
    else
      d->pHeader->dwClients = 1;
    RepairClients(obj, false);
    KeepShape(d);
    // The clusters of a repaired region, at once, before anyone reads them.
    if (const char* why = repairing ? g_joinRepair(obj, nullptr, true) : nullptr) {
      NoteFailure(obj, why);
      Trace(obj, kTraceError, "tavo\tOpenMappedFile: damaged region refused: %s", why);
      CloseMappedFile(obj);
      return;
    }
    Trace(obj, kTraceProgress, "tavo\tOpenMappedFile: OK. pMappingView=%p, size=%08X",
          d->pMappingView, d->pHeader->dwDatabaseSize);
    result = 0;
  });
  if (fault) {
    Trace(obj, kTraceError, "tavo\tOpenMappedFile: exception handled 0x%08X", fault);
    CloseMappedFile(obj);
    result = errFAILURE;
  }
  EndAttachHold(obj, &hold);
  return result;
}

void DropGrownView(DatabaseObject* d) {
  if (d->pGrownView) (void)platform::os().UnmapView(d->pGrownView, d->dwGrownSize);
  d->pGrownView = nullptr;
  d->dwGrownSize = 0;
  d->dwGrowErrno = 0;
}

bool PrepareView(hOBJECT obj, uint32_t size) {
  DatabaseObject* d = Data(obj);
  if (!d->hMapping) return false;
  if (d->pGrownView && d->dwGrownSize == size) return true;
  DropGrownView(d);
  void* view = nullptr;
  platform::OsResult r = platform::os().MapView(RegionOf(d), size, &view);
  if (r.ok()) {
    r = platform::os().CommitView(RegionOf(d), view, size);
    if (!r.ok()) (void)platform::os().UnmapView(view, size);
  }
  if (!r.ok()) {
    d->dwGrownSize = size;
    d->dwGrowErrno = r.code();
    return false;
  }
  d->pGrownView = static_cast<uint8_t*>(view);
  d->dwGrownSize = size;
  return true;
}

tERROR RemapViewOfFile(hOBJECT obj, uint32_t newSize, bool commit) {
  TAVO_ASSERT_LOCKED(obj);
  DatabaseObject* d = Data(obj);
  uint8_t* oldView = d->pMappingView;
  uint32_t oldSize = d->dwMappedSize;
  if (oldView) {
    if (platform::OsResult r = platform::os().FlushView(oldView, oldSize); !r.ok())
      Trace(obj, kTraceError, "tavo\tExpandMappedFile: FlushViewOfFile failed with error=0x%08X",
            r.code());
  }
  void* view = nullptr;
  if (d->pGrownView && d->dwGrownSize == newSize) {
    // Mapped and its pages taken before the lock was: nothing left to do.
    view = d->pGrownView;
    d->pGrownView = nullptr;
    d->dwGrownSize = 0;
  } else {
    DropGrownView(d);
    if (platform::OsResult r = platform::os().MapView(RegionOf(d), newSize, &view); !r.ok()) {
      // The previous view stays the object's view: nothing touches a missing one.
      NoteSystemFailure(obj, r.code());
      Trace(obj, kTraceError, "tavo\tExpandMappedFile: MapViewOfFile failed with error=0x%08X",
            r.code());
      return errFAILURE;
    }
    platform::OsResult r;
    if (commit) r = platform::os().CommitView(RegionOf(d), view, newSize);
    if (!r.ok()) {
      NoteSystemFailure(obj, r.code());
      Trace(obj, kTraceError, "tavo\tExpandMappedFile: VirtualAlloc failed with error=0x%08X",
            r.code());
      (void)platform::os().UnmapView(view, newSize);
      return errFAILURE;
    }
  }
  if (oldView && d->pRegionWords && d->dwRegionDepth) {
    // Unmapped when the hold ends: a view's unmapping costs a moment per
    // page it has touched (a 512 MiB view: tens of milliseconds).
    if (d->pRetiredView) UnmapRetiredView(obj, d->pRetiredView, d->dwRetiredSize);
    d->pRetiredView = oldView;
    d->dwRetiredSize = oldSize;
  } else if (oldView) {
    UnmapRetiredView(obj, oldView, oldSize);
  }
  d->pMappingView = static_cast<uint8_t*>(view);
  d->dwMappedSize = newSize;
  d->pHeader = reinterpret_cast<DatabaseHeader*>(view);
  if (!IdSizeServed(obj, "tavo\tExpandMappedFile")) {
    CloseMappedFile(obj);
    return errFAILURE;
  }
  return 0;
}

tERROR CloseMappedFile(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  Trace(obj, kTraceDetail, "tavo\tCloseMappedFile: %s", d->szTempFile);
  if (d->pMappingView) {
    // dwClients is the region lock's holder's; a lock that cannot be had
    // within the long time-out does not keep the object attached.
    DvSyncWords* words = nullptr;
    uint32_t gen = 0;
    const bool locked =
        d->pHeader && RegionWordsFor(d) && LockRegionGuarded(obj, kLongLockMs, &words, &gen) >= 0;
    // A view that faults here (a region shrunk under it) must still be let go.
    uint32_t fault = platform::Guarded([&] {
      if (d->pHeader) {
        d->pHeader->dwClients -= 1;
        RepairClients(obj, true);
      }
    });
    if (fault) Trace(obj, kTraceError, "tavo\tCloseMappedFile: exception handled 0x%08X", fault);
    if (locked && !words) ReleaseSync(obj);  // fell back on the attach lock
    // Every hold of the region lock goes before its block is unmapped.
    GiveBackRegion(d);
    if (platform::OsResult r = platform::os().FlushView(d->pMappingView, d->dwMappedSize); !r.ok())
      Trace(obj, kTraceError, "tavo\tCloseMappedFile: FlushViewOfFile failed with error=0x%08X",
            r.code());
    if (platform::OsResult r = platform::os().UnmapView(d->pMappingView, d->dwMappedSize); !r.ok())
      Trace(obj, kTraceError, "tavo\tCloseMappedFile: UnmapViewOfFile failed with error=0x%08X",
            r.code());
    d->pMappingView = nullptr;
    d->dwMappedSize = 0;
  }
  // Every view goes before the region is closed: a view keeps the region's
  // open file, and with it this holder's lock on the region, alive.
  DropGrownView(d);
  if (d->pRetiredView) UnmapRetiredView(obj, d->pRetiredView, d->dwRetiredSize);
  d->pRetiredView = nullptr;
  GiveBackRegion(d);
  if (d->hMapping) {
    platform::os().CloseRegion(RegionOf(d));
    d->hMapping = nullptr;
  }
  if (d->hFile && d->hFile != kClosedFile) {
    platform::os().CloseFile(static_cast<platform::File*>(d->hFile));
    d->hFile = kClosedFile;
  }
  d->pHeader = nullptr;
  d->Shape = RegionShape{};
  ForgetControl(d);
  RemoveTempFiles(obj);
  return 0;
}

}  // namespace tavo
