// ObjectInit, ObjectInitDone and ObjectClose.
#include "tavo/module/lifecycle.h"

#include "format/names.h"
#include "tavo/core/fail.h"
#include "tavo/core/host_calls.h"
#include "tavo/core/trace.h"
#include "tavo/persistence/save.h"
#include "tavo/storage/mapped_file.h"
#include "tavo/storage/security.h"

namespace tavo {

tERROR ObjectInit(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  platform::Family family = platform::Family::kCurrent;
  if (platform::OsResult r = platform::os().GetFamily(&family); !r.ok()) {
    Trace(obj, kTraceError, "tavo\tObjectInit: Cannot get version ifo. Win32Error=0x%08X",
          r.code());
    return errINIT_FAILED;
  }
  if (family == platform::Family::kUnclearedPages) {
    d->bClearNewPages = 1;
  } else {
    d->pSecurity = CreateSecurityBlock(0, kAccessAll);
  }
  d->dwMaxSize = 0x100000;
  d->dwMaxAgeDays = 180;
  return 0;
}

tERROR ObjectInitDone(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  const DvSystemMethods* sys = obj->sys;
  tERROR e = sys->CreateChildObject(obj, &d->hSync, DV_IID_SYNC, 0, 0);
  if (e >= 0)
    e = sys->SetStringProperty(d->hSync, 0, DV_PROP_OBJECT_NAME, format::kAttachLockName,
                               sizeof format::kAttachLockName,
                               static_cast<int32_t>(0xFFFFFFF4u));
  if (e >= 0) e = sys->FinishChildObject(d->hSync);
  if (e < 0) {
    Trace(obj, kTraceError, "tavo\tObjectInitDone: Cannot init sync object. Error=0x%08X",
          static_cast<uint32_t>(e));
    return errINIT_FAILED;
  }
  return 0;
}

tERROR ObjectClose(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  // The test of dwClients is made under the lock, and an object that does
  // not save detaches in the same hold: another last object closing at the
  // same time then finds this one either gone or counted among those
  // leaving with a save, and saves too. A saving object writes with no
  // lock held and detaches under the lock afterwards. Only the lock's
  // holder changes dwClients; a closed object never keeps its view, so the
  // detach happens even without the lock. An object attached to nothing
  // changes nothing shared and waits for no lock.
  const bool attached = d->pMappingView || d->hMapping;
  bool saving = false;
  {
    ScopedLock lock(obj, kLongLockMs,
                    attached ? ScopedLock::Failure::kQuiet : ScopedLock::Failure::kSkip);
    const bool held = lock.held();
    // A cluster-full receiver closing the object whose method is running
    // (on this thread, under this lock) would pull the region out from
    // under that method; so would a close while a save of the object
    // runs on another thread.
    if ((held || !attached) && RefuseWhileBusy(obj, "ObjectClose")) {
      Fail(obj, errFAILURE, "close", DatabaseName(obj));
      return errFAILURE;
    }
    if (lock.taken() && !held)
      Trace(obj, kTraceError, "tavo\tObjectClose: Syncronisation failed with %terr", lock.result());
    else if (held) {
      // dwClients and the leaving savers are the region lock's.
      RegionHold region(obj, kLongLockMs, RegionHold::Failure::kQuiet);
      saving = region.held() && SaveOnCloseWanted(obj);
    }
    if (!saving) CloseMappedFile(obj);
  }
  if (saving) {
    Save(obj, d->szFileName);
    ScopedLock lock(obj, kLongLockMs, ScopedLock::Failure::kQuiet);
    if (lock.held()) {
      RegionHold region(obj, kLongLockMs, RegionHold::Failure::kQuiet);
      if (region.held()) SaveOnCloseDone(obj);
    }
    CloseMappedFile(obj);
  }
  FreeSecurityBlock(d->pSecurity);
  d->pSecurity = nullptr;
  return 0;
}

}  // namespace tavo
