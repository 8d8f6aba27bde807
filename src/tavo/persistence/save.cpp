// Save: the header and every cluster image to a file, optionally with an
// MD5 digest and a scrambled body; and the save-on-close step.
//
// The image is taken cluster by cluster in short holds of the database
// lock, each hold checking, purging, stamping and copying a few clusters
// into the staging buffer; the file is written, digested, scrambled and
// synced with no lock held. The shape (clusters, sizes) must stay what it
// was at the first hold: a doubling or a clear in between starts the image
// again. A save lock of the region keeps saves of one database in order
// from their first image to their commit. The new file is written beside
// the old one and renamed over it only when complete.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/digest.h"
#include "format/scramble.h"
#include "platform/fault_guard.h"
#include "tavo/core/fail.h"
#include "tavo/core/guards.h"
#include "tavo/persistence/save.h"
#include "tavo/persistence/staging.h"
#include "tavo/records/cluster.h"
#include "tavo/records/day_clock.h"
#include "tavo/records/frame.h"
#include "tavo/storage/crash_point.h"
#include "tavo/storage/journal.h"
#include "tavo/storage/shape.h"

namespace tavo {

namespace {

// What one hold of the lock images at most: a few microseconds of work
// whatever the size of the region (an empty cluster still costs a miss).
constexpr uint32_t kHoldClusters = 16;
constexpr uint32_t kHoldBytes = 8u << 10;
// Doublings and clears met before the save gives up on a still shape.
constexpr int kMaxRestarts = 16;

constexpr char kSaveOp[] = "Save";
constexpr char kRefusedHeader[] =
    "the database is damaged (its header is not that of a sound database); the file was left "
    "as it was; `tavo verify --repair` mends the database";
constexpr char kRefusedCount[] =
    "the database is damaged (a cluster holds more records than fit); the file was left as it "
    "was; `tavo verify --repair` mends the database";
constexpr char kRefusedOrder[] =
    "the database is damaged (records out of their order or place); the file was left as it "
    "was; `tavo verify --repair` mends the database";
constexpr char kShapeKeptChanging[] =
    "the database kept changing its shape while it was being saved";
constexpr char kOtherSave[] = "another save of the database did not end in time";

// The header words that make the shape a walk images: the signature and
// version, and dwIndexBits up to RecordsPerCluster.
bool SameShape(const DatabaseHeader* a, const DatabaseHeader* b) {
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  constexpr size_t kTo = offsetof(DatabaseHeader, dwClients);
  return std::memcmp(x, y, offsetof(DatabaseHeader, CheckSum)) == 0 &&
         std::memcmp(x + kSeenFrom, y + kSeenFrom, kTo - kSeenFrom) == 0;
}

// The state of one save across its holds of the lock.
struct Walk {
  hOBJECT obj;
  void* mapping = nullptr;  // the region the save runs on; a detach ends it
  DatabaseHeader head{};    // the file's header: dwFlags the saved ones, CheckSum the digest
  uint32_t next = 0;        // the next cluster to image
  bool compact = false;
  uint32_t today = 0;
  tERROR success = 0;  // the first hold's lock result, or the re-map's
  uint8_t* staging = nullptr;
  uint32_t cap = 0;
  uint32_t used = 0;  // staged bytes not yet written
};

enum class Hold { kImaged, kRestart };

// One hold of the lock: the checks every hold makes, and at the first the
// refusal of a damaged header and the header's bookkeeping; then the next
// few clusters checked, purged, stamped and staged. Runs under the fault
// guard; 'hold' says whether the shape changed since the first hold.
tERROR ImageSome(Walk& w, tERROR lockResult, bool first, Hold* hold) {
  const hOBJECT obj = w.obj;
  DatabaseObject* d = Data(obj);
  *hold = Hold::kImaged;
  if (!d->pHeader || !d->pMappingView || d->hMapping != w.mapping) {
    Trace(obj, kTraceError, "tavo\tSave: database not initialized");
    return errNOT_INITIALIZED;
  }
  if (tERROR e = EnterRegion(obj, lockResult); e < 0) return e;
  if (tERROR e = RemapIfGrown(obj, first ? &w.success : nullptr); e < 0) return e;
  if (!ShapeHolds(d)) return ShapeRefused(obj, "Save");
  DatabaseHeader* h = d->pHeader;
  RegionControl* c = d->pControl;
  if (first) {
    // What Load would refuse never reaches the file.
    if (const char* bad = CheckHeader(h, c->dwCapacity)) {
      NoteFailure(obj, kRefusedHeader);
      Trace(obj, kTraceError, "tavo\tSave: database refused: %s", bad);
      return errFAILURE;
    }
    w.compact = (d->dwFlags & FLAG_COMPACT_ON_SAVE) && PurgeDay(obj, &w.today);
    if (platform::OsResult r = platform::os().FlushView(d->pMappingView, d->dwMappedSize);
        !r.ok()) {
      NoteSystemFailure(obj, r.code());
      Trace(obj, kTraceError, "tavo\tSave: FlushViewOfFile failed with error=0x%08X", r.code());
      return errFAILURE;
    }
    // The file records the holders alive now, not those that died attached.
    RepairClientCount(obj);
    std::memcpy(&w.head, h, sizeof w.head);
    w.head.dwFlags = d->dwFlags;
    std::memset(w.head.CheckSum, 0, sizeof w.head.CheckSum);
    std::memcpy(w.staging, &w.head, sizeof w.head);
    w.used = sizeof w.head;
  } else if (!SameShape(h, &w.head)) {
    *hold = Hold::kRestart;
    return 0;
  }
  const uint32_t rs = h->dwRecordSize;
  const uint32_t savedLen = rs - 4;
  // The clusters of this hold, each checked as Load checks it before
  // anything of it changes.
  const uint32_t from = w.next;
  uint32_t end = from;
  uint32_t bytes = 0;
  while (end < h->dwClusters && end - from < kHoldClusters && bytes < kHoldBytes) {
    uint32_t count = 0;
    uint8_t* cluster = ClusterChecked(obj, kSaveOp, end, &count);
    if (!cluster) {
      NoteFailure(obj, kRefusedCount);
      return errFAILURE;
    }
    const uint32_t image = kCountSize + count * savedLen;
    if (w.used + bytes + image > w.cap) break;
    for (uint32_t k = 0; k < count; ++k) {
      const uint8_t* rec = RecordAt(cluster, rs, k);
      if (RefuseMisplaced(obj, kSaveOp, h, end, k, rec, k ? rec - rs : nullptr)) {
        NoteFailure(obj, kRefusedOrder);
        return errFAILURE;
      }
    }
    bytes += image;
    ++end;
  }
  if (w.compact && end > from) {
    c->jr.dwToday = w.today;
    c->jr.dwMaxAge = d->dwMaxAgeDays;
    JournalOpenHeader(c, kJournalPurge, h, true);
    PurgeClusters(obj, from, w.today, d->dwMaxAgeDays, end);
    JournalClose(c);
  }
  // The reset of the access counts is one journaled change per hold.
  TAVO_CRASH_POINT("save.begin");
  JournalOpenHeader(c, kJournalSave, h, false);
  TAVO_CRASH_POINT("save.journaled");
  for (uint32_t i = from; i < end; ++i) {
    uint8_t* cluster = ClusterAt(d, h, i);
    const uint32_t count = Load32(cluster);
    for (uint32_t k = 0; k < count; ++k) SetAccessCount(RecordAt(cluster, rs, k), rs, 0);
    TAVO_CRASH_POINT("save.reset");
    uint8_t* out = w.staging + w.used;
    Store32(out, count);
    PackRecords(out + kCountSize, RecordAt(cluster, rs, 0), rs, savedLen, count);
    w.used += kCountSize + count * savedLen;
  }
  JournalClose(c);
  w.next = end;
  return 0;
}

// The last hold: the header's bookkeeping of a save whose digest is known
// ('digest', else null), and the end of the save's claims on the region.
void EndSave(Walk& w, const uint8_t* digest, bool savesLocked) {
  const hOBJECT obj = w.obj;
  DatabaseObject* d = Data(obj);
  RegionHold lock(obj, kLongLockMs, RegionHold::Failure::kQuiet);
  const bool same = d->hMapping == w.mapping;
  if (lock.held() && same && digest) {
    uint32_t fault = platform::Guarded([&] {
      if (!d->pHeader || EnterRegion(obj, lock.result()) < 0) return;
      DatabaseHeader* h = d->pHeader;
      RegionControl* c = d->pControl;
      JournalOpenHeader(c, kJournalSave, h, false);
      h->dwFlags = w.head.dwFlags;
      std::memcpy(h->CheckSum, digest, sizeof h->CheckSum);
      TAVO_CRASH_POINT("save.digest");
      JournalClose(c);
      TAVO_CRASH_POINT("save.done");
    });
    if (fault) Trace(obj, kTraceError, "tavo\tSave: exception handled 0x%08X", fault);
  }
  if (savesLocked && same) platform::os().UnlockSaves(static_cast<platform::Region*>(w.mapping));
  // Written by the lock's holder, except after a lock that never came.
  if (d->dwBusy) --d->dwBusy;
}

// The body written plain, scrambled in place in the file: block by block
// in file order from 'state', through the staging buffer. Each cluster
// image is read whole before it is scrambled; *state ends past the last.
platform::OsResult ScrambleWritten(platform::File* file, uint8_t* buf, uint32_t cap,
                                   uint32_t clusters, uint32_t savedLen, uint32_t* state) {
  uint64_t at = sizeof(DatabaseHeader);  // the file offset of buf[0]
  uint32_t held = 0, pos = 0, moved = 0;
  uint32_t s = *state;
  // Makes 'need' bytes from pos available, writing back what is done.
  auto have = [&](uint32_t need) -> platform::OsResult {
    if (held - pos >= need) return platform::Done();
    if (pos) {
      if (platform::OsResult r = platform::os().WriteFileAt(file, at, buf, pos, &moved);
          !r.ok() || moved < pos)
        return r.ok() ? platform::Failed(EIO, "write") : r;
      std::memmove(buf, buf + pos, held - pos);
      at += pos;
      held -= pos;
      pos = 0;
    }
    uint32_t got = 0;
    platform::OsResult r = platform::os().ReadFileAt(file, at + held, buf + held, cap - held, &got);
    held += got;
    if (!r.ok()) return r;
    return held - pos >= need ? platform::Done() : platform::Failed(EIO, "read");
  };
  for (uint32_t i = 0; i < clusters; ++i) {
    if (platform::OsResult r = have(kCountSize); !r.ok()) return r;
    const uint32_t n = Load32(buf + pos);
    if (uint64_t{n} * savedLen + kCountSize > cap) return platform::Failed(EIO, "read");
    if (platform::OsResult r = have(kCountSize + n * savedLen); !r.ok()) return r;
    format::ScrambleBlock(s, buf + pos, kCountSize);
    pos += kCountSize;
    for (uint32_t k = 0; k < n; ++k, pos += savedLen) format::ScrambleBlock(s, buf + pos, savedLen);
  }
  if (pos) {
    if (platform::OsResult r = platform::os().WriteFileAt(file, at, buf, pos, &moved);
        !r.ok() || moved < pos)
      return r.ok() ? platform::Failed(EIO, "write") : r;
  }
  *state = s;
  return platform::Done();
}

}  // namespace

tERROR Save(hOBJECT obj, const char* fileName) {
  DatabaseObject* d = Data(obj);
  auto finish = [&](tERROR e) {
    if (IsFailure(e)) Fail(obj, e, "save", fileName);
    return e;
  };
  Walk w{obj};
  // The first hold finds the region and claims it for the save: a detach
  // of this object waits for the save's end.
  {
    RegionHold lock(obj, kLongLockMs, RegionHold::Failure::kTraced,
                    "tavo\tSave: exception handled 0x%08X");
    if (!lock.held()) return finish(lock.result());
    w.success = lock.result();
    if (!d->pHeader || !d->pMappingView) {
      Trace(obj, kTraceError, "tavo\tSave: database not initialized");
      return finish(errNOT_INITIALIZED);
    }
    w.mapping = d->hMapping;
    ++d->dwBusy;
  }
  // The staging buffer holds the header and the largest cluster image; the
  // cluster size is the one the object attached with, which no header
  // change may alter.
  const uint32_t clusterSize = d->Shape.dwClusterSize;
  void* buffer = nullptr;
  w.cap = StagingSize(clusterSize);
  if (HostAlloc(obj, &buffer, w.cap) < 0 || !buffer) {
    EndSave(w, nullptr, false);
    return finish(errNO_MEMORY);
  }
  w.staging = static_cast<uint8_t*>(buffer);
  // A save called back under this object's own lock (a receiver) cannot
  // wait for another save, which may wait for that lock.
  const uint32_t waitMs = LockHeld(obj) ? 0 : kLongLockMs;
  if (platform::OsResult r =
          Unguarded([&] {
            return platform::os().LockSaves(static_cast<platform::Region*>(w.mapping), waitMs);
          });
      !r.ok()) {
    if (r.err == ETIMEDOUT)
      NoteFailure(obj, kOtherSave);
    else
      NoteSystemFailure(obj, r.code());
    Trace(obj, kTraceError, "tavo\tSave: waiting for another save failed with error=0x%08X",
          r.code());
    HostFree(obj, buffer);
    EndSave(w, nullptr, false);
    return finish(r.err == ETIMEDOUT ? errDV_TIMEOUT : errFAILURE);
  }

  tERROR result = 0;
  platform::File* file = nullptr;
  bool digested = false;
  format::Digest digest;
  const bool checksum = (d->dwFlags & FLAG_CHECKSUM) != 0;
  const bool scramble = (d->dwFlags & FLAG_SCRAMBLE) != 0;
  // The last write's result; a write that reported no error came up short
  // on its own.
  platform::OsResult io;
  auto writeFailed = [&] {
    NoteFailure(obj, "a write to the file came up short");
    if (!io.ok()) NoteSystemFailure(obj, io.code());
    Trace(obj, kTraceError, "tavo\tSave: WriteFile failed with error=0x%08X", io.code());
    return errFAILURE;
  };
  auto flush = [&] {
    uint32_t written = 0;
    io = platform::os().WriteFile(file, w.staging, w.used, &written);
    const bool whole = written >= w.used;
    w.used = 0;
    return whole;
  };

  // Every step below runs with no lock held but for the holds it names.
  auto steps = [&]() -> tERROR {
    for (int restarts = 0;; ++restarts) {
      if (restarts > kMaxRestarts) {
        NoteFailure(obj, kShapeKeptChanging);
        Trace(obj, kTraceError, "tavo\tSave: %s", kShapeKeptChanging);
        return errFAILURE;
      }
      if (file) platform::os().DiscardReplacement(file);
      file = nullptr;
      if (platform::OsResult r =
              Unguarded([&] { return platform::os().CreateReplacement(fileName, &file); });
          !r.ok()) {
        NoteSystemFailure(obj, r.code());
        Trace(obj, kTraceError, "tavo\tSave: CreateFile failed with error=0x%08X", r.code());
        return errFAILURE;
      }
      w.next = 0;
      w.used = 0;
      bool first = true;
      bool restart = false;
      uint32_t clusters = 0, savedLen = 0;
      while (first || w.next < clusters) {
        if (!first && w.cap - w.used < clusterSize && !flush()) return writeFailed();
        const uint32_t staged = w.used;
        tERROR e = 0;
        Hold hold = Hold::kImaged;
        {
          RegionHold lock(obj, kLongLockMs, RegionHold::Failure::kTraced,
                          "tavo\tSave: exception handled 0x%08X");
          if (!lock.held()) return lock.result();
          const tERROR lockResult = lock.result();
          uint32_t fault = platform::Guarded([&] { e = ImageSome(w, lockResult, first, &hold); });
          if (fault) {
            Trace(obj, kTraceError, "tavo\tSave: exception handled 0x%08X", fault);
            NoteFailure(obj, kViewLost);
            return errFAILURE;
          }
        }
        if (e < 0) return e;
        if (hold == Hold::kRestart) {
          restart = true;
          break;
        }
        if (first) {
          clusters = w.head.dwClusters;
          savedLen = w.head.dwRecordSize - 4;
          if (checksum && !digest.Begin(w.head)) {
            NoteFailure(obj, "the checksum could not be computed");
            return errFAILURE;
          }
          first = false;
          if (!checksum) continue;
          if (!digest.Images(w.staging + sizeof(DatabaseHeader), w.staging + w.used, savedLen)) {
            NoteFailure(obj, "the checksum could not be computed");
            return errFAILURE;
          }
          continue;
        }
        if (checksum && !digest.Images(w.staging + staged, w.staging + w.used, savedLen)) {
          NoteFailure(obj, "the checksum could not be computed");
          return errFAILURE;
        }
      }
      if (restart) continue;
      if (w.used != 0 && !flush()) return writeFailed();
      TAVO_CRASH_POINT("save.written");
      if (checksum) {
        if (!digest.Finish(w.head.CheckSum)) {
          Trace(obj, kTraceError, "tavo\tSave: CheckSum failed");
          NoteFailure(obj, "the checksum could not be computed");
          return errFAILURE;
        }
        uint32_t written = 0;
        io = platform::os().WriteFileAt(file, 0, &w.head, sizeof w.head, &written);
        if (written < sizeof w.head) return writeFailed();
      }
      digested = true;
      uint32_t state = Load32(w.head.CheckSum);
      // A zero state scrambles nothing: the body stays as it was written.
      if (scramble && state != 0) {
        io = ScrambleWritten(file, w.staging, w.cap, clusters, savedLen, &state);
        if (!io.ok()) return writeFailed();
      }
      if (scramble) d->dwScrambleState = state;
      io = Unguarded([&] { return platform::os().CommitReplacement(file); });
      file = nullptr;  // the commit disposed of it, whatever its outcome
      if (!io.ok()) return writeFailed();
      return w.success;
    }
  };
  result = steps();
  if (file) platform::os().DiscardReplacement(file);
  HostFree(obj, buffer);
  EndSave(w, digested ? w.head.CheckSum : nullptr, true);
  return finish(result);
}

bool SaveOnCloseWanted(hOBJECT obj) {
  TAVO_ASSERT_LOCKED(obj);
  DatabaseObject* d = Data(obj);
  if (!(d->dwFlags & FLAG_SAVE_ON_CLOSE) || d->szFileName[0] == '\0' || !d->pHeader) return false;
  bool wanted = false;
  uint32_t fault = platform::Guarded([&] {
    if (!d->pHeader || !d->pControl) return;
    RepairClientCount(obj);
    RegionControl* c = d->pControl;
    const uint32_t clients = d->pHeader->dwClients;
    // Alone: nobody else can still be leaving with a save.
    if (clients <= 1) c->dwLeavingSavers = 0;
    // The others attached now who are saving on their way out will be
    // gone before this object: it is the last but for them, and its image
    // is the newer one.
    wanted = clients <= 1 + c->dwLeavingSavers;
    if (wanted) ++c->dwLeavingSavers;
  });
  return !fault && wanted;
}

void SaveOnCloseDone(hOBJECT obj) {
  TAVO_ASSERT_LOCKED(obj);
  DatabaseObject* d = Data(obj);
  (void)platform::Guarded([&] {
    if (d->pControl && d->pControl->dwLeavingSavers) --d->pControl->dwLeavingSavers;
  });
}

}  // namespace tavo
