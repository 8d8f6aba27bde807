// The frame of the record methods: the method frame with the record
// methods' lock time-out, the attach check and the re-map rule.
#pragma once

#include "tavo/core/frame.h"
#include "tavo/records/recovery.h"
#include "tavo/storage/remap.h"
#include "tavo/storage/shape.h"

namespace tavo {

struct MethodTexts {
  const char* entry;      // level 600 after the lock, or null
  const char* notInit;    // level 300
  const char* exception;  // level 300, with the fault code
  bool remap;             // touches clusters: re-map to dwDatabaseSize first
  const char* op;         // the last error's verb, "read a record of"
  const char* method;     // the method's name in traces, "GetRecord"
};

// One run of a record method's body in its frame (RunRecordMethod).
template <class Body>
inline tERROR RunRecordBody(hOBJECT obj, MethodFrame& frame, const MethodTexts& t, Body& body) {
  DatabaseObject* d = Data(obj);
  MethodFrame* f = &frame;
  // By value, and into locals first: the body's stores into the view are
  // byte stores the compiler must assume alias any memory, so whatever is
  // read through a captured reference is read again after each of them.
  return frame.Guarded(t.exception, [obj, d, f, &t, &body]() -> tERROR {
    const hOBJECT o = obj;
    DatabaseObject* const data = d;
    const MethodTexts& texts = t;
    const tERROR lockResult = f->lockResult();
    if (texts.entry) Trace(o, kTraceDetail, "%s", texts.entry);
    if (!data->pHeader || !data->pfnGetIndex || !data->pfnCompare) {
      Trace(o, kTraceError, "%s", texts.notInit);
      return errNOT_INITIALIZED;
    }
    if (tERROR e = EnterRegion(o, lockResult); e < 0) return e;
    tERROR success = lockResult;
    const bool remap = texts.remap;
    if (remap) {
      if (tERROR e = RemapIfGrown(o, &success); e < 0) return e;
    }
    if (!ShapeHolds(data, remap)) return ShapeRefused(o, texts.method, remap);
    tERROR result = body(success);
    // A change that left by an early return is complete as it stands.
    if (data->pControl->jr.dwOp != kJournalIdle) JournalClose(data->pControl);
    return result;
  });
}

// What a body returns, with nothing changed, when it must send the
// cluster-full message and holds only the region: the frame takes the
// attach lock, then the region again, and runs the body anew. Never leaves
// the frame.
constexpr tERROR kAgainUnderAttachLock = DV_ERR(0x8000FF01);

// body(tERROR success) -> tERROR runs with the lock held, the object
// attached, the view current and the header still of the attached shape,
// under the fault guard; 'success' is the lock's result or the re-map's.
template <class Body>
inline tERROR RunRecordMethod(hOBJECT obj, const MethodTexts& t, Body&& body) {
  MethodFrame frame(obj, MethodRules{t.op, kRecordLockMs, nullptr});
  if (!frame.entered()) return frame.Finish(frame.refusal());
  DatabaseObject* d = Data(obj);
  ++d->dwBusy;
  tERROR result = RunRecordBody(obj, frame, t, body);
  // The region was given back at the end of the body's guard.
  if (result == kAgainUnderAttachLock) [[unlikely]] {
    result = frame.TakeAttachLockFirst();
    if (result >= 0) result = RunRecordBody(obj, frame, t, body);
  }
  --d->dwBusy;
  return frame.Finish(result);
}

}  // namespace tavo
