// ExpandDatabase: doubles the clusters and splits each one in place, from
// the last cluster down, so no cluster is overwritten before it was moved.
#include <cstring>

#include "platform/fault_guard.h"
#include "tavo/core/host_calls.h"
#include "tavo/core/trace.h"
#include "tavo/storage/crash_point.h"
#include "tavo/storage/expand.h"
#include "tavo/storage/journal.h"
#include "tavo/storage/mapped_file.h"

namespace tavo {

bool GrowHeader(DatabaseHeader* h) {
  // Sizes are 32-bit: a doubling that would pass them is the limit too.
  if (h->dwIndexBits >= 31) return false;
  h->dwIndexBits += 1;
  h->dwIndexMask = tavo_index_mask(h->dwIndexBits);
  h->dwClusters = 1u << h->dwIndexBits;
  uint64_t newSize = uint64_t{h->dwClusterSize} * h->dwClusters + h->dwHeaderSize;
  if (newSize > 0xFFFFFFFFu) return false;
  h->dwDatabaseSize = static_cast<uint32_t>(newSize);
  return true;
}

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
    const uint32_t shift = 32 - h->dwIndexBits;  // the new bit's place in the ID's high word
    while (k < count && ((Load32(rec + size_t{k} * rs + 4) >> shift) & 1u) == 0) ++k;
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

tERROR ExpandDatabase(hOBJECT obj) {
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
    std::memcpy(&h, d->pHeader, sizeof h);
    if (!GrowHeader(&h)) {
      result = errSIZE_LIMIT;
      return;
    }
    uint64_t newSize = h.dwDatabaseSize;
    uint64_t limit = uint64_t{d->dwMaxSize} + h.dwHeaderSize;
    if (newSize > limit) {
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
    tERROR e = RemapViewOfFile(obj, h.dwDatabaseSize);
    if (e < 0) {
      Trace(obj, kTraceError, "tavo\tExpandDatabase: RemapViewOfFile failed with %terr", e);
      result = e;
      return;
    }
    if (d->bClearNewPages && h.dwDatabaseSize > oldSize)
      std::memset(d->pMappingView + oldSize, 0, h.dwDatabaseSize - oldSize);
    RegionControl* c = d->pControl;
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
