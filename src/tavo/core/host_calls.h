// Calls out of the module into the host: the database lock (the sync child)
// and the host's memory and message services, each made with the fault
// guard suspended.
#pragma once

#include <cstdint>

#include "tavo/core/object.h"

namespace tavo {

// This thread's id at the host's lock, cached for the inline fast path.
extern constinit thread_local DvSyncSelf t_syncSelf;
// The slow paths (contention, re-entry, take-over, an interposed table),
// called with the fault guard suspended.
tERROR LockSyncSlow(hOBJECT sync, uint32_t timeoutMs);
void ReleaseSyncSlow(hOBJECT sync);

// Lock/Release of the sync child; Lock's negative result means not held,
// warnDV_LOCK_RECOVERED that it is held and its last holder died with it.
// Uncontended, both stay inline: no call, no guard suspension.
inline tERROR LockSync(hOBJECT obj, uint32_t timeoutMs) {
  hOBJECT sync = Data(obj)->hSync;
  if (!sync || !sync->methods) return errNOT_INITIALIZED;
  if (dv_sync_lock_fast(sync, &t_syncSelf)) return 0;
  return LockSyncSlow(sync, timeoutMs);
}
inline void ReleaseSync(hOBJECT obj) {
  hOBJECT sync = Data(obj)->hSync;
  if (!sync || !sync->methods) return;
  if (!dv_sync_release_fast(sync, &t_syncSelf)) ReleaseSyncSlow(sync);
}

constexpr uint32_t kLongLockMs = 30000;  // InitNew, Load, Save and the close
constexpr uint32_t kRecordLockMs = 500;  // the record methods

// LockSync with the failure trace every locking operation writes.
tERROR LockSyncTraced(hOBJECT obj, uint32_t timeoutMs);
// For calls that detach the object, made with the lock held: true when a
// method of the same object runs below this call on this thread (a
// cluster-full receiver), after the refusal was traced and the lock
// released. The caller then returns errFAILURE.
bool RefuseWhileBusy(hOBJECT obj, const char* op);

// Host services, called with the fault guard suspended.
tERROR HostAlloc(hOBJECT obj, void** out, uint32_t size);
void HostFree(hOBJECT obj, void* p);
tERROR HostSendMessage(hOBJECT obj, uint32_t msgClass, uint32_t msgId, void* buffer,
                       uint32_t* size);

}  // namespace tavo
