// The frame of the record methods: the method frame with the record
// methods' lock time-out, the attach check and the re-map rule.
#pragma once

#include "tavo/core/frame.h"
#include "tavo/records/recovery.h"
#include "tavo/storage/mapped_file.h"
#include "tavo/storage/shape.h"

namespace tavo {

struct MethodTexts {
  const char* entry;      // level 600 after the lock, or null
  const char* notInit;    // level 300
  const char* exception;  // level 300, with the fault code
  bool remap;             // touches clusters: re-map to dwDatabaseSize first
  const char* op;         // the last error's verb, "read a record of"
};

// Brings the view up to the region's current size. Negative on failure,
// traced; 'last', when given, receives the re-map's result (the frame's
// success value after a re-map).
inline tERROR RemapIfGrown(hOBJECT obj, tERROR* last = nullptr) {
  TAVO_ASSERT_LOCKED(obj);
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
// attached, the view current and the header still of the attached shape,
// under the fault guard; 'success' is the lock's result or the re-map's.
template <class Body>
inline tERROR RunRecordMethod(hOBJECT obj, const MethodTexts& t, Body&& body) {
  MethodFrame frame(obj, MethodRules{t.op, kRecordLockMs, nullptr});
  if (!frame.entered()) return frame.Finish(frame.refusal());
  DatabaseObject* d = Data(obj);
  ++d->dwBusy;
  tERROR result = frame.Guarded(t.exception, [&]() -> tERROR {
    if (t.entry) Trace(obj, kTraceDetail, "%s", t.entry);
    if (!d->pHeader || !d->pfnGetIndex || !d->pfnCompare) {
      Trace(obj, kTraceError, "%s", t.notInit);
      return errNOT_INITIALIZED;
    }
    if (tERROR e = EnterRegion(obj, frame.lockResult()); e < 0) return e;
    tERROR success = frame.lockResult();
    if (t.remap) {
      if (tERROR e = RemapIfGrown(obj, &success); e < 0) return e;
    }
    if (!ShapeHolds(d, t.remap)) return ShapeRefused(obj, t.notInit, t.remap);
    tERROR result = body(success);
    // A change that left by an early return is complete as it stands.
    if (d->pControl->jr.dwOp != kJournalIdle) JournalClose(d->pControl);
    return result;
  });
  --d->dwBusy;
  return frame.Finish(result);
}

}  // namespace tavo
