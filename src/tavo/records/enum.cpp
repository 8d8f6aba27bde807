// EnumRecords: the record at an ordinal position. Each call answers what a
// walk of the clusters' counts from cluster 0 would answer at that moment;
// it starts from where the object's last answer lay when no record has
// moved since (the region's change count is the same), so a walk by
// ordinals 0, 1, 2, ... reads each cluster's count about once. Reading is
// not an access.
#include <cstring>

#include "tavo/records/cluster.h"
#include "tavo/records/enum.h"
#include "tavo/records/frame.h"
#include "tavo/records/hot_path.h"
#include "tavo/storage/control.h"

namespace tavo {

namespace {

// The cluster holding ordinal n and that cluster's first ordinal, from
// the cursor when it still holds: forward from its cluster, or back from
// it over counts that a walk from cluster 0 has passed since the change
// count was last raised. Returns false with *start 0 and *first 0 (walk
// from cluster 0) when it does not.
bool CursorStart(const DatabaseObject* d, uint32_t n, uint32_t* start, uint32_t* first) {
  const DatabaseObject::EnumCursor& p = d->EnumPos;
  const DatabaseHeader* h = d->pHeader;
  *start = 0;
  *first = 0;
  if (!p.bValid || p.pControl != d->pControl || !d->pControl ||
      p.qwChange != ChangeCount(d->pControl) || p.dwCluster >= h->dwClusters ||
      uint64_t{h->dwHeaderSize} + (uint64_t{p.dwCluster} + 1) * h->dwClusterSize > d->dwMappedSize)
    return false;
  uint32_t i = p.dwCluster, f = p.dwFirst;
  while (n < f) {
    if (i == 0) return false;
    const uint32_t count = Load32(ClusterAt(d, h, i - 1));
    if (count > h->RecordsPerCluster || count > f) return false;  // damaged: the full walk says how
    --i;
    f -= count;
  }
  *start = i;
  *first = f;
  return true;
}

}  // namespace

tERROR EnumRecords(hOBJECT obj, uint32_t dwOrdinal, void* pRecordID, void* pRecordData) {
  static constexpr MethodTexts kTexts{
      "tavo\tEnumRecords", "tavo\tEnumRecords: database not initialized",
      "tavo\tEnumRecords: exception handled 0x%08X", true, "enumerate the records of",
      "EnumRecords"};
  return RunRecordMethod(obj, kTexts, [&](tERROR success) -> tERROR {
    DatabaseObject* d = Data(obj);
    const DatabaseHeader* h = d->pHeader;
    uint32_t i = 0, first = 0;
    CursorStart(d, dwOrdinal, &i, &first);
    uint32_t n = dwOrdinal - first;
    for (; i < h->dwClusters; ++i) {
      uint32_t count = 0;
      uint8_t* cluster = CheckedCluster(obj, "EnumRecords", i, &count);
      if (!cluster) return errFAILURE;
      if (n < count) {
        const uint8_t* rec = RecordAt(cluster, h->dwRecordSize, n);
        // Caller buffers are of the attached shape, whatever the header says now.
        const RegionShape& s = d->Shape;
        if (pRecordID) std::memcpy(pRecordID, rec, s.dwRecordIDSize);
        if (pRecordData) std::memcpy(pRecordData, rec + s.dwRecordIDSize, s.dwRecordDataSize);
        if (d->pControl)
          d->EnumPos = {d->pControl, ChangeCount(d->pControl), i, dwOrdinal - n, 1};
        return success;
      }
      n -= count;
    }
    Trace(obj, kTraceDetail, "tavo\tEnumRecords: record not found");
    return errNOT_FOUND;
  });
}

}  // namespace tavo
