// InitNew: attach to a live region of the same shape, or create one.
#include "tavo/storage/init_new.h"


#include "platform/platform.h"
#include "tavo/core/frame.h"
#include "tavo/storage/control.h"
#include "tavo/storage/crash_point.h"
#include "tavo/storage/mapped_file.h"

namespace tavo {

tERROR InitNew(hOBJECT obj, uint32_t dwDatabaseId, uint32_t dwRecordIDSize,
               uint32_t dwRecordDataSize, uint32_t dwRequestedSize) {
  DatabaseObject* d = Data(obj);
  Trace(obj, kTraceProgress, "tavo\tInitNew: size=%d", dwRequestedSize);
  bool busy = false;   // counted among the object's running methods
  bool built = false;  // the object holds a region it built and has not published
  BuilderWait wait;
  int lostPublishes = 0;  // publishes another's live region took first
  // Under the lock, on the region the object is attached to now.
  auto shapeChecked = [&]() -> tERROR {
    tERROR result = errFAILURE;
    if (uint32_t fault = platform::Guarded([&] {
          const DatabaseHeader* h = d->pHeader;
          if (h->dwDatabaseId != dwDatabaseId || h->dwRecordIDSize != dwRecordIDSize ||
              h->dwRecordDataSize != dwRecordDataSize) {
            CloseMappedFile(obj);
            Trace(obj, kTraceError, "tavo\tCreate mapped errOBJECT_ALREADY_EXISTS");
            result = errOBJECT_ALREADY_EXISTS;
            return;
          }
          result = 0;
        })) {
      Trace(obj, kTraceError, "tavo\tInitNew: exception handled 0x%08X", fault);
      NoteFailure(obj, kViewLost);
      return errFAILURE;
    }
    return result;
  };
  // The lock is held to attach and to publish; a new region is built,
  // its pages taken and its clusters emptied, where nobody else sees it.
  auto steps = [&]() -> tERROR {
    for (;;) {
      {
        ScopedLock lock(obj, kLongLockMs);
        if (!lock.held()) return lock.result();
        if (!busy) {
          if (RefuseWhileBusy(obj, "InitNew")) return errFAILURE;
          ++d->dwBusy;
          busy = true;
        }
        // Attaching and creating guard what they touch of the view themselves.
        tERROR e = OpenMappedFile(obj);
        if (e >= 0) return shapeChecked();
        ClearFailure(obj);  // none live: create one
        Trace(obj, kTraceError, "tavo\tOpen mapped (existing) file failed %terr", e);
      }
      DatabaseHeader templ;
      DeriveHeader(&templ, platform::os().PageSize(), dwRequestedSize, dwDatabaseId,
                   dwRecordIDSize, dwRecordDataSize);
      // Sizes that wrap 32 bits would make a record smaller than its own
      // fields: refused like a record that does not fit.
      if (const char* bad = CheckHeader(&templ, ~uint64_t{0})) {
        NoteFailure(obj, bad);
        Trace(obj, kTraceError, "tavo\tInitNew: shape refused: %s", bad);
        return errFAILURE;
      }
      if (templ.RecordsPerCluster == 0) {
        NoteFailure(obj, "a record does not fit a cluster");
        Trace(obj, kTraceError,
              "tavo\tInitNew: a record of %d bytes does not fit a cluster of %d bytes",
              templ.dwRecordSize, templ.dwClusterSize);
        return errFAILURE;
      }
      tERROR e = errFAILURE;
      const BuilderWait::Step step = wait.Build(obj, &templ, "InitNew", &e);
      if (step == BuilderWait::Step::kJoin) continue;
      if (step == BuilderWait::Step::kGaveUp) return errDV_TIMEOUT;
      if (e < 0) {
        Trace(obj, kTraceError, "tavo\tCreate mapped file failed %terr", e);
        return e;
      }
      built = true;
      TAVO_CRASH_POINT("initnew.created");
      ScopedLock lock(obj, kLongLockMs);
      if (!lock.held()) return lock.result();
      // A new region's clusters are empty and counted: it may be joined now.
      bool taken = false;
      if (tERROR p = PublishMappedFile(obj, &taken); p < 0) return p;
      TAVO_CRASH_POINT("initnew.done");
      built = false;
      if (!taken) return shapeChecked();
      // A region of the name went live first: it is joined as any attach
      // joins a live region (never created here: a live name only ever
      // holds a region built whole). Gone again before the join, or
      // refused, the steps run once more, a few times at most.
      CloseMappedFile(obj);
      if (OpenMappedFile(obj) >= 0) return shapeChecked();
      if (++lostPublishes >= kLostPublishes) {
        Trace(obj, kTraceError, "tavo\tInitNew: the live region of %s could not be joined",
              d->szMappingName);
        return errFAILURE;
      }
    }
  };
  const tERROR result = steps();
  if (built) CloseMappedFile(obj);
  if (busy) {
    ScopedLock lock(obj, kLongLockMs, ScopedLock::Failure::kQuiet);
    if (d->dwBusy) --d->dwBusy;
  }
  if (IsFailure(result)) Fail(obj, result, "initialize", DatabaseName(obj));
  return result;
}

}  // namespace tavo
