// The calls into the host that must not run under the module's fault
// guard: the lock, memory and messages.
#include "tavo/core/host_calls.h"

#include <sched.h>
#include <time.h>

#include "platform/fault_guard.h"
#include "platform/platform.h"
#include "tavo/core/fail.h"
#include "tavo/core/guards.h"
#include "tavo/core/trace.h"

namespace tavo {

// Holds the slower half of the module's locking, with the host's memory and message services
// beside it. The header's inline paths come here when a lock is contended, a reader slot is first
// used, a whole-region taker must wait for readers, or a detach gives back its holds. Attach lock
// calls and host services run with the fault guard suspended, while work on the region's own words
// stays guarded, since a region cut short faults on them. The cached thread id below is what the
// lock paths compare with or store in owner words.
constinit thread_local DvSyncSelf t_syncSelf __attribute__((tls_model("initial-exec"))){};

// The host runs outside the module's fault guard.
tERROR LockSyncSlow(hOBJECT sync, uint32_t timeoutMs) {
  GuardsSuspended suspended;
  return dv_sync_lock_slow(sync, timeoutMs, &t_syncSelf);
}

tERROR LockFailed(hOBJECT obj, tERROR e) {
  Trace(obj, kTraceError, "tavo\tSyncronisation failed with %terr", e);
  NoteFailure(obj, e == errDV_TIMEOUT ? "the database stayed locked by another holder"
                                      : "the database lock failed");
  return e;
}

bool RefuseWhileBusy(hOBJECT obj, const char* op) {
  if (!Data(obj)->dwBusy) return false;
  Trace(obj, kTraceError, "tavo\t%s: refused while a method of the object is running", op);
  NoteFailure(obj, "refused while a method of the object is running");
  return true;
}

void ReleaseSyncSlow(hOBJECT sync) {
  GuardsSuspended suspended;
  dv_sync_release_slow(sync, &t_syncSelf);
}

tERROR LockWordsSlow(hOBJECT sync, DvSyncWords* w, uint32_t timeoutMs) {
  const auto* v = static_cast<const DvSyncView*>(sync->data);
  return v->LockWords(sync, w, timeoutMs, &t_syncSelf);
}

void ReleaseWordsSlow(hOBJECT sync, DvSyncWords* w) {
  const auto* v = static_cast<const DvSyncView*>(sync->data);
  v->ReleaseWords(sync, w, &t_syncSelf);
}

// Slot 130 is bit 2 of word 2. The plain load first spares a locked write to a word that readers
// share once the bit is set; bits are not cleared here, so DrainReaders may visit slots that are
// empty.
void RegisterReader(RegionLocks* l, uint32_t slot) {
  uint64_t* word = &l->qwRegistered[slot / 64];
  const uint64_t bit = uint64_t{1} << (slot % 64);
  if (!(__atomic_load_n(word, __ATOMIC_RELAXED) & bit)) __atomic_fetch_or(word, bit, __ATOMIC_SEQ_CST);
}

namespace {

int64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

void ExitSharedFaulted(DatabaseObject* d, ReaderSlot* r, DvSyncWords* cluster) {
  (void)platform::Guarded([d, r, cluster] {
    // Marked before the slot is cleared: ExitShared's release store pairs with the acquire load in
    // DrainReaders, so a taker that sees the slot empty also sees the mark.
    if (d->pLocks) __atomic_store_n(&d->pLocks->dwSuspect, 1u, __ATOMIC_RELAXED);
    if (cluster) ReleaseCluster(d, cluster);
    ExitShared(r);
  });
}

tERROR DrainReaders(hOBJECT sync, RegionLocks* l, uint32_t timeoutMs) {
  // Pairs with the reader's store-then-look (EnterShared).
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  const uint32_t self = SelfId(sync);
  int64_t deadline = 0;
  for (uint32_t w = 0; w < kReaderSlots / 64; ++w) {
    uint64_t bits = __atomic_load_n(&l->qwRegistered[w], __ATOMIC_RELAXED);
    while (bits) {
      const uint32_t slot = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      // Drops the lowest set bit, the one just turned into a slot: 1010 becomes 1000.
      bits &= bits - 1;
      ReaderSlot* r = &l->Readers[slot];
      for (uint32_t spins = 0;; ++spins) {
        uint32_t id = __atomic_load_n(&r->dwId, __ATOMIC_ACQUIRE);
        // The thread's own slot is skipped, as waiting for it here could end only in the time-out.
        if (id == 0 || id == self) break;
        if (spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
          continue;
        }
        // A reader that stays: perhaps dead, perhaps only descheduled.
        if (!HolderLive(sync, id)) {
          // Cleared only if the slot still names the dead thread; after a failed exchange the loop
          // reads the slot again.
          if (__atomic_compare_exchange_n(&r->dwId, &id, 0u, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED))
            __atomic_store_n(&l->dwSuspect, 1u, __ATOMIC_RELAXED);
          continue;
        }
        const int64_t now = MonotonicNs();
        // The clock starts at the first live reader that outlasts the spinning, and the one
        // deadline covers all slots together: with 500 ms, two slow readers share those 500 ms.
        if (deadline == 0) deadline = now + int64_t{timeoutMs} * 1000000;
        if (now >= deadline) return errDV_TIMEOUT;
        sched_yield();
        spins = 0;
      }
    }
  }
  return 0;
}

tERROR LockRegionGuarded(hOBJECT obj, uint32_t timeoutMs, DvSyncWords** took, uint32_t* gen,
                         uint32_t* fault) {
  tERROR e = errFAILURE;
  const uint32_t code = platform::Guarded([&] { e = LockRegion(obj, timeoutMs, took, gen); });
  if (fault) *fault = code;
  return code ? errFAILURE : e;
}

void RegionHold::Refused(uint32_t fault) {
  // A fault without an exception text falls through to the plain lock failure, result_ being
  // errFAILURE then.
  if (fault && exception_) {
    Trace(obj_, kTraceError, exception_, fault);
    NoteFailure(obj_, kViewLost);
  } else {
    LockFailed(obj_, result_);
  }
}

void UnmapRetiredView(hOBJECT obj, uint8_t* view, uint32_t size) {
  if (platform::OsResult r = platform::os().UnmapView(view, size); !r.ok())
    Trace(obj, kTraceError, "tavo\tExpandMappedFile: UnmapViewOfFile failed with error=0x%08X",
          r.code());
}

void ReleaseRegionGuarded(hOBJECT obj, DvSyncWords* took, uint32_t gen) {
  (void)platform::Guarded([&] { ReleaseRegion(obj, took, gen); });
}

void GiveBackRegion(DatabaseObject* d) {
  if (DvSyncWords* w = RegionWordsFor(d); w && d->dwRegionDepth) {
    (void)platform::Guarded([&] {
      while (d->dwRegionDepth) {
        // Counted down before the words are touched, so the loop still ends when several scopes
        // hold the region. The sequence word closes once, at the outermost hold, where depth is 0.
        --d->dwRegionDepth;
        if (d->bSharedReads && w->depth == 0) SeqClose(&d->pLocks->dwShapeSeq);
        if (!dv_sync_words_release_fast(d->hSync, w, &t_syncSelf)) ReleaseWordsSlow(d->hSync, w);
      }
    });
  }
  d->bSharedReads = 0;
  d->dwRegionDepth = 0;
  d->pRegionWords = nullptr;
  d->pLocks = nullptr;
  d->pClusterImages = nullptr;
  d->dwClusterLocks = 0;
  d->dwReaderSeen = 0;
  // Scopes still open carry the old count, so their ReleaseRegion returns before it reads the
  // cleared fields.
  ++d->dwDetachGen;
}

bool ThreadHoldsAttachLock(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  if (d->dwLockDepth) return true;
  const hOBJECT sync = d->hSync;
  if (!sync) return false;
  const auto* v = static_cast<const DvSyncView*>(sync->data);
  if (!dv_sync_self_valid(v, sync, &t_syncSelf)) return false;
  // Covers a hold taken through another object. A relaxed load is enough: the word can equal this
  // thread's id only if this thread took the lock.
  return __atomic_load_n(&v->words->owner, __ATOMIC_RELAXED) == t_syncSelf.id;
}

tERROR HostAlloc(hOBJECT obj, void** out, uint32_t size) {
  GuardsSuspended suspended;
  return obj->sys->AllocMemory(obj, out, size);
}

void HostFree(hOBJECT obj, void* p) {
  GuardsSuspended suspended;
  obj->sys->FreeMemory(obj, p);
}

tERROR HostSendMessage(hOBJECT obj, uint32_t msgClass, uint32_t msgId, void* buffer,
                       uint32_t* size) {
  GuardsSuspended suspended;
  return obj->sys->SendObjectMessage(obj, msgClass, msgId, nullptr, buffer, size);
}

}  // namespace tavo
