// Recovery of a region after a lock holder died in the middle of a change:
// run by every locked operation before it touches the region.
#pragma once

#include "tavo/storage/journal.h"

namespace tavo {

// Clusters the sliced full check looks at per lock hold.
constexpr uint32_t kCheckSlice = 1024;

// Rolls back or forward the change a dead holder left in the journal,
// checks what it touched and goes on with a pending full check. Negative,
// traced, when the region cannot be used.
tERROR RecoverRegion(hOBJECT obj);

// Under a cluster lock whose last holder died or faulted inside its change
// (the region not held whole, other clusters' changes going on): rolls that
// lock's journal back, or keeps a change left complete, and checks the
// cluster it names ('index', the caller's, when none). False when the
// region needs its full check, which runs holding the region whole.
bool RecoverCluster(hOBJECT obj, JournalRef jr, uint32_t lock, uint32_t index);

// The test every locked operation makes first: a few words of the control
// block, on one cache line, decide that nothing is to be done. 'lockResult'
// is the lock's: when its last holder died with it, the region is checked
// whole (slice by slice) even if no change of it was under way.
inline tERROR EnterRegion(hOBJECT obj, tERROR lockResult = 0) {
  const DatabaseObject* d = Data(obj);
  RegionControl* c = d->pControl;
  if (__builtin_expect(lockResult == warnDV_LOCK_RECOVERED, 0)) c->bCheckPending = 1;
  if (__builtin_expect(c->jr.dwOp == kJournalIdle && c->dwMagic == kControlMagic &&
                           !c->bCheckPending && !(d->pLocks && d->pLocks->dwSuspect),
                       1))
    return 0;
  return RecoverRegion(obj);
}

}  // namespace tavo
