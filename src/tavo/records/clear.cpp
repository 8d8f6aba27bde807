// ClearDatabase: back to one empty cluster, the region's size unchanged.
#include "tavo/records/clear.h"
#include "tavo/records/frame.h"

namespace tavo {

// No fault guard here: the whole body is four stores into the header page,
// which every view covers.
tERROR ClearDatabase(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  tERROR lr = LockSyncTraced(obj, kRecordLockMs);
  if (lr < 0) return lr;
  DatabaseHeader* h = d->pHeader;
  if (!h || d->dwMappedSize < uint64_t{h->dwHeaderSize} + kCountSize) {
    Trace(obj, kTraceError, "tavo\tClearDatabase: database not initialized");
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
