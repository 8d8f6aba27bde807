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
  static constexpr MethodRules kRules{"initialize", kLongLockMs, "InitNew"};
  DatabaseObject* d = Data(obj);
  Trace(obj, kTraceProgress, "tavo\tInitNew: size=%d", dwRequestedSize);
  MethodFrame frame(obj, kRules);
  if (!frame.entered()) return frame.Finish(frame.refusal());
  // Attaching and creating guard what they touch of the view themselves.
  tERROR e = OpenMappedFile(obj);
  if (e < 0) {
    ClearFailure(obj);  // none live: create one
    Trace(obj, kTraceError, "tavo\tOpen mapped (existing) file failed %terr", e);
    DatabaseHeader templ;
    DeriveHeader(&templ, platform::os().PageSize(), dwRequestedSize, dwDatabaseId, dwRecordIDSize,
                 dwRecordDataSize);
    // Sizes that wrap 32 bits would make a record smaller than its own
    // fields: refused like a record that does not fit.
    if (const char* bad = CheckHeader(&templ, ~uint64_t{0})) {
      NoteFailure(obj, bad);
      Trace(obj, kTraceError, "tavo\tInitNew: shape refused: %s", bad);
      return frame.Finish(errFAILURE);
    }
    if (templ.RecordsPerCluster == 0) {
      NoteFailure(obj, "a record does not fit a cluster");
      Trace(obj, kTraceError,
            "tavo\tInitNew: a record of %d bytes does not fit a cluster of %d bytes",
            templ.dwRecordSize, templ.dwClusterSize);
      return frame.Finish(errFAILURE);
    }
    e = CreateMappedFile(obj, &templ);
    if (e < 0) {
      Trace(obj, kTraceError, "tavo\tCreate mapped file failed %terr", e);
      return frame.Finish(e);
    }
  }
  return frame.Finish(frame.Guarded("tavo\tInitNew: exception handled 0x%08X", [&]() -> tERROR {
    const DatabaseHeader* h = d->pHeader;
    if (h->dwDatabaseId != dwDatabaseId || h->dwRecordIDSize != dwRecordIDSize ||
        h->dwRecordDataSize != dwRecordDataSize) {
      CloseMappedFile(obj);
      Trace(obj, kTraceError, "tavo\tCreate mapped errOBJECT_ALREADY_EXISTS");
      return errOBJECT_ALREADY_EXISTS;
    }
    // A new region's clusters are empty and counted: it may be joined now.
    if (d->pControl->dwState != kRegionReady) {
      TAVO_CRASH_POINT("initnew.created");
      ControlMarkReady(d->pControl);
      TAVO_CRASH_POINT("initnew.done");
    }
    return 0;
  }));
}

}  // namespace tavo
