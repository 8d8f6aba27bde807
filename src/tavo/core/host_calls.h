// Calls out of the module into the host: the attach lock (the sync child),
// the region lock on words in the region's control block, and the host's
// memory and message services, each made with the fault guard suspended.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>

#include "tavo/core/object.h"
#include "tavo/core/region_locks.h"

namespace tavo {

// This thread's id at the host's lock, cached for the inline fast path.
// Initial-exec: a plain thread-pointer-relative load, also in the module
// loaded with dlopen, where the default model calls __tls_get_addr.
extern constinit thread_local DvSyncSelf t_syncSelf __attribute__((tls_model("initial-exec")));
// The slow paths (contention, re-entry, take-over, an interposed table),
// called with the fault guard suspended.
tERROR LockSyncSlow(hOBJECT sync, uint32_t timeoutMs);
void ReleaseSyncSlow(hOBJECT sync);

// Lock/Release of the sync child (the attach lock); Lock's negative result means not held,
// warnDV_LOCK_RECOVERED that it is held and its last holder died with it.
// Uncontended, both stay inline: no call, no guard suspension.
// Every successful Lock is paired with one Release: use ScopedLock.
inline tERROR LockSync(hOBJECT obj, uint32_t timeoutMs) {
  DatabaseObject* d = Data(obj);
  hOBJECT sync = d->hSync;
  if (!sync || !sync->methods) return errNOT_INITIALIZED;
  tERROR e = dv_sync_lock_fast(sync, &t_syncSelf) ? 0 : LockSyncSlow(sync, timeoutMs);
  if (e >= 0) ++d->dwLockDepth;  // written by the lock's holder only
  return e;
}
inline void ReleaseSync(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  hOBJECT sync = d->hSync;
  if (!sync || !sync->methods) return;
  if (d->dwLockDepth) --d->dwLockDepth;
  if (!dv_sync_release_fast(sync, &t_syncSelf)) ReleaseSyncSlow(sync);
}

constexpr uint32_t kLongLockMs = 30000;  // InitNew, Load, Save and the close
constexpr uint32_t kRecordLockMs = 500;  // the record methods

// The failure trace and last error of a lock not obtained; returns e.
tERROR LockFailed(hOBJECT obj, tERROR e);
// LockSync with the failure trace every locking operation writes.
inline tERROR LockSyncTraced(hOBJECT obj, uint32_t timeoutMs) {
  const tERROR e = LockSync(obj, timeoutMs);
  if (e < 0) [[unlikely]]
    return LockFailed(obj, e);
  return e;
}

// Whether this thread may touch the region of obj: some scope on it holds
// the region lock through obj, or the attach lock. For debug-build asserts
// of "caller holds the lock".
inline bool LockHeld(hOBJECT obj) {
  return Data(obj)->dwLockDepth != 0 || Data(obj)->dwRegionDepth != 0;
}
#define TAVO_ASSERT_LOCKED(obj) assert(::tavo::LockHeld(obj) && "caller holds the database lock")

// The attach lock for a scope: released by the destructor when held.
// kTraced: a failure writes the trace every locking operation writes.
// kSkip asks for no lock at all (the scope needs none): not held.
class [[nodiscard]] ScopedLock {
 public:
  enum class Failure { kTraced, kQuiet, kSkip };
  ScopedLock(hOBJECT obj, uint32_t timeoutMs, Failure f = Failure::kTraced) : obj_(obj) {
    Take(timeoutMs, f);
  }
  ~ScopedLock() { Release(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  // Takes the lock (a scope that holds it or skipped it only).
  tERROR Take(uint32_t timeoutMs, Failure f = Failure::kTraced) {
    Release();
    taken_ = f != Failure::kSkip;
    result_ = 0;
    if (f == Failure::kTraced) result_ = LockSyncTraced(obj_, timeoutMs);
    if (f == Failure::kQuiet) result_ = LockSync(obj_, timeoutMs);
    return result_;
  }
  void Release() {
    if (held()) ReleaseSync(obj_);
    taken_ = false;
  }
  bool held() const { return taken_ && result_ >= 0; }
  // Whether the lock was asked for: asked for and not held is a failure.
  bool taken() const { return taken_; }
  // The lock's result: its success value when held, the failure otherwise.
  tERROR result() const { return result_; }

 private:
  hOBJECT obj_;
  bool taken_ = false;
  tERROR result_ = 0;
};

// ---- The region lock (docs/ARCHITECTURE.md, "Locks") ----
// The slow paths of the words in a region's control block. They run under
// the caller's fault guard, not suspended: a fault there is an access to
// the region's own words (a region cut short), the module's to catch.
tERROR LockWordsSlow(hOBJECT sync, DvSyncWords* w, uint32_t timeoutMs);
void ReleaseWordsSlow(hOBJECT sync, DvSyncWords* w);

// The object's region lock, when its region has one. An interposed sync
// child changes nothing here: the words are served by the host's view,
// which the interposer leaves in place.
inline DvSyncWords* RegionWordsFor(const DatabaseObject* d) {
  return d->hSync ? d->pRegionWords : nullptr;
}

// The region words' inline paths: this thread's cached id at the host's
// lock block, valid for the view and the fork it was made under.
inline bool SelfCached(const DvSyncView* v) {
  return t_syncSelf.view == v && t_syncSelf.epoch == __atomic_load_n(v->epoch, __ATOMIC_RELAXED);
}
inline bool WordsLockFast(const DvSyncView* v, DvSyncWords* w) {
  uint32_t expected = 0;
  return SelfCached(v) && __atomic_compare_exchange_n(&w->owner, &expected, t_syncSelf.id, false,
                                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
// A hold taken once, no waiter named: one exchange, a wake only for a
// sleeper (as dv_sync_words_release_fast).
inline bool WordsReleaseFast(const DvSyncView* v, DvSyncWords* w) {
  if (!SelfCached(v) || w->depth != 0 || __atomic_load_n(&w->next, __ATOMIC_RELAXED) != 0)
    return false;
  __atomic_exchange_n(&w->owner, 0u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&w->sleepers, __ATOMIC_SEQ_CST) != 0) v->WakeWords(w);
  return true;
}

// After a fresh take of the whole region's word: waits until no other
// live thread holds a reader slot of the region (readers that come now see
// the word held and stay out). A reader found dead has its slot cleared
// and the region marked suspect. Negative (errDV_TIMEOUT) when a live
// reader stays past the time-out; the caller then gives the word back.
tERROR DrainReaders(hOBJECT sync, RegionLocks* l, uint32_t timeoutMs);

// The whole region of obj, exclusively: its region lock, or the attach lock
// for an object without one (detached, or a block of its own). Negative:
// not held; 0 or warnDV_LOCK_RECOVERED: held, *took says what (null: the
// attach lock) and *gen the detach count it was taken under.
inline tERROR LockRegion(hOBJECT obj, uint32_t timeoutMs, DvSyncWords** took, uint32_t* gen) {
  DatabaseObject* d = Data(obj);
  hOBJECT sync = d->hSync;
  for (;;) {
    DvSyncWords* w = RegionWordsFor(d);
    if (!w) {
      *took = nullptr;
      return LockSync(obj, timeoutMs);
    }
    const auto* v = static_cast<const DvSyncView*>(sync->data);
    const tERROR e = WordsLockFast(v, w) ? 0 : LockWordsSlow(sync, w, timeoutMs);
    if (e < 0) return e;
    // A call of this object on another thread may have detached it while
    // this one waited: then the words are not this object's any more.
    if (d->pRegionWords == w) [[likely]] {
      // The first hold of this thread waits for the one-cluster methods
      // running: the shape they rely on may change from here on.
      if (RegionLocks* l = d->pLocks; l && w->depth == 0) {
        if (const tERROR de = DrainReaders(sync, l, timeoutMs); de < 0) [[unlikely]] {
          if (!WordsReleaseFast(v, w)) ReleaseWordsSlow(sync, w);
          return de;
        }
        // Lookups without the lock see the shape change from here on.
        if (d->bSharedReads) [[unlikely]]
          SeqOpen(&l->dwShapeSeq);
      }
      ++d->dwRegionDepth;
      *took = w;
      *gen = d->dwDetachGen;
      return e;
    }
    if (!WordsReleaseFast(v, w)) ReleaseWordsSlow(sync, w);
  }
}
// Under a fault guard, as LockRegion. The hold is forgotten before the
// words are touched, so a fault on them never leaves it counted.
void UnmapRetiredView(hOBJECT obj, uint8_t* view, uint32_t size);
inline void ReleaseRegion(hOBJECT obj, DvSyncWords* took, uint32_t gen) {
  DatabaseObject* d = Data(obj);
  if (!took) return ReleaseSync(obj);
  if (d->dwDetachGen != gen) return;  // given back by the detach
  if (d->dwRegionDepth) --d->dwRegionDepth;
  if (d->bSharedReads && took->depth == 0) [[unlikely]]
    SeqClose(&d->pLocks->dwShapeSeq);
  // A view a re-map replaced goes once no hold of this object is left: it
  // is taken while the region is held, unmapped after.
  uint8_t* retired = nullptr;
  uint32_t retiredSize = 0;
  if (d->pRetiredView && d->dwRegionDepth == 0) [[unlikely]] {
    retired = d->pRetiredView;
    retiredSize = d->dwRetiredSize;
    d->pRetiredView = nullptr;
  }
  const auto* v = static_cast<const DvSyncView*>(d->hSync->data);
  if (!WordsReleaseFast(v, took)) ReleaseWordsSlow(d->hSync, took);
  if (retired) [[unlikely]]
    UnmapRetiredView(obj, retired, retiredSize);
}

// ---- The shared side: a one-cluster method's reader slot ----
// This thread's reader slot in the region of d, stored with this thread's
// id: the region's shape holds still until ExitShared once SharedOpen
// said so after the caller's next locked instruction. Null when the
// method must take the whole region instead: the region has no lock area,
// this thread's id is not cached yet, or it holds the region already (or
// its slot: a nested call). Under the caller's fault guard.
//
// The slot is a plain store, not an exchange: the order a whole-region
// taker relies on (this slot stored before this thread looks at R(x)'s
// word, so that either the taker sees the slot or this thread sees the
// word held) comes from the cluster lock's compare-and-swap between the
// two (EnterCluster), a locked instruction and so a full barrier on x86;
// elsewhere SharedOpen adds a fence. One locked instruction less per call.
void RegisterReader(RegionLocks* l, uint32_t slot);
inline ReaderSlot* EnterShared(DatabaseObject* d) {
  RegionLocks* l = d->pLocks;
  if (!l || !d->hSync || (d->dwRegionDepth | d->dwLockDepth)) return nullptr;
  const auto* v = static_cast<const DvSyncView*>(d->hSync->data);
  if (!SelfCached(v)) return nullptr;
  const uint32_t id = t_syncSelf.id;
  const uint32_t slot = DV_SYNC_SLOT_OF(id);
  ReaderSlot* r = &l->Readers[slot];
  // Nonzero: this thread's own (nested) or a dead predecessor's, which the
  // whole-region taker settles.
  if (__atomic_load_n(&r->dwId, __ATOMIC_RELAXED) != 0) [[unlikely]]
    return nullptr;
  if (d->dwReaderSeen != slot + 1) [[unlikely]] {
    RegisterReader(l, slot);
    d->dwReaderSeen = slot + 1;
  }
  __atomic_store_n(&r->dwId, id, __ATOMIC_RELAXED);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return r;
}
// After EnterShared and a locked read-modify-write: true when the shared
// side is open (nobody holds the region whole, it is not suspect); false:
// the caller gives back what it took and clears the slot.
inline bool SharedOpen(const RegionLocks* l) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
#if !defined(__x86_64__) && !defined(__i386__)
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
  return (__atomic_load_n(&l->Whole.owner, __ATOMIC_SEQ_CST) |
          __atomic_load_n(&l->dwSuspect, __ATOMIC_RELAXED)) == 0;
}
inline void ExitShared(ReaderSlot* r) { __atomic_store_n(&r->dwId, 0u, __ATOMIC_RELEASE); }
// After a fault inside a one-cluster method: the region marked suspect
// (the change may have been left open; the next whole-region holder
// settles it), then its cluster lock (when taken) and the reader slot
// given back, under a guard of their own (the words may be what faulted).
void ExitSharedFaulted(DatabaseObject* d, ReaderSlot* r, DvSyncWords* cluster);

// A cluster lock word's uncontended take: one compare-and-swap (a locked
// instruction whether it succeeds or not: SharedOpen relies on it).
inline bool TryLockCluster(DvSyncWords* w) {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(&w->owner, &expected, t_syncSelf.id, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}
// The rest of a cluster lock's take, after TryLockCluster said 'took':
// the wait when it did not (the thread's id is cached: EnterShared saw
// it). 0, warnDV_LOCK_RECOVERED (its holder died: its change may be half
// made) or negative (not held). In a region with shared reads the
// holder's sequence word is odd from here to the release (ClusterSeqOf).
inline tERROR LockCluster(DatabaseObject* d, DvSyncWords* w, bool took, uint32_t timeoutMs) {
  if (took) [[likely]] {
    if (d->bSharedReads) [[unlikely]]
      SeqOpen(ClusterSeqOf(w));  // a fresh take: depth 0
    return 0;
  }
  const tERROR e = LockWordsSlow(d->hSync, w, timeoutMs);
  if (d->bSharedReads && e >= 0 && w->depth == 0) SeqOpen(ClusterSeqOf(w));
  return e;
}
// A fresh hold given back, no waiter named: one exchange, a wake only for
// a sleeper.
inline void ReleaseClusterFast(DatabaseObject* d, DvSyncWords* w) {
  __atomic_exchange_n(&w->owner, 0u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&w->sleepers, __ATOMIC_SEQ_CST) != 0)
    static_cast<const DvSyncView*>(d->hSync->data)->WakeWords(w);
}
// A cluster lock word given back that TryLockCluster took for a moment
// (no sequence word was opened for it).
inline void ReleaseClusterWord(DatabaseObject* d, DvSyncWords* w) {
  if (w->depth == 0 && __atomic_load_n(&w->next, __ATOMIC_RELAXED) == 0) [[likely]]
    return ReleaseClusterFast(d, w);
  ReleaseWordsSlow(d->hSync, w);
}
// The release of a cluster lock LockCluster took.
inline void ReleaseCluster(DatabaseObject* d, DvSyncWords* w) {
  if (w->depth == 0 && __atomic_load_n(&w->next, __ATOMIC_RELAXED) == 0) [[likely]] {
    if (d->bSharedReads) [[unlikely]]
      SeqClose(ClusterSeqOf(w));
    return ReleaseClusterFast(d, w);
  }
  if (d->bSharedReads && w->depth == 0) SeqClose(ClusterSeqOf(w));
  ReleaseWordsSlow(d->hSync, w);
}
// Whether the thread an id names still lives (a cluster lock's holder).
inline bool HolderLive(hOBJECT sync, uint32_t id) {
  const auto* v = static_cast<const DvSyncView*>(sync->data);
  return v->HolderLive(sync, id) != 0;
}
// This thread's id at the lock block, 0 when not cached.
inline uint32_t SelfId(hOBJECT sync) {
  const auto* v = static_cast<const DvSyncView*>(sync->data);
  return SelfCached(v) ? t_syncSelf.id : 0;
}

// The same, each under a guard of its own, for code outside any guard; a
// fault on the words gives errFAILURE (the hold is then not taken), or
// ends the release (the hold is then forgotten).
tERROR LockRegionGuarded(hOBJECT obj, uint32_t timeoutMs, DvSyncWords** took, uint32_t* gen,
                         uint32_t* fault = nullptr);
void ReleaseRegionGuarded(hOBJECT obj, DvSyncWords* took, uint32_t gen);

// The detach: every hold this object's scopes have of its region lock goes
// back before the block is unmapped; their destructors then do nothing.
void GiveBackRegion(DatabaseObject* d);

// Whether this thread holds the attach lock "TAVOv2" (through any object).
bool ThreadHoldsAttachLock(hOBJECT obj);

// The whole region for a scope outside any fault guard, released by the
// destructor when held. What changes the region's shape or walks it
// holds this (or runs in a MethodFrame of the region).
class [[nodiscard]] RegionHold {
 public:
  using Failure = ScopedLock::Failure;
  // 'exception': the trace of a fault on the lock's words (a region cut
  // short), with the fault code; without it such a fault is traced as a
  // lock that failed.
  RegionHold(hOBJECT obj, uint32_t timeoutMs, Failure f = Failure::kTraced,
             const char* exception = nullptr)
      : obj_(obj), exception_(exception) {
    Take(timeoutMs, f);
  }
  ~RegionHold() { Release(); }
  RegionHold(const RegionHold&) = delete;
  RegionHold& operator=(const RegionHold&) = delete;

  tERROR Take(uint32_t timeoutMs, Failure f = Failure::kTraced) {
    Release();
    taken_ = f != Failure::kSkip;
    result_ = 0;
    if (!taken_) return 0;
    uint32_t fault = 0;
    result_ = LockRegionGuarded(obj_, timeoutMs, &words_, &gen_, &fault);
    if (result_ < 0 && f == Failure::kTraced) [[unlikely]]
      Refused(fault);
    return result_;
  }
  void Release() {
    if (held()) ReleaseRegionGuarded(obj_, words_, gen_);
    taken_ = false;
  }
  bool held() const { return taken_ && result_ >= 0; }
  bool taken() const { return taken_; }
  tERROR result() const { return result_; }

 private:
  void Refused(uint32_t fault);

  hOBJECT obj_;
  const char* exception_;
  DvSyncWords* words_ = nullptr;
  uint32_t gen_ = 0;
  bool taken_ = false;
  tERROR result_ = 0;
};

// For calls that detach the object, made with the lock held: true when a
// method of the same object runs below this call on this thread (a
// cluster-full receiver), after the refusal was traced. The caller then
// returns errFAILURE.
bool RefuseWhileBusy(hOBJECT obj, const char* op);

// Host services, called with the fault guard suspended.
tERROR HostAlloc(hOBJECT obj, void** out, uint32_t size);
void HostFree(hOBJECT obj, void* p);
tERROR HostSendMessage(hOBJECT obj, uint32_t msgClass, uint32_t msgId, void* buffer,
                       uint32_t* size);

}  // namespace tavo
