// Rolling a dead holder's change back or forward, and the full check that
// follows it in bounded slices of lock hold.
#include "tavo/records/recovery.h"

#include "tavo/core/trace.h"
#include "tavo/records/check.h"
#include "tavo/records/cluster.h"
#include "tavo/records/day_clock.h"
#include "tavo/storage/expand.h"
#include "tavo/storage/remap.h"

namespace tavo {

namespace {

const char* RegionName(const DatabaseObject* d) {
  return d->szMappingName[0] ? d->szMappingName : "private region";
}

// The journaled cluster, if the header still places it inside the view.
uint8_t* JournaledCluster(hOBJECT obj) {
  return ClusterInView(obj, "Recovery", Data(obj)->pControl->jr.dwCluster);
}

tERROR RestoreJournaledImage(hOBJECT obj) {
  RegionControl* c = Data(obj)->pControl;
  uint8_t* cluster = JournaledCluster(obj);
  if (!cluster || uint64_t{c->jr.dwOffset} + c->jr.dwLength > c->dwClusterSize) return errFAILURE;
  JournalRestoreImage(c, cluster);
  return 0;
}

// Puts the region where the journaled change leaves it: back to before it,
// or on to its end. Idempotent: a holder that dies in here leaves the
// journal as it found it for the next one.
tERROR Roll(hOBJECT obj, bool* forward) {
  DatabaseObject* d = Data(obj);
  RegionControl* c = d->pControl;
  RegionJournal& j = c->jr;
  DatabaseHeader* h = d->pHeader;
  *forward = false;
  switch (j.dwOp) {
    case kJournalInsert:
    case kJournalOverwrite:
    case kJournalDelete:
    case kJournalEvict:
      return RestoreJournaledImage(obj);
    case kJournalRepair:
      return j.bImage ? RestoreJournaledImage(obj) : 0;
    case kJournalPurge: {
      *forward = true;
      if (j.bImage && RestoreJournaledImage(obj) < 0) return errFAILURE;
      tERROR e = PurgeClusters(obj, j.dwCluster, j.dwToday, j.dwMaxAge);
      return e == errFAILURE ? e : 0;
    }
    case kJournalClear:
      *forward = true;
      h->dwClusters = 1;
      h->dwIndexBits = 0;
      h->dwIndexMask = 0;
      if (!ClusterInView(obj, "Recovery", 0)) return errFAILURE;
      Store32(ClusterAt(d, h, 0), 0);
      return 0;
    case kJournalGrow: {
      if (j.dwPhase == 0) {
        std::memcpy(h, &j.Header, sizeof *h);
        return 0;
      }
      *forward = true;
      DatabaseHeader grown = j.Header;
      if (!GrowHeader(&grown) || CheckHeader(&grown, c->dwCapacity)) return errFAILURE;
      std::memcpy(h, &grown, sizeof *h);
      if (RemapIfGrown(obj) < 0) return errFAILURE;
      h = d->pHeader;
      uint32_t first = grown.dwClusters / 2 - 1;
      uint32_t count = Load32(ClusterAt(d, h, first));
      if (j.qwSplit != kNoSplit) {
        first = static_cast<uint32_t>(j.qwSplit);
        count = static_cast<uint32_t>(j.qwSplit >> 32);
      }
      if (first >= grown.dwClusters / 2 || count > grown.RecordsPerCluster) return errFAILURE;
      return SplitClusters(obj, h, first, count) ? errFAILURE : 0;
    }
    case kJournalSave: {
      *forward = true;
      const uint32_t rs = h->dwRecordSize;
      for (uint32_t i = 0; i < h->dwClusters; ++i) {
        uint32_t count = 0;
        uint8_t* cluster = ClusterChecked(obj, "Recovery", i, &count);
        if (!cluster) return errFAILURE;
        for (uint32_t k = 0; k < count; ++k) SetAccessCount(RecordAt(cluster, rs, k), rs, 0);
      }
      // The flags and the digest are the saved file's business: the live
      // region keeps those it had.
      std::memcpy(h->CheckSum, j.Header.CheckSum, sizeof h->CheckSum);
      h->dwFlags = j.Header.dwFlags;
      return 0;
    }
    default:
      return errFAILURE;
  }
}

// What RollClusterJournal did.
enum class Rolled { kNothing, kSettled, kDamage };

// A cluster lock's journal: rolled back unless it cannot be what a dying
// holder left (damage) or its change is complete; closed either way. The
// caller holds that lock (or the region whole).
Rolled RollClusterJournal(hOBJECT obj, JournalRef jr, uint32_t lock) {
  DatabaseObject* d = Data(obj);
  RegionControl* c = d->pControl;
  RegionJournal& j = *jr.j;
  if (j.dwOp == kJournalIdle) return Rolled::kNothing;
  const uint32_t op = j.dwOp;
  const char* why = !JournalIsOpen(j) ? "a change its sequence numbers say was closed"
                    : op != kJournalInsert && op != kJournalOverwrite && op != kJournalDelete
                        ? "a change of more than one cluster"
                    : (j.dwCluster & (d->dwClusterLocks - 1)) != lock
                        ? "a cluster of another lock"
                        : JournalImplausible(obj, j);
  if (why) {
    Trace(obj, kTraceError,
          "tavo\tRecovery: journal of %s names %s (0x%X), %s; closed unapplied, the region "
          "checked whole",
          RegionName(d), JournalOpName(op), op, why);
    JournalClose(j);
    return Rolled::kDamage;
  }
  if (JournalChangeComplete(obj, j, jr.image)) {
    Trace(obj, kTraceError,
          "tavo\tRecovery: %s of %s left complete by a dead lock holder; kept as it stands",
          JournalOpName(op), RegionName(d));
    JournalClose(j);
    return Rolled::kSettled;
  }
  uint8_t* cluster = ClusterInView(obj, "Recovery", j.dwCluster);
  if (!cluster || uint64_t{j.dwOffset} + j.dwLength > c->dwClusterSize) {
    Trace(obj, kTraceError, "tavo\tRecovery: %s of %s left by a dead lock holder cannot be %s",
          JournalOpName(op), RegionName(d), "undone");
    JournalClose(j);
    return Rolled::kDamage;
  }
  JournalRestoreImage(j, jr.image, cluster);
  TAVO_CRASH_POINT("recovery.rolled");
  JournalClose(j);
  __atomic_fetch_add(&c->dwRecoveries, 1u, __ATOMIC_RELAXED);
  Trace(obj, kTraceError, "tavo\tRecovery: %s of %s left by a dead lock holder %s",
        JournalOpName(op), RegionName(d), "undone");
  return Rolled::kSettled;
}

// Holding the region whole, readers drained: every cluster lock a dead
// thread still holds is freed, and every open cluster journal settled.
// A live holder of a cluster lock can only be a one-cluster method that
// took it for a moment, found the region held whole and gives it back
// without a look at anything under it (EnterCluster): its lock's journal
// is settled all the same. This thread's own (a call nested in its own
// one-cluster change) is left as it is.
void RecoverClusters(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  RegionLocks* l = d->pLocks;
  ClusterLock* locks = ClusterLocksOf(l);
  const uint32_t self = SelfId(d->hSync);
  for (uint32_t i = 0; i < d->dwClusterLocks; ++i) {
    ClusterLock& k = locks[i];
    uint32_t owner = __atomic_load_n(&k.Words.owner, __ATOMIC_ACQUIRE);
    if (owner != 0 && !HolderLive(d->hSync, owner) &&
        __atomic_compare_exchange_n(&k.Words.owner, &owner, 0u, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED)) {
      k.Words.depth = 0;
      __atomic_fetch_add(&k.Words.recoveries, 1u, __ATOMIC_RELAXED);
    }
    if (k.jr.dwOp != kJournalIdle && (self == 0 || __atomic_load_n(&k.Words.owner, __ATOMIC_ACQUIRE) != self))
      RollClusterJournal(obj, {&k.jr, ClusterImage(l, d->Shape.dwClusterSize, i)}, i);
  }
}

}  // namespace

bool RecoverCluster(hOBJECT obj, JournalRef jr, uint32_t lock, uint32_t index) {
  RegionControl* c = Data(obj)->pControl;
  const uint32_t journaled = jr.j->dwCluster;
  const Rolled rolled = RollClusterJournal(obj, jr, lock);
  // A dead holder of this lock changed nothing but one cluster under it:
  // that one is checked (without repair: a repair is a change of the
  // whole region's journal).
  CheckReport r;
  if (rolled != Rolled::kDamage) {
    const uint32_t cluster = rolled == Rolled::kSettled ? journaled : index;
    CheckClusters(obj, cluster, cluster + 1, false, &r);
    if (r.faults == 0) return true;
    Trace(obj, kTraceError, "tavo\tRecovery: %s: %s", RegionName(Data(obj)), r.first);
  }
  // Holders of other clusters may be running: only this cluster's lock is
  // held, so these are stored, not counted.
  __atomic_store_n(&c->dwCheckNext, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&c->bCheckPending, 1u, __ATOMIC_RELEASE);
  return false;
}

tERROR RecoverRegion(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  RegionControl* c = d->pControl;
  if (c->dwMagic != kControlMagic || c->dwVersion != kControlVersion) {
    // Nothing in a damaged block can be trusted, the journal least of all:
    // it is set up again and the whole region checked.
    Trace(obj, kTraceError, "tavo\tRecovery: control block of %s damaged; set up again",
          RegionName(d));
    // A reader's cached count must not meet the same value again.
    const uint64_t changes = c->qwChangeCount;
    // Its capacity bounds every view; a value below the view is surely wrong.
    const uint32_t capacity = c->dwCapacity >= d->dwMappedSize ? c->dwCapacity : d->dwMappedSize;
    ControlInit(obj, c, d->pHeader, capacity);
    c->qwChangeCount = changes + 1;
    ControlMarkReady(c);
    c->bCheckPending = 1;
  }
  // A journal that cannot be what a dying holder left (an unknown change,
  // a growth the header is not in, an image beyond a cluster) is damage,
  // never a change to roll: closed unapplied, the region checked whole.
  if (c->jr.dwOp != kJournalIdle) {
    const char* why = JournalIsOpen(c->jr) ? JournalImplausible(obj)
                                           : "a change its sequence numbers say was closed";
    if (why) {
      Trace(obj, kTraceError,
            "tavo\tRecovery: journal of %s names %s (0x%X), %s; closed unapplied, the region "
            "checked whole",
            RegionName(d), JournalOpName(c->jr.dwOp), c->jr.dwOp, why);
      JournalClose(c);
      c->bCheckPending = 1;
      c->dwCheckNext = 0;
    } else if (JournalChangeComplete(obj)) {
      Trace(obj, kTraceError,
            "tavo\tRecovery: %s of %s left complete by a dead lock holder; kept as it stands",
            JournalOpName(c->jr.dwOp), RegionName(d));
      JournalClose(c);
      c->bCheckPending = 1;
      c->dwCheckNext = 0;
    }
  }
  // A growth that died before its header was whole is undone before the
  // header sizes anything, the view included.
  if (c->jr.dwOp == kJournalGrow && c->jr.dwPhase == 0)
    std::memcpy(d->pHeader, &c->jr.Header, sizeof(DatabaseHeader));
  if (tERROR e = RemapIfGrown(obj); e < 0) return e;
  if (d->pLocks && d->pLocks->dwSuspect) {
    // A one-cluster change may have been left open by a reader that died or
    // faulted (it ran under no whole-region change, so its cluster is where
    // the view now finds it): every cluster lock's journal is settled.
    RecoverClusters(obj);
    d->pLocks->dwSuspect = 0;
    c->bCheckPending = 1;
    c->dwCheckNext = 0;
  }
  if (c->jr.dwOp != kJournalIdle) {
    const uint32_t op = c->jr.dwOp;
    CheckReport before;
    if (!CheckRegionHeader(obj, &before) && op != kJournalGrow && op != kJournalClear) {
      Trace(obj, kTraceError, "tavo\tRecovery: %s of %s left by a dead lock holder: %s",
            JournalOpName(op), RegionName(d), before.first);
      return errFAILURE;
    }
    bool forward = false;
    if (Roll(obj, &forward) < 0) {
      Trace(obj, kTraceError, "tavo\tRecovery: %s of %s left by a dead lock holder cannot be %s",
            JournalOpName(op), RegionName(d), forward ? "finished" : "undone");
      return errFAILURE;
    }
    const uint32_t cluster = c->jr.dwCluster;
    TAVO_CRASH_POINT("recovery.rolled");
    JournalClose(c);
    ++c->dwRecoveries;
    c->bCheckPending = 1;
    c->dwCheckNext = 0;
    Trace(obj, kTraceError, "tavo\tRecovery: %s of %s left by a dead lock holder %s",
          JournalOpName(op), RegionName(d), forward ? "finished" : "undone");
    // The header and what the change touched are checked at once; the rest
    // follows slice by slice.
    CheckReport now;
    if (!CheckRegionHeader(obj, &now)) {
      Trace(obj, kTraceError, "tavo\tRecovery: %s: %s", RegionName(d), now.first);
      return errFAILURE;
    }
    if (op != kJournalGrow && op != kJournalClear && op != kJournalSave && op != kJournalPurge)
      CheckClusters(obj, cluster, cluster + 1, true, &now);
  }
  if (c->bCheckPending) {
    CheckReport slice;
    if (!CheckRegionHeader(obj, &slice)) {
      Trace(obj, kTraceError, "tavo\tRecovery: %s: %s", RegionName(d), slice.first);
      return errFAILURE;
    }
    const uint32_t first = c->dwCheckNext;
    const uint32_t end = first + kCheckSlice;
    CheckClusters(obj, first, end, true, &slice);
    if (slice.faults)
      Trace(obj, kTraceError, "tavo\tRecovery: %s: %d faults repaired in Clusters %d to %d",
            RegionName(d), slice.faults, first, end - 1);
    if (end >= d->pHeader->dwClusters) {
      c->bCheckPending = 0;
      c->dwCheckNext = 0;
      Trace(obj, kTraceProgress, "tavo\tRecovery: %s checked", RegionName(d));
    } else {
      c->dwCheckNext = end;
    }
  }
  return 0;
}

}  // namespace tavo
