// GetRecord: one index computation, one binary search in one cluster, one
// copy, and the access stamp.
#include <cstring>

#include "tavo/records/frame.h"
#include "tavo/records/hot_path.h"
#include "tavo/records/lookup.h"

namespace tavo {

tERROR GetRecord(hOBJECT obj, const void* pRecordID, void* pRecordData) {
  static constexpr MethodTexts kTexts{
      "tavo\tGetRecord", "tavo\tGetRecord: database not initialized",
      "tavo\tGetRecord: exception handled 0x%08X", true, "read a record of"};
  return RunRecordMethod(obj, kTexts, [&](tERROR success) -> tERROR {
    DatabaseObject* d = Data(obj);
    const DatabaseHeader* h = d->pHeader;
    const bool detail = TraceOn(obj, kTraceDetail);
    uint32_t index = IndexOf(d, pRecordID);
    if (detail) Trace(obj, kTraceDetail, "tavo\tGetRecord: dwIndex=%d", index);
    uint32_t count = 0;
    uint8_t* cluster = CheckedCluster(obj, "GetRecord", index, &count);
    if (!cluster) return errFAILURE;
    if (detail) {
      Trace(obj, kTraceDetail, "tavo\tGetRecord: pCluster=%p RecordsInCluster=%d", cluster, count);
      Trace(obj, kTraceDetail, "tavo\tGetRecord: bsearch(%p, %p, %08X, %08X, %p)", pRecordID,
            cluster + kCountSize, count, h->dwRecordSize, reinterpret_cast<void*>(d->pfnCompare));
    }
    uint8_t* rec = FindRecord(d, cluster, count, pRecordID);
    if (detail) Trace(obj, kTraceDetail, "tavo\tGetRecord: pRecord=%p", rec);
    if (!rec) {
      if (detail) Trace(obj, kTraceDetail, "tavo\tGetRecord: record not found");
      return errNOT_FOUND;
    }
    const uint32_t rs = h->dwRecordSize;
    if (pRecordData)
      std::memcpy(pRecordData, rec + d->Shape.dwRecordIDSize, d->Shape.dwRecordDataSize);
    SetAccessCount(rec, rs, AccessCount(rec, rs) + 1);
    SetLastAccessDay(rec, rs, TodayCached(obj));
    return success;
  });
}

}  // namespace tavo
