// DeleteRecord, GetDBInfo and ClearDatabase.

#include "tavo/records/frame.h"

namespace tavo {

tERROR DeleteRecord(hOBJECT obj, const void* pRecordID) {
  static constexpr MethodTexts kTexts{nullptr, "tavo\tDeleteRecord: database not initialized",
                                      "tavo\tDeleteRecord: exception handled 0x%08X", true};
  return RunRecordMethod(obj, kTexts, [&](tERROR success) -> tERROR {
    DatabaseObject* d = Data(obj);
    uint32_t count = 0;
    uint8_t* cluster = LocateCluster(obj, "DeleteRecord", pRecordID, &count);
    if (!cluster) return errFAILURE;
    uint8_t* rec = FindRecord(d, cluster, count, pRecordID);
    if (!rec) {
      Trace(obj, 400, "tavo\tDeleteRecord %016I64X - not found", Load64(pRecordID));
      return errNOT_FOUND;
    }
    const uint32_t rs = d->pHeader->dwRecordSize;
    uint64_t id = Load64(rec);
    uint32_t k = static_cast<uint32_t>((rec - RecordAt(cluster, rs, 0)) / rs);
    RemoveRecordAt(cluster, rs, k);
    Trace(obj, 500, "tavo\tDeleteRecord %016I64X - deleted", id);
    return success;
  });
}

tERROR GetDBInfo(hOBJECT obj, uint32_t* pdwDatabaseId, uint32_t* pdwRecordIDSize,
                 uint32_t* pdwRecordDataSize) {
  static constexpr MethodTexts kTexts{nullptr, "tavo\tGetDBInfo: database not initialized",
                                      "tavo\tGetDBInfo: exception handled 0x%08X", false};
  return RunRecordMethod(obj, kTexts, [&](tERROR success) -> tERROR {
    const DatabaseHeader* h = Data(obj)->pHeader;
    if (pdwDatabaseId) *pdwDatabaseId = h->dwDatabaseId;
    if (pdwRecordIDSize) *pdwRecordIDSize = h->dwRecordIDSize;
    if (pdwRecordDataSize) *pdwRecordDataSize = h->dwRecordDataSize;
    return success;
  });
}

// No fault guard here: the whole body is four stores into the header page,
// which every view covers.
tERROR ClearDatabase(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  tERROR lr = LockSyncTraced(obj, kRecordLockMs);
  if (lr < 0) return lr;
  DatabaseHeader* h = d->pHeader;
  if (!h || d->dwMappedSize < uint64_t{h->dwHeaderSize} + kCountSize) {
    Trace(obj, 300, "tavo\tClearDatabase: database not initialized");
    ReleaseSync(obj);
    return errNOT_INITIALIZED;
  }
  h->dwClusters = 1;
  h->dwIndexBits = 0;
  h->dwIndexMask = 0;
  Store32(d->pMappingView + h->dwHeaderSize, 0);
  ReleaseSync(obj);
  return lr;
}

}  // namespace tavo
