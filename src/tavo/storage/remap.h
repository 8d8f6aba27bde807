// The re-map rule: before it touches a cluster, a holder of the lock brings
// its view up to the size another holder may have grown the region to.
#pragma once

#include "tavo/core/host_calls.h"
#include "tavo/core/trace.h"
#include "tavo/storage/mapped_file.h"

namespace tavo {

// Brings the view up to the region's current size. Negative on failure,
// traced; 'last', when given, receives the re-map's result (the frame's
// success value after a re-map).
inline tERROR RemapIfGrown(hOBJECT obj, tERROR* last = nullptr) {
  TAVO_ASSERT_LOCKED(obj);
  DatabaseObject* d = Data(obj);
  if (d->dwMappedSize == d->pHeader->dwDatabaseSize) return 0;
  // The holder that grew the region took its pages (RemapViewOfFile).
  tERROR e = RemapViewOfFile(obj, d->pHeader->dwDatabaseSize, false);
  if (e < 0) {
    Trace(obj, kTraceError, "tavo\tRemapViewOfFile failed with %terr", e);
    return e;
  }
  if (last) *last = e;
  return 0;
}

}  // namespace tavo
