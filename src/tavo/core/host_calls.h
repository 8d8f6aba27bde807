// Calls out of the module into the host: the database lock (the sync child)
// and the host's memory and message services, each made with the fault
// guard suspended.
#pragma once

#include <cassert>
#include <cstdint>

#include "tavo/core/object.h"

namespace tavo {

// This thread's id at the host's lock, cached for the inline fast path.
// Initial-exec: a plain thread-pointer-relative load, also in the module
// loaded with dlopen, where the default model calls __tls_get_addr.
extern constinit thread_local DvSyncSelf t_syncSelf __attribute__((tls_model("initial-exec")));
// The slow paths (contention, re-entry, take-over, an interposed table),
// called with the fault guard suspended.
tERROR LockSyncSlow(hOBJECT sync, uint32_t timeoutMs);
void ReleaseSyncSlow(hOBJECT sync);

// Lock/Release of the sync child; Lock's negative result means not held,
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
// the lock through obj. For debug-build asserts of "caller holds the lock".
inline bool LockHeld(hOBJECT obj) { return Data(obj)->dwLockDepth != 0; }
#define TAVO_ASSERT_LOCKED(obj) assert(::tavo::LockHeld(obj) && "caller holds the database lock")

// The database lock for a scope: released by the destructor when held.
// kTraced: a failure writes the trace every locking operation writes.
// kSkip asks for no lock at all (the scope needs none): not held.
class [[nodiscard]] ScopedLock {
 public:
  enum class Failure { kTraced, kQuiet, kSkip };
  ScopedLock(hOBJECT obj, uint32_t timeoutMs, Failure f = Failure::kTraced)
      : obj_(obj), taken_(f != Failure::kSkip) {
    if (f == Failure::kTraced) result_ = LockSyncTraced(obj, timeoutMs);
    if (f == Failure::kQuiet) result_ = LockSync(obj, timeoutMs);
  }
  ~ScopedLock() {
    if (held()) ReleaseSync(obj_);
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  bool held() const { return taken_ && result_ >= 0; }
  // Whether the lock was asked for: asked for and not held is a failure.
  bool taken() const { return taken_; }
  // The lock's result: its success value when held, the failure otherwise.
  tERROR result() const { return result_; }

 private:
  hOBJECT obj_;
  bool taken_;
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
