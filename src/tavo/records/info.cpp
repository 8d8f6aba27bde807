// GetDBInfo: the shape of the attached database.
#include "tavo/records/info.h"
#include "tavo/records/frame.h"

namespace tavo {

// Copies header fields to the caller with the region held whole: RunRecordMethod gets no key, so
// it skips the one-cluster run.
tERROR GetDBInfo(hOBJECT obj, uint32_t* pdwDatabaseId, uint32_t* pdwRecordIDSize,
                 uint32_t* pdwRecordDataSize) {
  // Null: no entry trace. False: only the header is read, so no re-map comes first.
  static constexpr MethodTexts kTexts{nullptr, "tavo\tGetDBInfo: database not initialized",
                                      "tavo\tGetDBInfo: exception handled 0x%08X", false,
                                      "read the shape of", "GetDBInfo"};
  return RunRecordMethod(obj, kTexts, [&](tERROR success) -> tERROR {
    // Not null here: RunRecordBody has already returned errNOT_INITIALIZED otherwise.
    const DatabaseHeader* h = Data(obj)->pHeader;
    if (pdwDatabaseId) *pdwDatabaseId = h->dwDatabaseId;
    if (pdwRecordIDSize) *pdwRecordIDSize = h->dwRecordIDSize;
    if (pdwRecordDataSize) *pdwRecordDataSize = h->dwRecordDataSize;
    // The lock's own result, so a warning reaches the caller with the outputs filled.
    return success;
  });
}

}  // namespace tavo
