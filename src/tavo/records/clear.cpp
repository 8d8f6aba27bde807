// ClearDatabase: back to one empty cluster, the region's size unchanged.
#include "tavo/records/clear.h"
#include "tavo/records/frame.h"
#include "tavo/storage/journal.h"

namespace tavo {

// Journals the header before touching it, then shrinks the cluster count, index bits and mask,
// zeroes the first cluster's count and closes the journal last, so a holder that dies midway
// leaves the journal open for recovery.
tERROR ClearDatabase(hOBJECT obj) {
  static constexpr MethodTexts kTexts{nullptr, "tavo\tClearDatabase: database not initialized",
                                      "tavo\tClearDatabase: exception handled 0x%08X", false,
                                      "clear", "ClearDatabase"};
  return RunRecordMethod(obj, kTexts, [&](tERROR success) -> tERROR {
    DatabaseObject* d = Data(obj);
    DatabaseHeader* h = d->pHeader;
    RegionControl* c = d->pControl;
    TAVO_CRASH_POINT("clear.begin");
    JournalOpenHeader(c, kJournalClear, h, true);
    TAVO_CRASH_POINT("clear.journaled");
    h->dwClusters = 1;
    h->dwIndexBits = 0;
    TAVO_CRASH_POINT("clear.bits");
    h->dwIndexMask = 0;
    // Only the count at the start of cluster 0 is zeroed; old record bytes stay, but no count
    // covers them.
    Store32(d->pMappingView + d->Shape.dwHeaderSize, 0);
    TAVO_CRASH_POINT("clear.emptied");
    JournalClose(c);
    TAVO_CRASH_POINT("clear.done");
    return success;
  });
}

}  // namespace tavo
