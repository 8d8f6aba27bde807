// The frame of the record methods: the method frame with the record
// methods' lock time-out, the attach check and the re-map rule.
#pragma once

#include <type_traits>

#include "tavo/core/frame.h"
#include "tavo/records/hot_path.h"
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

// What a body returns, with nothing changed, when it must send the
// cluster-full message and holds only the region: the frame takes the
// attach lock, then the region again, and runs the body anew. Never leaves
// the frame.
constexpr tERROR kAgainUnderAttachLock = DV_ERR(0x8000FF01);
// What a body (or the frame) returns, with nothing changed, when it holds
// only its cluster and needs more: the method runs again holding the
// region whole. Never leaves the frame.
constexpr tERROR kAgainWhole = DV_ERR(0x8000FF02);

// The cluster lock of cluster 'index' and its journal.
inline ClusterLock* ClusterLockFor(const DatabaseObject* d, uint32_t index) {
  return ClusterLocksOf(d->pLocks) + (index & (d->dwClusterLocks - 1));
}
inline JournalRef ClusterJournal(DatabaseObject* d, ClusterLock* k) {
  const uint32_t lock = static_cast<uint32_t>(k - ClusterLocksOf(d->pLocks));
  return {&k->jr, d->pClusterImages + size_t{lock} * d->Shape.dwClusterSize};
}

// The shared side's entry, after the reader slot: nothing to recover or
// check, the view current and the header of the attached shape; then the
// key's cluster lock, taken: 0, or warnDV_LOCK_RECOVERED when its holder
// died and this call settled its change. kAgainWhole when the region must
// be held whole for any of it (traces and recoveries happen there).
inline tERROR EnterCluster(hOBJECT obj, MethodFrame& frame, const void* key, JournalRef* jr) {
  DatabaseObject* d = Data(obj);
  const RegionControl* c = d->pControl;
  if (c->jr.dwOp != kJournalIdle || c->dwMagic != kControlMagic || c->bCheckPending ||
      d->dwMappedSize != d->pHeader->dwDatabaseSize || !ShapeHolds(d, true)) [[unlikely]]
    return kAgainWhole;
  const uint32_t index = IndexOf(d, key);
  ClusterLock* k = ClusterLockFor(d, index);
  const tERROR e = LockCluster(d, &k->Words, kRecordLockMs);
  if (e < 0) [[unlikely]]
    return LockFailed(obj, e);
  frame.HoldCluster(&k->Words);
  *jr = ClusterJournal(d, k);
  if (e == warnDV_LOCK_RECOVERED || k->jr.dwOp != kJournalIdle) [[unlikely]] {
    // The last holder of this cluster died (or faulted) inside its change:
    // settled here, under this cluster's lock alone, while other clusters'
    // changes go on; damage found sends the method to the whole region.
    if (!RecoverCluster(obj, *jr, static_cast<uint32_t>(k - ClusterLocksOf(d->pLocks)), index))
      return kAgainWhole;
  }
  return e;
}

// One run of a record method's body in its frame (RunRecordMethod).
template <class Body>
inline tERROR RunRecordBody(hOBJECT obj, MethodFrame& frame, const MethodTexts& t, const void* key,
                            Body& body) {
  DatabaseObject* d = Data(obj);
  MethodFrame* f = &frame;
  // By value, and into locals first: the body's stores into the view are
  // byte stores the compiler must assume alias any memory, so whatever is
  // read through a captured reference is read again after each of them.
  return frame.Guarded(t.exception, [obj, d, f, &t, key, &body]() -> tERROR {
    const hOBJECT o = obj;
    DatabaseObject* const data = d;
    const MethodTexts& texts = t;
    const tERROR lockResult = f->lockResult();
    if (texts.entry) Trace(o, kTraceDetail, "%s", texts.entry);
    if (!data->pHeader || !data->pfnGetIndex || !data->pfnCompare) {
      Trace(o, kTraceError, "%s", texts.notInit);
      return errNOT_INITIALIZED;
    }
    JournalRef jr;
    tERROR success = lockResult;
    if (f->shared()) {
      const tERROR e = EnterCluster(o, *f, key, &jr);
      if (e < 0) return e;
      if (e == warnDV_LOCK_RECOVERED) success = e;
    } else {
      if (tERROR e = EnterRegion(o, lockResult); e < 0) return e;
      const bool remap = texts.remap;
      if (remap) {
        if (tERROR e = RemapIfGrown(o, &success); e < 0) return e;
      }
      if (!ShapeHolds(data, remap)) return ShapeRefused(o, texts.method, remap);
      jr = MainJournal(data->pControl);
    }
    tERROR result;
    if constexpr (std::is_invocable_v<Body&, tERROR, JournalRef>)
      result = body(success, jr);
    else
      result = body(success);
    // A change that left by an early return is complete as it stands.
    if (jr.j->dwOp != kJournalIdle) JournalClose(*jr.j);
    return result;
  });
}

// body(tERROR success, JournalRef jr) -> tERROR runs with the lock held,
// the object attached, the view current and the header still of the
// attached shape, under the fault guard; 'success' is the lock's result or
// the re-map's, 'jr' the journal its change opens. With a key (the ID of a
// one-cluster method) the body may run holding only the key's cluster
// (jr that cluster lock's journal); it returns kAgainWhole, before any
// store, when it needs more.
template <class Body>
inline tERROR RunRecordMethod(hOBJECT obj, const MethodTexts& t, Body&& body,
                              const void* key = nullptr) {
  MethodFrame frame(obj, MethodRules{t.op, kRecordLockMs, nullptr});
  if (!frame.entered()) return frame.Finish(frame.refusal());
  DatabaseObject* d = Data(obj);
  ++d->dwBusy;
  if (key) frame.TryShared();
  tERROR result = RunRecordBody(obj, frame, t, key, body);
  // The lock was given back at the end of the body's guard.
  if (result == kAgainWhole) [[unlikely]] {
    frame.UseWhole();
    result = RunRecordBody(obj, frame, t, key, body);
  }
  if (result == kAgainUnderAttachLock) [[unlikely]] {
    frame.UseWhole();
    result = frame.TakeAttachLockFirst();
    if (result >= 0) result = RunRecordBody(obj, frame, t, key, body);
  }
  --d->dwBusy;
  return frame.Finish(result);
}

}  // namespace tavo
