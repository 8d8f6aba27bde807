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

// On the body of a one-cluster method: inlined into both of its runs (the
// shared one and the whole one), so its reads of the frame's locals stay in
// registers.
#define TAVO_INLINE_BODY __attribute__((always_inline))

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
inline uint32_t ClusterLockIndex(const DatabaseObject* d, uint32_t index) {
  return index & (d->dwClusterLocks - 1);
}
inline ClusterLock* ClusterLockFor(const DatabaseObject* d, uint32_t index) {
  return ClusterLocksOf(d->pLocks) + ClusterLockIndex(d, index);
}
inline JournalRef ClusterJournal(DatabaseObject* d, uint32_t lock) {
  ClusterLock* k = ClusterLocksOf(d->pLocks) + lock;
  return {&k->jr, d->pClusterImages + size_t{lock} * d->Shape.dwClusterSize};
}

// The shared side's entry, after the reader slot (EnterShared): the key's
// cluster lock, taken (*held), once the shared side is open, and then
// nothing to recover or check, the view current and the header of the
// attached shape. 0, or warnDV_LOCK_RECOVERED when the lock's holder died
// and this call settled its change; *lockOut is the lock's number. kAgainWhole
// when the region must be held whole for any of it (traces and recoveries
// happen there); *held is then what the caller gives back.
inline tERROR EnterCluster(hOBJECT obj, DatabaseObject* d, const void* key, DvSyncWords** held,
                           uint32_t* lockOut) {
  const DatabaseHeader* h = d->pHeader;
  RegionLocks* l = d->pLocks;
  if (!h) [[unlikely]]
    return kAgainWhole;
  // The key's cluster by the header's index bits as they read now: a
  // holder of the whole region may be changing them until the shared side
  // is known open, so the shape check below confirms them (the bits it
  // passed are the object's own copy, SeenIndexBits).
  const uint32_t bits = h->dwIndexBits;
  const uint32_t index = tavo_cluster_of(Load64(key), bits & 31);
  const uint32_t lock = ClusterLockIndex(d, index);
  ClusterLock* k = ClusterLocksOf(l) + lock;
  // The compare-and-swap is also what orders the reader slot's store
  // before the look at the whole-region word (EnterShared).
  const bool took = TryLockCluster(&k->Words);
  if (took) *held = &k->Words;
  if (!SharedOpen(l)) [[unlikely]] {
    // Held for a moment only, nothing read under it: given back as taken.
    if (took) {
      *held = nullptr;
      ReleaseClusterWord(d, &k->Words);
    }
    return kAgainWhole;
  }
  const tERROR e = LockCluster(d, &k->Words, took, kRecordLockMs);
  if (e < 0) [[unlikely]]
    return LockFailed(obj, e);
  *held = &k->Words;
  *lockOut = lock;
  // One branch for the control block's words (one line): journal idle,
  // block sound, no check pending.
  const RegionControl* c = d->pControl;
  if ((c->jr.dwOp | (c->dwMagic ^ kControlMagic) | c->bCheckPending) != 0 ||
      d->dwMappedSize != h->dwDatabaseSize || !ShapeHolds(d, true) || SeenIndexBits(d) != bits)
      [[unlikely]] {
    // A change a dead holder left under this lock is settled by the whole
    // run that follows (a suspect region rolls every cluster journal).
    if (e == warnDV_LOCK_RECOVERED || k->jr.dwOp != kJournalIdle)
      __atomic_store_n(&l->dwSuspect, 1u, __ATOMIC_RELAXED);
    return kAgainWhole;
  }
  if (e == warnDV_LOCK_RECOVERED || k->jr.dwOp != kJournalIdle) [[unlikely]] {
    // The last holder of this cluster died (or faulted) inside its change:
    // settled here, under this cluster's lock alone, while other clusters'
    // changes go on; damage found sends the method to the whole region.
    if (!RecoverCluster(obj, ClusterJournal(d, lock), lock, index)) return kAgainWhole;
  }
  return e;
}

// The body's call with its result, the way back from the fault guard.
template <class Body>
__attribute__((always_inline)) inline tERROR CallBody(Body& body, tERROR success, JournalRef jr) {
  tERROR result;
  if constexpr (std::is_invocable_v<Body&, tERROR, JournalRef>)
    result = body(success, jr);
  else
    result = body(success);
  // A change that left by an early return is complete as it stands.
  if (jr.j->dwOp != kJournalIdle) JournalClose(*jr.j);
  return result;
}

// One run of a record method's body holding only its key's cluster (and
// the thread's reader slot): the one-cluster methods' first try. Returns
// kAgainWhole, with nothing changed and nothing held, when the method must
// run holding the region whole: the shared side is closed (the region
// held whole, suspect, this thread's id not cached, a nested call), the
// control block or the view needs the whole region, or the body asked for
// it. The failure of a method that ran is made its last error here.
template <class Body>
inline tERROR RunShared(hOBJECT obj, const MethodTexts& t, const void* key, Body& body) {
  DatabaseObject* const d = Data(obj);
  ClearFailure(obj);
  // What the guarded run leaves for the code after it: on a fault the
  // handler returns from the guard with these as they were stored.
  struct Run {
    hOBJECT obj;
    const MethodTexts* t;
    const void* key;
    Body* body;
    ReaderSlot* reader;
    DvSyncWords* cluster;
    tERROR result;
  } run{obj, &t, key, &body, nullptr, nullptr, kAgainWhole};
  ++d->dwBusy;
  const uint32_t fault = platform::Guarded([p = &run] {
    // Into locals first: the body's stores into the view are byte stores
    // the compiler must assume alias any memory.
    const hOBJECT o = p->obj;
    DatabaseObject* const data = Data(o);
    ReaderSlot* const r = EnterShared(data);
    if (!r) return;
    p->reader = r;
    uint32_t lock = 0;
    tERROR result = EnterCluster(o, data, p->key, &p->cluster, &lock);
    DvSyncWords* const held = p->cluster;
    if (result >= 0) {
      if (const char* entry = p->t->entry) Trace(o, kTraceDetail, "%s", entry);
      // A body that takes no journal (a lookup) changes nothing under it.
      if constexpr (std::is_invocable_v<Body&, tERROR, JournalRef>)
        result = CallBody(*p->body, result, ClusterJournal(data, lock));
      else
        result = (*p->body)(result);
    }
    p->reader = nullptr;
    p->cluster = nullptr;
    if (held) ReleaseCluster(data, held);
    ExitShared(r);
    p->result = result;
  });
  --d->dwBusy;
  tERROR result = run.result;
  if (fault) [[unlikely]] {
    // A one-cluster change a fault cut short may have left its journal
    // open: the next whole-region holder settles it.
    if (run.reader) ExitSharedFaulted(d, run.reader, run.cluster);
    Trace(obj, kTraceError, t.exception, fault);
    NoteFailure(obj, kViewLost);
    result = errFAILURE;
  }
  if (IsFailure(result) && result != kAgainWhole) [[unlikely]]
    Fail(obj, result, t.op, DatabaseName(obj));
  return result;
}

// One run of a record method's body holding the region whole.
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
    if (!data->pHeader) {
      Trace(o, kTraceError, "%s", texts.notInit);
      return errNOT_INITIALIZED;
    }
    tERROR success = lockResult;
    if (tERROR e = EnterRegion(o, lockResult); e < 0) return e;
    const bool remap = texts.remap;
    if (remap) {
      if (tERROR e = RemapIfGrown(o, &success); e < 0) return e;
    }
    if (!ShapeHolds(data, remap)) return ShapeRefused(o, texts.method, remap);
    return CallBody(body, success, MainJournal(data->pControl));
  });
}

// The method holding the region whole, with the attach lock first when
// the body must send the cluster-full message.
template <class Body>
inline tERROR RunWhole(hOBJECT obj, const MethodTexts& t, Body& body) {
  MethodFrame frame(obj, MethodRules{t.op, kRecordLockMs, nullptr});
  if (!frame.entered()) return frame.Finish(frame.refusal());
  DatabaseObject* d = Data(obj);
  ++d->dwBusy;
  tERROR result = RunRecordBody(obj, frame, t, body);
  // The lock was given back at the end of the body's guard.
  if (result == kAgainUnderAttachLock) [[unlikely]] {
    result = frame.TakeAttachLockFirst();
    if (result >= 0) result = RunRecordBody(obj, frame, t, body);
  }
  --d->dwBusy;
  return frame.Finish(result);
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
  if (key) {
    const tERROR result = RunShared(obj, t, key, body);
    if (result != kAgainWhole) [[likely]]
      return result;
    // Out of line: the one-cluster methods' common path stays short.
    return [&]() __attribute__((noinline)) { return RunWhole(obj, t, body); }();
  }
  return RunWhole(obj, t, body);
}

}  // namespace tavo
