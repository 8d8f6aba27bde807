// The region checker and its repair.
#include "tavo/records/check.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "tavo/core/fail.h"
#include "tavo/core/frame.h"
#include "tavo/core/trace.h"
#include "tavo/records/cluster.h"
#include "tavo/records/recovery.h"
#include "tavo/storage/expand.h"
#include "tavo/storage/journal.h"
#include "tavo/storage/mapped_file.h"
#include "tavo/storage/remap.h"

namespace tavo {

namespace {

void Fault(CheckReport* r, const char* fmt, ...) {
  if (r->faults++ == 0) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(r->first, sizeof r->first, fmt, ap);
    va_end(ap);
  }
}

const char* RegionName(const DatabaseObject* d) {
  return d->szMappingName[0] ? d->szMappingName : "private region";
}

// Why record k of cluster i may not stay, given the last ID kept; null
// when it may.
const char* Misplaced(const DatabaseObject* d, uint32_t i, const uint8_t* rec, bool havePrev,
                      uint64_t prev) {
  if (GetIndex8(d, rec) != i) return "in a cluster its ID does not select";
  if (havePrev && Load64(rec) <= prev)
    return Load64(rec) == prev ? "a second copy" : "out of order";
  return nullptr;
}

}  // namespace

bool CheckRegionHeader(hOBJECT obj, CheckReport* r) {
  const DatabaseObject* d = Data(obj);
  const DatabaseHeader* h = d->pHeader;
  const RegionControl* c = d->pControl;
  if (const char* bad = CheckHeader(h, c->dwCapacity)) {
    Fault(r, "header: %s", bad);
    return false;
  }
  if (h->dwClusterSize != c->dwClusterSize || h->dwHeaderSize != c->dwHeaderSize ||
      h->dwDatabaseId != c->dwDatabaseId || h->dwRecordIDSize != c->dwRecordIDSize ||
      h->dwRecordDataSize != c->dwRecordDataSize) {
    Fault(r, "header: shape differs from the one the region was created with");
    return false;
  }
  // And from the shape this object attached with, when it has one.
  const RegionShape& a = d->Shape;
  if (a.dwRecordSize &&
      (h->dwClusterSize != a.dwClusterSize || h->dwHeaderSize != a.dwHeaderSize ||
       h->dwRecordIDSize != a.dwRecordIDSize || h->dwRecordDataSize != a.dwRecordDataSize ||
       h->dwRecordSize != a.dwRecordSize)) {
    Fault(r, "header: shape differs from the one this object attached with");
    return false;
  }
  if (h->dwRecordIDSize != 8) {
    Fault(r, "header: record ID size %u", h->dwRecordIDSize);
    return false;
  }
  if (h->dwDatabaseSize > d->dwMappedSize) {
    Fault(r, "header: database size 0x%X beyond the view", h->dwDatabaseSize);
    return false;
  }
  const uint8_t* area = d->pMappingView;
  for (uint32_t k = sizeof(DatabaseHeader); k < h->dwHeaderSize; ++k)
    if (area[k] != 0) {
      Fault(r, "header area: byte 0x%X is not zero", k);
      break;  // harmless to the walk; counted once
    }
  return true;
}

void CheckClusters(hOBJECT obj, uint32_t first, uint32_t end, bool repair, CheckReport* r) {
  DatabaseObject* d = Data(obj);
  const DatabaseHeader* h = d->pHeader;
  RegionControl* c = d->pControl;
  const uint32_t rs = h->dwRecordSize;
  for (uint32_t i = first; i < end && i < h->dwClusters; ++i) {
    uint8_t* cluster = ClusterAt(d, h, i);
    const uint32_t count = Load32(cluster);
    const uint32_t n = count > h->RecordsPerCluster ? h->RecordsPerCluster : count;
    bool sound = count == n;
    uint64_t prev = 0;
    for (uint32_t k = 0; k < n && sound; ++k) {
      const uint8_t* rec = RecordAt(cluster, rs, k);
      if (Misplaced(d, i, rec, k > 0, prev)) sound = false;
      prev = Load64(rec);
    }
    if (sound) continue;
    if (count != n)
      Fault(r, "Cluster %u holds %u records, more than %u", i, count, h->RecordsPerCluster);
    // Walk again, naming every record that may not stay.
    uint32_t kept = 0;
    bool havePrev = false;
    prev = 0;
    if (repair) {
      JournalOpenHeader(c, kJournalRepair, h, true);
      JournalImageCluster(c, i, cluster, n, rs);
      TAVO_CRASH_POINT("repair.imaged");
      if (count != n) {
        Trace(obj, kTraceError, "tavo\tRegion check: Cluster %d of %s cut from %d to %d records", i,
              RegionName(d), count, n);
        Store32(cluster, n);
      }
    }
    for (uint32_t k = 0; k < n; ++k) {
      uint8_t* rec = RecordAt(cluster, rs, k);
      if (const char* why = Misplaced(d, i, rec, havePrev, prev)) {
        Fault(r, "Cluster %u, record %u (%016" PRIX64 "): %s", i, k, Load64(rec), why);
        if (repair)
          Trace(obj, kTraceError,
                "tavo\tRegion check: Record %016I64X dropped from Cluster %d of %s: %s",
                Load64(rec), i, RegionName(d), why);
        continue;
      }
      if (repair && kept != k) std::memmove(RecordAt(cluster, rs, kept), rec, rs);
      havePrev = true;
      prev = Load64(RecordAt(cluster, rs, repair ? kept : k));
      ++kept;
    }
    if (repair) {
      Store32(cluster, kept);
      TAVO_CRASH_POINT("repair.cluster");
      JournalClose(c);
    }
  }
}

namespace {

// The value two of three voices give; false when all three differ.
bool Majority(uint32_t a, uint32_t b, uint32_t c, uint32_t* out) {
  if (a == b || a == c) {
    *out = a;
    return true;
  }
  if (b == c) {
    *out = b;
    return true;
  }
  return false;
}

// The index mask of 'bits' index bits, by the format's one rule.
uint32_t MaskOf(uint32_t bits) { return tavo_index_mask(bits); }

// The index bits a cluster count or an index mask stands for; 99 (no
// valid value) when it stands for none.
uint32_t BitsOfClusters(uint32_t clusters) {
  if (clusters == 0 || (clusters & (clusters - 1)) != 0) return 99;
  return static_cast<uint32_t>(__builtin_ctz(clusters));
}
uint32_t BitsOfMask(uint32_t mask) {
  const uint32_t bits = static_cast<uint32_t>(__builtin_popcount(mask));
  // 32 index bits would need 2^32 clusters, more than dwClusters holds.
  if (bits >= 32) return 99;
  return MaskOf(bits) == mask ? bits : 99;
}

// The bytes a view of this region may cover: the largest size the mapping
// maps, found by halving (a map beyond the region fails at once).
uint32_t ProbeCapacity(const DatabaseObject* d, uint32_t page) {
  auto* m = static_cast<platform::Region*>(d->hMapping);
  uint64_t lo = d->dwMappedSize / page, hi = 0xFFFFFFFFull / page + 1;  // lo maps, hi does not
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    void* v = nullptr;
    if (platform::os().MapView(m, static_cast<uint32_t>(mid * page), &v).ok()) {
      (void)platform::os().UnmapView(v, static_cast<uint32_t>(mid * page));
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return static_cast<uint32_t>(lo * page);
}

struct Restorer {
  hOBJECT obj;
  CheckReport* r;
  uint32_t restored = 0;

  void Put(const char* where, const char* field, uint32_t* word, uint32_t value) {
    if (*word == value) return;
    Trace(obj, kTraceError, "tavo\tRegion check: %s of %s: %s restored from 0x%X to 0x%X", where,
          RegionName(Data(obj)), field, *word, value);
    Fault(r, "%s: %s was 0x%X, restored to 0x%X", where, field, *word, value);
    *word = value;
    ++restored;
  }
  // One shape field, by the majority of header, control block and a third
  // voice; both stores take the majority's value.
  bool Vote(const char* field, uint32_t* header, uint32_t* control, uint32_t third) {
    uint32_t v = 0;
    if (!Majority(*header, *control, third, &v)) {
      Fault(r, "header: %s differs in the header (0x%X), the control block (0x%X) and the attach "
               "(0x%X)",
            field, *header, *control, third);
      return false;
    }
    Put("header", field, header, v);
    Put("control block", field, control, v);
    return true;
  }
};

}  // namespace

bool RestoreRegion(hOBJECT obj, CheckReport* r, const DatabaseHeader* witness, bool joining) {
  DatabaseObject* d = Data(obj);
  DatabaseHeader* h = d->pHeader;
  RegionControl* c = d->pControl;
  const RegionShape& s = d->Shape;
  Restorer fix{obj, r};
  // The shape first: every other field follows from it. A region of the
  // object's own block (file-backed) has no second copy to vote with.
  const DatabaseHeader& jh = c->jr.Header;
  const bool journalHeader =
      format::JudgeHeader(&jh, ~uint64_t{0}).fault != format::HeaderFault::kSignature;
  DatabaseHeader want;
  std::memcpy(&want, h, sizeof want);
  RegionControl shape = *c;
  if (!fix.Vote("cluster size", &want.dwClusterSize, &shape.dwClusterSize, s.dwClusterSize) ||
      !fix.Vote("header size", &want.dwHeaderSize, &shape.dwHeaderSize, s.dwHeaderSize) ||
      !fix.Vote("record ID size", &want.dwRecordIDSize, &shape.dwRecordIDSize, s.dwRecordIDSize) ||
      !fix.Vote("record data size", &want.dwRecordDataSize, &shape.dwRecordDataSize,
                s.dwRecordDataSize) ||
      !fix.Vote("database id", &want.dwDatabaseId, &shape.dwDatabaseId,
                journalHeader ? jh.dwDatabaseId
                : witness     ? witness->dwDatabaseId
                              : shape.dwDatabaseId))
    return false;
  const uint32_t cs = want.dwClusterSize;
  if (cs != s.dwClusterSize || want.dwHeaderSize != s.dwHeaderSize ||
      want.dwRecordIDSize != 8) {
    Fault(r, "header: the shape cannot be told");
    return false;
  }
  uint32_t bits = 0;
  if (!Majority(want.dwIndexBits, BitsOfClusters(want.dwClusters), BitsOfMask(want.dwIndexMask),
                &bits) ||
      bits > 31) {
    Fault(r, "header: index bits %u, %u clusters and mask 0x%X agree on no cluster count",
          want.dwIndexBits, want.dwClusters, want.dwIndexMask);
    return false;
  }
  // The capacity, from the mapping itself where the region is shared: the
  // block's value stands when it lies within the last page that maps (a
  // creator's maximum need not be whole pages).
  uint32_t capacity = c->dwCapacity;
  if (!d->bOwnControl && d->hMapping) {
    const uint32_t maps = ProbeCapacity(d, cs);
    if (capacity < maps || capacity - maps >= cs) capacity = maps;
  }
  const uint64_t needed = want.dwHeaderSize + (uint64_t{1} << bits) * cs;
  if (needed > capacity) {
    Fault(r, "header: %u clusters do not fit the region", 1u << bits);
    return false;
  }
  // Every field that follows from the shape and the cluster count, by the
  // format's one rule (the clusters fit 32 bits: they fit the region).
  DatabaseHeader rule;
  DeriveHeader(&rule, cs, (1u << bits) * cs, want.dwDatabaseId, want.dwRecordIDSize,
               want.dwRecordDataSize);
  uint32_t size = want.dwDatabaseSize;
  if (size < needed || size > capacity || (size - want.dwHeaderSize) % cs != 0)
    size = !joining && d->dwMappedSize >= needed && d->dwMappedSize <= capacity
               ? d->dwMappedSize
               : static_cast<uint32_t>(needed);
  // Every check passed on copies; now the stores.
  uint32_t sig = 0, goodSig = 0;
  std::memcpy(&sig, h->dwSignature, 4);
  std::memcpy(&goodSig, rule.dwSignature, 4);
  fix.Put("header", "signature", &sig, goodSig);
  std::memcpy(h->dwSignature, &sig, 4);
  fix.Put("header", "version", &h->dwVersion, rule.dwVersion);
  h->dwClusterSize = want.dwClusterSize;
  h->dwHeaderSize = want.dwHeaderSize;
  h->dwRecordIDSize = want.dwRecordIDSize;
  h->dwRecordDataSize = want.dwRecordDataSize;
  h->dwDatabaseId = want.dwDatabaseId;
  fix.Put("header", "index bits", &h->dwIndexBits, rule.dwIndexBits);
  fix.Put("header", "cluster count", &h->dwClusters, rule.dwClusters);
  fix.Put("header", "index mask", &h->dwIndexMask, rule.dwIndexMask);
  fix.Put("header", "database size", &h->dwDatabaseSize, size);
  fix.Put("header", "count size", &h->dwCountSize, rule.dwCountSize);
  fix.Put("header", "record size", &h->dwRecordSize, rule.dwRecordSize);
  fix.Put("header", "records per cluster", &h->RecordsPerCluster, rule.RecordsPerCluster);
  uint8_t* area = d->pMappingView;
  for (uint32_t k = sizeof(DatabaseHeader); k < h->dwHeaderSize && k < d->dwMappedSize; ++k)
    if (area[k] != 0) {
      Fault(r, "header area: byte 0x%X was not zero", k);
      ++fix.restored;
      area[k] = 0;
    }
  // The control block: its constants, its shape (voted above), what this
  // attached object knows of it, and its bookkeeping words.
  fix.Put("control block", "magic", &c->dwMagic, kControlMagic);
  fix.Put("control block", "version", &c->dwVersion, kControlVersion);
  fix.Put("control block", "size", &c->dwSize, ControlBytes(cs));
  fix.Put("control block", "state", &c->dwState, kRegionReady);
  c->dwClusterSize = shape.dwClusterSize;
  c->dwHeaderSize = shape.dwHeaderSize;
  c->dwRecordIDSize = shape.dwRecordIDSize;
  c->dwRecordDataSize = shape.dwRecordDataSize;
  c->dwDatabaseId = shape.dwDatabaseId;
  fix.Put("control block", "capacity", &c->dwCapacity, capacity);
  if (!d->bOwnControl) {
    uint8_t digest[16];
    FileNameDigest(d->szFileName, digest);
    for (int w = 0; w < 4; ++w) {
      uint32_t have = 0, good = 0;
      std::memcpy(&have, c->NameDigest + 4 * w, 4);
      std::memcpy(&good, digest + 4 * w, 4);
      fix.Put("control block", "file name digest", &have, good);
      std::memcpy(c->NameDigest + 4 * w, &have, 4);
    }
  }
  if (c->bCheckPending > 1) fix.Put("control block", "check pending", &c->bCheckPending, 1);
  if (c->dwCheckNext >= h->dwClusters) fix.Put("control block", "next checked", &c->dwCheckNext, 0);
  RepairClientCount(obj);
  if (fix.restored) c->bCheckPending = 1;
  return true;
}

namespace {

// A growth past its turn is redone from its journaled step: source s with
// its count before the split. A dying holder leaves that step's source
// holding those records, each of which the grown header sends to cluster
// 2s or 2s+1; with s = 0 (the source is also the lower target) the source
// may already hold just its lower part, with the upper part in cluster 1.
// A journal that was closed long ago and had its op stored back shows a
// source of other records, or of another count, or a cluster 1 that
// changed since: redoing it would throw records away.
const char* SplitImplausible(const DatabaseObject* d, const DatabaseHeader* h,
                             const RegionJournal& j) {
  if (j.qwSplit == kNoSplit) return nullptr;  // the split had not begun
  const uint32_t src = static_cast<uint32_t>(j.qwSplit);
  const uint32_t first = static_cast<uint32_t>(j.qwSplit >> 32);
  const uint32_t rs = h->dwRecordSize;
  if (src >= h->dwClusters / 2 || first > h->RecordsPerCluster) return "a split beyond the clusters";
  if (uint64_t{h->dwHeaderSize} + uint64_t{2} * h->dwClusterSize > d->dwMappedSize ||
      uint64_t{h->dwHeaderSize} + uint64_t{src + 1} * h->dwClusterSize > d->dwMappedSize)
    return nullptr;  // not in view: the redo's own checks decide
  uint8_t* source = ClusterAt(d, h, src);
  uint32_t lower = 0;
  for (uint32_t k = 0; k < first; ++k) {
    const uint32_t to = tavo_cluster_of(Load64(RecordAt(source, rs, k)), h->dwIndexBits);
    if (to != 2 * src && to != 2 * src + 1) return "a split of records that are not its source's";
    if (to == 2 * src) ++lower;
  }
  const uint32_t now = Load32(source);
  if (src > 0) return now == first ? nullptr : "a split whose source changed since";
  // Step 0 with its source's count untouched is made again whole, whatever
  // cluster 1 holds: before the step writes it, it still holds what step 1
  // moved out of it.
  if (now == first) return nullptr;
  uint8_t* upper = ClusterAt(d, h, 1);
  const uint32_t up = Load32(upper);
  const bool upperDone =
      up == first - lower &&
      std::memcmp(RecordAt(upper, rs, 0), RecordAt(source, rs, lower), size_t{up} * rs) == 0;
  if (now == lower && upperDone) return nullptr;
  return "a split whose clusters changed since";
}

}  // namespace

const char* JournalImplausible(hOBJECT obj) { return JournalImplausible(obj, Data(obj)->pControl->jr); }

const char* JournalImplausible(hOBJECT obj, const RegionJournal& j) {
  DatabaseObject* d = Data(obj);
  const DatabaseHeader* h = d->pHeader;
  const RegionControl* c = d->pControl;
  const uint32_t cs = c->dwClusterSize;
  switch (j.dwOp) {
    case kJournalIdle:
      return nullptr;
    case kJournalInsert:
    case kJournalOverwrite:
    case kJournalDelete:
    case kJournalEvict:
    case kJournalRepair:
    case kJournalPurge: {
      if (j.dwCluster >= h->dwClusters) return "its cluster lies beyond the clusters";
      if (j.bImage > 1) return "its image flag is neither set nor clear";
      // A cluster-wide change before its first image has no image to use.
      if ((j.dwOp == kJournalPurge || j.dwOp == kJournalRepair) && j.bImage == 0) return nullptr;
      if (uint64_t{j.dwOffset} + j.dwLength > cs) return "its image overruns a cluster";
      if (j.dwCount == kJournalClosedCount) return "the count a closed journal leaves";
      if (j.dwCount > h->RecordsPerCluster) return "its count is more than a cluster holds";
      // Each change images its own part of the cluster: from the record it
      // starts at (insert, delete: to the end; overwrite: one record), or
      // every record (eviction, and the cluster-wide changes once imaged).
      const uint32_t rs = h->dwRecordSize;
      const bool whole = j.dwOp == kJournalEvict || j.bImage == 1;
      if (j.dwOffset < kCountSize || (j.dwOffset - kCountSize) % rs != 0)
        return "its image starts inside a record";
      const uint32_t at = (j.dwOffset - kCountSize) / rs;
      uint64_t want = uint64_t{j.dwCount - (at < j.dwCount ? at : j.dwCount)} * rs;
      if (whole) want = at == 0 ? uint64_t{j.dwCount} * rs : ~uint64_t{0};
      if (j.dwOp == kJournalOverwrite) want = at < j.dwCount ? rs : ~uint64_t{0};
      if (j.dwOp == kJournalInsert && (at > j.dwCount || j.dwCount >= h->RecordsPerCluster))
        return "an insert into no place of its cluster";
      if (j.dwOp == kJournalDelete && at >= j.dwCount) return "a delete of no record";
      if (j.dwLength != want) return "its image is not the part its change touches";
      // The cluster's count as the change leaves it at any instruction.
      if (uint64_t{h->dwHeaderSize} + uint64_t{j.dwCluster + 1} * cs > d->dwMappedSize)
        return nullptr;  // not in view: the roll's own checks decide
      const uint32_t now = Load32(ClusterAt(d, h, j.dwCluster));
      const bool fits =
          j.dwOp == kJournalInsert      ? now == j.dwCount || now == j.dwCount + 1
          : j.dwOp == kJournalDelete    ? now == j.dwCount || now + 1 == j.dwCount
          : j.dwOp == kJournalOverwrite ? now == j.dwCount
          : j.dwOp == kJournalEvict     ? now <= j.dwCount + 1
                                        : true;
      return fits ? nullptr : "a change its cluster's count is not in the middle of";
    }
    case kJournalClear:
    case kJournalSave:
      return nullptr;
    case kJournalGrow: {
      const DatabaseHeader& old = j.Header;
      if (j.dwPhase > 1) return "a growth in no phase";
      if (CheckHeader(&old, c->dwCapacity) || old.dwClusterSize != cs ||
          old.dwHeaderSize != c->dwHeaderSize || old.dwRecordSize != h->dwRecordSize)
        return "a growth from a header that is not the region's";
      DatabaseHeader grown = old;
      if (!GrowHeader(&grown)) return "a growth past the largest size";
      // Each cluster-count word of the live header is the old header's or
      // the grown one's (the header is stored whole before the phase
      // turns); after the turn, the grown one's.
      const uint32_t* now = &h->dwIndexBits;
      const uint32_t* was = &old.dwIndexBits;
      const uint32_t* next = &grown.dwIndexBits;
      for (int w = 0; w < 5; ++w) {  // dwIndexBits to dwDatabaseSize
        if (now[w] == next[w] || (j.dwPhase == 0 && now[w] == was[w])) continue;
        return "a growth the header is not in the middle of";
      }
      if (j.dwPhase == 1) return SplitImplausible(d, h, j);
      // Before the turn no record moved: the old clusters hold their
      // records in the places the old header gives them.
      for (uint32_t i = 0; i < old.dwClusters; ++i) {
        if (uint64_t{old.dwHeaderSize} + uint64_t{i + 1} * cs > d->dwMappedSize) break;
        uint8_t* cluster = ClusterAt(d, &old, i);
        const uint32_t n = Load32(cluster);
        if (n > old.RecordsPerCluster) return "a growth whose clusters hold too many records";
        for (uint32_t k = 0; k < n; ++k)
          if (tavo_cluster_of(Load64(RecordAt(cluster, old.dwRecordSize, k)), old.dwIndexBits) != i)
            return "a growth whose records were already split";
      }
      return nullptr;
    }
    default:
      return "an unknown change";
  }
}

bool JournalChangeComplete(hOBJECT obj) {
  RegionControl* c = Data(obj)->pControl;
  return JournalChangeComplete(obj, c->jr, JournalImage(c));
}

bool JournalChangeComplete(hOBJECT obj, const RegionJournal& j, const uint8_t* image) {
  DatabaseObject* d = Data(obj);
  const DatabaseHeader* h = d->pHeader;
  const uint32_t rs = h->dwRecordSize;
  if (j.dwOp != kJournalInsert && j.dwOp != kJournalDelete && j.dwOp != kJournalOverwrite)
    return false;
  if (uint64_t{h->dwHeaderSize} + uint64_t{j.dwCluster + 1} * h->dwClusterSize > d->dwMappedSize)
    return false;
  uint8_t* cluster = ClusterAt(d, h, j.dwCluster);
  const uint32_t now = Load32(cluster);
  uint8_t* rec = cluster + j.dwOffset;
  // Access counts go back to 0 at every save, so a count that differs from
  // the one the change started from says the change's stamp is there.
  switch (j.dwOp) {
    case kJournalInsert: {
      // Counted, and stamped: the new record's access count, 0 until the
      // change's last stores, is counted.
      return now == j.dwCount + 1 && AccessCount(rec, rs) != 0;
    }
    case kJournalDelete:  // the count is its last store
      return now + 1 == j.dwCount;
    default:  // overwrite: its access count stamped over the image's
      return AccessCount(rec, rs) != AccessCount(image, rs);
  }
}

namespace {

// The repair of an attach that found the region damaged (storage's
// JoinRepairFn): what went wrong, in the first fault's words.
thread_local char t_joinFault[sizeof CheckReport::first];

const char* JoinFault(const CheckReport& r) {
  std::memcpy(t_joinFault, r.first, sizeof t_joinFault);
  return t_joinFault[0] ? t_joinFault : "the region cannot be repaired";
}

const char* RepairForJoin(hOBJECT obj, const DatabaseHeader* witness, bool clusters) {
  DatabaseObject* d = Data(obj);
  CheckReport r;
  if (!clusters) {
    if (!RestoreRegion(obj, &r, witness, true)) return JoinFault(r);
    CheckReport after;
    return CheckRegionHeader(obj, &after) ? nullptr : JoinFault(after);
  }
  // A change a dead holder left open (the region's, or a cluster lock's)
  // is the next method's recovery, which checks the region after it.
  if (JournalIsOpen(d->pControl->jr) || (d->pLocks && d->pLocks->dwSuspect)) return nullptr;
  if (RegionLocks* l = d->pLocks)
    for (uint32_t i = 0; i < d->dwClusterLocks; ++i)
      if (ClusterLocksOf(l)[i].jr.dwOp != kJournalIdle) return nullptr;
  CheckClusters(obj, 0, d->pHeader->dwClusters, true, &r);
  if (r.faults)
    Trace(obj, kTraceError, "tavo\tRegion check: %s: %d faults repaired before the attach",
          RegionName(d), r.faults);
  CheckReport after;
  if (CheckRegion(obj, false, &after) != 0) return JoinFault(after);
  d->pControl->bCheckPending = 0;
  d->pControl->dwCheckNext = 0;
  return nullptr;
}

[[maybe_unused]] const bool g_joinRepairSet = (SetJoinRepair(RepairForJoin), true);

}  // namespace

uint32_t CheckRegion(hOBJECT obj, bool repair, CheckReport* r) {
  if (repair && !RestoreRegion(obj, r)) return r->faults;
  if (CheckRegionHeader(obj, r)) CheckClusters(obj, 0, Data(obj)->pHeader->dwClusters, repair, r);
  return r->faults;
}

tERROR RegionCheck(hOBJECT obj, bool repair, uint32_t* faults) {
  MethodFrame frame(obj, MethodRules{repair ? "repair" : "verify", kLongLockMs, nullptr});
  if (!frame.entered()) return frame.Finish(frame.refusal());
  DatabaseObject* d = Data(obj);
  CheckReport report;
  tERROR result = frame.Guarded("tavo\tRegionCheck: exception handled 0x%08X", [&]() -> tERROR {
    if (!d->pHeader || !d->pControl) {
      Trace(obj, kTraceError, "tavo\tRegionCheck: database not initialized");
      return errNOT_INITIALIZED;
    }
    // A header or control block that strays stops the recovery every
    // locked operation makes first; a repair restores them and tries again.
    tERROR entered = EnterRegion(obj, frame.lockResult());
    if (repair && !RestoreRegion(obj, &report)) {
      NoteFailure(obj, "the header cannot be restored: no two copies agree");
      return errFAILURE;
    }
    if (repair && entered < 0) entered = EnterRegion(obj);
    if (entered < 0) return entered;
    if (tERROR e = RemapIfGrown(obj); e < 0) return e;
    CheckRegion(obj, repair, &report);
    if (!repair) return 0;
    // "Repaired" only when the check that follows finds nothing.
    CheckReport after;
    if (CheckRegion(obj, false, &after) != 0) {
      std::memcpy(report.first, after.first, sizeof report.first);
      NoteFailure(obj, "faults remain after the repair");
      return errFAILURE;
    }
    return 0;
  });
  *faults = report.faults;
  std::memcpy(d->szCheckFault, report.first, sizeof d->szCheckFault);
  return frame.Finish(result);
}

}  // namespace tavo
