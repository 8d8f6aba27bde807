// GetRecord: one index computation, one binary search in one cluster, one
// copy, and the access stamp.
#include "tavo/core/copy.h"
#include "tavo/records/frame.h"
#include "tavo/records/hot_path.h"
#include "tavo/records/lookup.h"
#include "tavo/records/shared_read.h"

namespace tavo {

namespace {

// Inline twice: the lookup's own path pays only the shared-reads test.
[[gnu::always_inline]] inline tERROR LockedLookup(hOBJECT obj, const void* pRecordID,
                                                  void* pRecordData) {
  static constexpr MethodTexts kTexts{
      "tavo\tGetRecord", "tavo\tGetRecord: database not initialized",
      "tavo\tGetRecord: exception handled 0x%08X", true, "read a record of",
      "GetRecord"};
  return RunRecordMethod(obj, kTexts, [obj, pRecordID, pRecordData](tERROR success) TAVO_INLINE_BODY -> tERROR {
    // Locals, not captures: the stamps below are byte stores into the view.
    const hOBJECT o = obj;
    const void* const id = pRecordID;
    void* const out = pRecordData;
    DatabaseObject* d = Data(o);
    const DatabaseHeader* h = d->pHeader;
    const bool detail = TraceWanted(o, kTraceDetail);  // one test for the detail traces
    uint32_t index = IndexOf(d, id);
    if (detail) Trace(o, kTraceDetail, "tavo\tGetRecord: dwIndex=%d", index);
    uint32_t count = 0;
    uint8_t* cluster = CheckedCluster(o, "GetRecord", index, &count);
    if (!cluster) return errFAILURE;
    if (detail) {
      Trace(o, kTraceDetail, "tavo\tGetRecord: pCluster=%p RecordsInCluster=%d", cluster, count);
      Trace(o, kTraceDetail, "tavo\tGetRecord: bsearch(%p, %p, %08X, %08X, %p)", id,
            cluster + kCountSize, count, h->dwRecordSize, reinterpret_cast<void*>(&CompareRecordID));
    }
    uint8_t* rec = FindRecord(d, cluster, count, id);
    if (detail) Trace(o, kTraceDetail, "tavo\tGetRecord: pRecord=%p", rec);
    if (!rec) {
      if (detail) Trace(o, kTraceDetail, "tavo\tGetRecord: record not found");
      return errNOT_FOUND;
    }
    const uint32_t rs = h->dwRecordSize;
    if (out)
      CopyBytes(out, rec + d->Shape.dwRecordIDSize, d->Shape.dwRecordDataSize);
    SetAccessCount(rec, rs, AccessCount(rec, rs) + 1);
    SetLastAccessDay(rec, rs, TodayCached(o));
    return success;
  }, pRecordID);
}

}  // namespace

tERROR GetRecordLocked(hOBJECT obj, const void* pRecordID, void* pRecordData) {
  return LockedLookup(obj, pRecordID, pRecordData);
}

tERROR GetRecord(hOBJECT obj, const void* pRecordID, void* pRecordData) {
  if (Data(obj)->bSharedReads) [[unlikely]]
    return GetRecordShared(obj, pRecordID, pRecordData);
  return LockedLookup(obj, pRecordID, pRecordData);
}

}  // namespace tavo
