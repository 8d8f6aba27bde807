// The frame every record method runs in: the lock (500 ms), the attach
// check, the re-map rule, the fault guard, exactly one Release.
#pragma once

#include "platform/fault_guard.h"
#include "tavo/core/host_calls.h"
#include "tavo/core/trace.h"
#include "tavo/storage/mapped_file.h"
#include "tavo/storage/shape.h"

namespace tavo {

struct MethodTexts {
  const char* entry;      // level 600 after the lock, or null
  const char* notInit;    // level 300
  const char* exception;  // level 300, with the fault code
  bool remap;             // touches clusters: re-map to dwDatabaseSize first
};

// Brings the view up to the region's current size. Negative on failure,
// traced; 'last', when given, receives the re-map's result (the frame's
// success value after a re-map).
inline tERROR RemapIfGrown(hOBJECT obj, tERROR* last = nullptr) {
  DatabaseObject* d = Data(obj);
  if (d->dwMappedSize == d->pHeader->dwDatabaseSize) return 0;
  tERROR e = RemapViewOfFile(obj, d->pHeader->dwDatabaseSize);
  if (e < 0) {
    Trace(obj, kTraceError, "tavo\tRemapViewOfFile failed with %terr", e);
    return e;
  }
  if (last) *last = e;
  return 0;
}

// body(tERROR success) -> tERROR runs with the lock held, the object
// attached, the view current and the header still of the attached shape.
template <class Body>
inline tERROR RunRecordMethod(hOBJECT obj, const MethodTexts& t, Body&& body) {
  DatabaseObject* d = Data(obj);
  tERROR lr = LockSyncTraced(obj, kRecordLockMs);
  if (lr < 0) return lr;
  tERROR result = lr;
  ++d->dwBusy;
  uint32_t fault = platform::Guarded([&] {
    if (t.entry) Trace(obj, kTraceDetail, "%s", t.entry);
    if (!d->pHeader || !d->pfnGetIndex || !d->pfnCompare) {
      Trace(obj, kTraceError, "%s", t.notInit);
      result = errNOT_INITIALIZED;
      return;
    }
    if (t.remap) {
      tERROR e = RemapIfGrown(obj, &result);
      if (e < 0) {
        result = e;
        return;
      }
    }
    if (!ShapeHolds(d, t.remap)) {
      result = ShapeRefused(obj, t.notInit, t.remap);
      return;
    }
    result = body(result);
  });
  if (fault) {
    Trace(obj, kTraceError, t.exception, fault);
    result = errFAILURE;
  }
  --d->dwBusy;
  ReleaseSync(obj);
  return result;
}

}  // namespace tavo
