// EnumRecords: the record at an ordinal position, found afresh each call by
// walking the clusters' counts from cluster 0. Reading is not an access.
#include <cstring>

#include "tavo/records/cluster.h"
#include "tavo/records/enum.h"
#include "tavo/records/frame.h"

namespace tavo {

tERROR EnumRecords(hOBJECT obj, uint32_t dwOrdinal, void* pRecordID, void* pRecordData) {
  static constexpr MethodTexts kTexts{
      "tavo\tEnumRecords", "tavo\tEnumRecords: database not initialized",
      "tavo\tEnumRecords: exception handled 0x%08X", true, "enumerate the records of"};
  return RunRecordMethod(obj, kTexts, [&](tERROR success) -> tERROR {
    const DatabaseHeader* h = Data(obj)->pHeader;
    uint32_t n = dwOrdinal;
    for (uint32_t i = 0; i < h->dwClusters; ++i) {
      uint32_t count = 0;
      uint8_t* cluster = ClusterChecked(obj, "EnumRecords", i, &count);
      if (!cluster) return errFAILURE;
      if (n < count) {
        const uint8_t* rec = RecordAt(cluster, h->dwRecordSize, n);
        // Caller buffers are of the attached shape, whatever the header says now.
        const RegionShape& s = Data(obj)->Shape;
        if (pRecordID) std::memcpy(pRecordID, rec, s.dwRecordIDSize);
        if (pRecordData) std::memcpy(pRecordData, rec + s.dwRecordIDSize, s.dwRecordDataSize);
        return success;
      }
      n -= count;
    }
    Trace(obj, kTraceDetail, "tavo\tEnumRecords: record not found");
    return errNOT_FOUND;
  });
}

}  // namespace tavo
