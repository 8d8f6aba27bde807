// ClearDatabase: back to one empty cluster, the region's size unchanged.
#include "tavo/records/clear.h"
#include "tavo/records/frame.h"

namespace tavo {

tERROR ClearDatabase(hOBJECT obj) {
  static constexpr MethodTexts kTexts{nullptr, "tavo\tClearDatabase: database not initialized",
                                      "tavo\tClearDatabase: exception handled 0x%08X", false,
                                      "clear"};
  return RunRecordMethod(obj, kTexts, [&](tERROR success) -> tERROR {
    DatabaseObject* d = Data(obj);
    DatabaseHeader* h = d->pHeader;
    h->dwClusters = 1;
    h->dwIndexBits = 0;
    h->dwIndexMask = 0;
    Store32(d->pMappingView + d->Shape.dwHeaderSize, 0);
    return success;
  });
}

}  // namespace tavo
