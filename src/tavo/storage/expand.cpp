// ExpandDatabase: doubles the clusters and splits each one in place, from
// the last cluster down, so no cluster is overwritten before it was moved.
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/fault_guard.h"
#include "platform/platform.h"
#include "tavo/core/fail.h"
#include "tavo/core/host_calls.h"
#include "tavo/core/trace.h"
#include "tavo/storage/crash_point.h"
#include "tavo/storage/expand.h"
#include "tavo/storage/journal.h"
#include "tavo/storage/mapped_file.h"

namespace tavo {

// The leading records of a source cluster that stay in the lower target:
// those whose new index ends in bit 0. For the module's own 8-byte IDs the
// new bit is read straight from the ID (no call per record); the scan
// still stops at the first record whose bit is 1, as the split has it.
uint32_t LowerRecords(const DatabaseObject* d, const DatabaseHeader* h, const uint8_t* src,
                      uint32_t count) {
  const uint32_t rs = h->dwRecordSize;
  const uint8_t* rec = src + kCountSize;
  uint32_t k = 0;
  if (d->pfnGetIndex == GetIndex8) {
    // The new bit is the lowest of the grown index (the cluster rule of
    // the grown header).
    while (k < count && (tavo_cluster_of(Load64(rec + size_t{k} * rs), h->dwIndexBits) & 1u) == 0)
      ++k;
    return k;
  }
  while (k < count && (d->pfnGetIndex(d, rec + size_t{k} * rs) & 1u) == 0) ++k;
  return k;
}

// Each step reads only its source, which no earlier step wrote (every
// target lies above it, except for source 0, whose records stay in place
// and whose count the journal keeps), so a step can be made again from
// its journaled count as often as a holder dies in it.
void SplitClusters(hOBJECT obj, const DatabaseHeader* h, uint32_t first, uint32_t firstCount) {
  DatabaseObject* d = Data(obj);
  RegionControl* c = d->pControl;
  const uint32_t rs = h->dwRecordSize;
  for (uint32_t i = first + 1; i-- > 0;) {
    uint8_t* src = ClusterAt(d, h, i);
    uint8_t* lower = ClusterAt(d, h, 2 * i);
    uint8_t* upper = ClusterAt(d, h, 2 * i + 1);
    const uint32_t count = i == first ? firstCount : Load32(src);
    JournalStore(&c->jr.qwSplit, (uint64_t{count} << 32) | i);
    TAVO_CRASH_POINT("grow.step");
    if (count == 0) {
      Store32(upper, 0);
      Store32(lower, 0);
      continue;
    }
    const uint32_t k = LowerRecords(d, h, src, count);
    Store32(upper, count - k);
    std::memmove(RecordAt(upper, rs, 0), RecordAt(src, rs, k), size_t{count - k} * rs);
    TAVO_CRASH_POINT("grow.upper");
    Store32(lower, k);
    if (lower != src) std::memmove(RecordAt(lower, rs, 0), RecordAt(src, rs, 0), size_t{k} * rs);
    TAVO_CRASH_POINT("grow.split");
  }
}

namespace {

// How long a growth refused for want of memory stays refused.
constexpr uint64_t kGrowthRetryNs = 1'000'000'000;

uint64_t MonotonicNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

// A failure that more memory would have avoided, as opposed to one that
// is the region's fault.
bool ForWantOfMemory(uint32_t err) { return err == ENOSPC || err == ENOMEM || err == EFBIG; }

// The largest database size a doubling may reach: the object's own
// maximum, and never beyond the capacity the region was made with, which
// a joiner with a larger maximum cannot map.
uint64_t GrowthLimit(const DatabaseObject* d, const DatabaseHeader* h) {
  const uint64_t own = uint64_t{d->dwMaxSize} + h->dwHeaderSize;
  const uint64_t region = d->pControl ? d->pControl->dwCapacity : own;
  return own < region ? own : region;
}

// The header of the next doubling of the object's region, if the limit
// allows one.
bool NextHeader(const DatabaseObject* d, DatabaseHeader* h) {
  std::memcpy(h, d->pHeader, sizeof *h);
  return GrowHeader(h) && h->dwDatabaseSize <= GrowthLimit(d, d->pHeader);
}

// The doubling to 'size' cannot have its memory: the pages it took go back
// (beyond the database nobody uses them), every holder of the region
// evicts instead for a while, and the trace says why. Caller holds the lock.
void RefuseGrowth(hOBJECT obj, uint32_t size, uint32_t err) {
  DatabaseObject* d = Data(obj);
  RegionControl* c = d->pControl;
  DropGrownView(d);
  const uint32_t live = d->pHeader->dwDatabaseSize;
  if (size > live)
    (void)platform::os().ReleasePages(static_cast<platform::Region*>(d->hMapping), live,
                                      size - live);
  c->dwGrowthRefusedSize = size;
  c->dwGrowthRefusedErrno = err;
  c->qwGrowthRefusedNs = MonotonicNs();
  char text[128];
  const char* why = strerror_r(static_cast<int>(err), text, sizeof text);
  Trace(obj, kTraceNotable,
        "tavo\tExpandDatabase: the database cannot grow to %u bytes (%s): the oldest records of "
        "the full cluster are evicted instead",
        size, why);
}

bool GrowthRefused(const RegionControl* c, uint32_t size) {
  return c->dwGrowthRefusedSize == size && MonotonicNs() - c->qwGrowthRefusedNs < kGrowthRetryNs;
}

}  // namespace

bool GrowthWouldEvict(hOBJECT obj) {
  const DatabaseObject* d = Data(obj);
  DatabaseHeader h;
  return !NextHeader(d, &h) || GrowthRefused(d->pControl, h.dwDatabaseSize);
}

void PrepareGrowth(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  if (!d->pHeader || !d->hMapping || !d->pControl) return;
  // Read without the lock: only a hint of the size to prepare, which the
  // doubling checks again under the lock before it uses the view.
  uint32_t size = 0;
  if (platform::Guarded([&] {
        DatabaseHeader h;
        if (NextHeader(d, &h) && !GrowthRefused(d->pControl, h.dwDatabaseSize))
          size = h.dwDatabaseSize;
      }) ||
      size == 0)
    return;
  PrepareView(obj, size);
}

tERROR ExpandDatabase(hOBJECT obj, bool mayGiveBack) {
  DatabaseObject* d = Data(obj);
  if (!d->pHeader) {
    Trace(obj, kTraceError, "tavo\tExpandDatabase: database not initialized");
    return errNOT_INITIALIZED;
  }
  TAVO_ASSERT_LOCKED(obj);
  Trace(obj, kTraceProgress, "tavo\tEnter ExpandDatabase method");
  tERROR result = 0;
  uint32_t fault = platform::Guarded([&] {
    uint32_t oldSize = d->pHeader->dwDatabaseSize;
    DatabaseHeader h;
    if (!NextHeader(d, &h)) {
      result = errSIZE_LIMIT;
      return;
    }
    // Every count is checked before anything changes, so a broken one
    // leaves the region as it was and never moves bytes beyond a cluster.
    const DatabaseHeader* old = d->pHeader;
    if (old->dwHeaderSize + uint64_t{old->dwClusters} * old->dwClusterSize > d->dwMappedSize) {
      Trace(obj, kTraceError, "tavo\tExpandDatabase: the clusters lie outside the view");
      result = errFAILURE;
      return;
    }
    for (uint32_t i = 0; i < old->dwClusters; ++i) {
      uint32_t count = Load32(ClusterAt(d, old, i));
      if (count > old->RecordsPerCluster) {
        Trace(obj, kTraceError,
              "tavo\tExpandDatabase: Cluster %d contain %d records? (RecordsPerCluster=%d)", i,
              count, old->RecordsPerCluster);
        result = errFAILURE;
        return;
      }
    }
    RegionControl* c = d->pControl;
    if (GrowthRefused(c, h.dwDatabaseSize)) {
      result = errSIZE_LIMIT;
      return;
    }
    const bool prepared = d->pGrownView && d->dwGrownSize == h.dwDatabaseSize;
    // A preparation that failed is only a hint: the doubling tries under
    // the lock, and that attempt decides whether memory is short.
    if (!prepared && mayGiveBack && d->dwGrownSize != h.dwDatabaseSize) {
      result = kGrowthUnprepared;
      return;
    }
    tERROR e = RemapViewOfFile(obj, h.dwDatabaseSize);
    if (e < 0) {
      Trace(obj, kTraceError, "tavo\tExpandDatabase: RemapViewOfFile failed with %terr", e);
      if (ForWantOfMemory(d->dwFailErrno)) {
        RefuseGrowth(obj, h.dwDatabaseSize, d->dwFailErrno);
        ClearFailure(obj);
        result = errSIZE_LIMIT;
        return;
      }
      result = e;
      return;
    }
    if (d->bClearNewPages && h.dwDatabaseSize > oldSize)
      std::memset(d->pMappingView + oldSize, 0, h.dwDatabaseSize - oldSize);
    TAVO_CRASH_POINT("grow.begin");
    JournalOpenHeader(c, kJournalGrow, d->pHeader, true);
    TAVO_CRASH_POINT("grow.journaled");
    std::memcpy(d->pHeader, &h, sizeof h);
    TAVO_CRASH_POINT("grow.header");
    // From here the journal's old header is only the source of the split.
    JournalStore(&c->jr.dwPhase, 1u);
    const uint32_t first = h.dwClusters / 2 - 1;
    SplitClusters(obj, &h, first, Load32(ClusterAt(d, &h, first)));
    JournalClose(c);
    TAVO_CRASH_POINT("grow.done");
    Trace(obj, kTraceProgress, "tavo\tLeave ExpandDatabase method, ret tERROR = 0x%08x", 0u);
  });
  if (fault) {
    Trace(obj, kTraceError, "tavo\tExpandDatabase: exception handled 0x%08X", fault);
    result = errFAILURE;
  }
  return result;
}

}  // namespace tavo
