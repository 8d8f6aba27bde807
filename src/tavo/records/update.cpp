// UpdateRecord: overwrite, or insert at the sorted place, growing the
// region while the ID's cluster is full and evicting at the size limit.
#include <cstring>

#include "tavo/core/copy.h"
#include "tavo/records/announce.h"
#include "tavo/records/cluster.h"
#include "tavo/records/day_clock.h"
#include "tavo/records/frame.h"
#include "tavo/records/hot_path.h"
#include "tavo/records/update.h"
#include "tavo/storage/crash_point.h"
#include "tavo/storage/expand.h"
#include "tavo/storage/feed.h"
#include "tavo/storage/journal.h"

namespace tavo {

namespace {

// How often a cluster-full receiver may fill the cluster up again before
// the update gives up instead of looping for ever.
constexpr int kMaxEvictionRounds = 8;
// Doublings whose pages an update takes with the lock given back, before
// it takes them under the lock (another process growing the region at the
// same time can use up a preparation).
constexpr int kMaxGrowthPreparations = 4;

// Whether ExpandDatabase would answer errSIZE_LIMIT now, without its
// traces: the limit, or a growth refused a moment ago for want of memory.
bool GrowthAtLimit(hOBJECT obj) { return GrowthWouldEvict(obj); }

// The ID's cluster is full and the region held whole: grows the region,
// or at the size limit evicts, until the cluster has room. True when the
// update looks again (*result raised by what growth or eviction
// answered); false when *answer is the update's answer. Out of line: the
// update's common path is an overwrite or an insert into a cluster with
// room.
__attribute__((noinline)) bool MakeRoom(hOBJECT o, const void* id, uint8_t* cluster,
                                        uint32_t count, int round, bool mayGiveBack,
                                        tERROR* result, tERROR* answer) {
  DatabaseObject* d = Data(o);
  if (round == kMaxEvictionRounds) {
    Trace(o, kTraceError, "tavo\tUpdateRecord: cluster stays full after %d evictions", round);
    *answer = errFAILURE;
    return false;
  }
  tERROR e = 0;
  while (count >= d->pHeader->RecordsPerCluster) {
    // At the size limit the eviction sends the cluster-full message,
    // which is sent under the attach lock only.
    if (GrowthAtLimit(o) && !ThreadHoldsAttachLock(o)) {
      *answer = kAgainUnderAttachLock;
      return false;
    }
    e = ExpandDatabase(o, mayGiveBack);
    // A growth refused just now for want of memory is the limit too.
    if (e == kGrowthUnprepared || (e == errSIZE_LIMIT && !ThreadHoldsAttachLock(o))) {
      *answer = e == kGrowthUnprepared ? e : kAgainUnderAttachLock;
      return false;
    }
    if (e < 0) break;
    Trace(o, kTraceGrowth, "tavo\tExpandDatabase returned %terr", e);
    *result = e;
    cluster = LocateCluster(o, "UpdateRecord", id, &count);
    if (!cluster) {
      *answer = errFAILURE;
      return false;
    }
  }
  if (e == errSIZE_LIMIT) {
    e = DeleteOldestRecordsInCluster(o, cluster, id);
    if (e >= 0) *result = e;
  }
  *answer = e;
  return e >= 0;
}

}  // namespace

tERROR DeleteOldestRecordsInCluster(hOBJECT obj, uint8_t* pCluster, const void* pRecordID) {
  TAVO_ASSERT_LOCKED(obj);
  DatabaseObject* d = Data(obj);
  const DatabaseHeader* h = d->pHeader;
  if (Load32(pCluster) < h->RecordsPerCluster) return 0;
  uint32_t index =
      static_cast<uint32_t>((pCluster - d->pMappingView - h->dwHeaderSize) / h->dwClusterSize);
  uint32_t size = Load32(pCluster) * h->dwRecordSize;
  void* block = nullptr;
  if (ClaimAnnouncement(obj, index) && HostAlloc(obj, &block, size) >= 0 && block) {
    std::memcpy(block, pCluster + kCountSize, size);
    HostSendMessage(obj, TAVO_MSG_CLASS_CLUSTER_FULL, TAVO_MSG_ID_CLUSTER_FULL, block, &size);
    HostFree(obj, block);
  }
  // The receiver may have changed anything (grown, cleared, deleted):
  // everything taken from the region before the message is taken anew.
  if (!d->pHeader) return errFAILURE;
  if (RemapIfGrown(obj) < 0) return errFAILURE;
  h = d->pHeader;
  if (pRecordID) index = GetIndex8(d, pRecordID);
  uint8_t* cluster = ClusterInView(obj, "DeleteOldestRecordsInCluster", index);
  if (!cluster) return errFAILURE;
  uint32_t count = Load32(cluster);
  if (count > h->RecordsPerCluster) {
    Trace(obj, kTraceError,
          "tavo\tDeleteOldestRecordsInCluster: Cluster contain %d records? (RecordsPerCluster=%d)",
          count, h->RecordsPerCluster);
    return errFAILURE;
  }
  if (count < h->RecordsPerCluster) return 0;
  // A receiver that stored the ID itself turns the update into an
  // overwrite: nothing is discarded for it.
  if (pRecordID && FindRecord(d, cluster, count, pRecordID)) return 0;
  const uint32_t rs = h->dwRecordSize;
  uint32_t m0 = 0xFFFFFFFFu, m1 = 0xFFFFFFFFu, m2 = 0xFFFFFFFFu;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t day = LastAccessDay(RecordAt(cluster, rs, k), rs);
    if (day < m0) {
      m2 = m1;
      m1 = m0;
      m0 = day;
    }
  }
  RegionControl* c = d->pControl;
  TAVO_CRASH_POINT("evict.begin");
  if (!JournalOpenCluster(c, kJournalEvict, index, cluster, kCountSize, count * rs))
    return JournalRefused(obj, "DeleteOldestRecordsInCluster", index);
  TAVO_CRASH_POINT("evict.journaled");
  uint32_t discarded = 0;
  for (uint32_t k = 0; k < Load32(cluster);) {
    uint8_t* rec = RecordAt(cluster, rs, k);
    uint32_t day = LastAccessDay(rec, rs);
    if (day == m0 || day == m1 || day == m2) {
      Trace(obj, kTraceNotable, "tavo\tRecord %016I64X discarded", Load64(rec));
      RemoveRecordAt(cluster, rs, k);
      TAVO_CRASH_POINT("evict.removed");
      if (Load32(cluster) == 0 || ++discarded == 10) break;
    } else {
      ++k;
    }
  }
  __atomic_fetch_add(&Data(obj)->dwRecordsDiscarded, discarded, __ATOMIC_RELAXED);
  // With the ID to store, the eviction and the insert that follows it are
  // one change: the journal stays open for the insert.
  if (!pRecordID) JournalClose(c);
  TAVO_CRASH_POINT("evict.done");
  return 0;
}

tERROR UpdateRecord(hOBJECT obj, const void* pRecordID, const void* pRecordData) {
  static constexpr MethodTexts kTexts{nullptr, "tavo\tUpdateRecord: database not initialized",
                                      "tavo\tUpdateRecord: exception handled 0x%08X", true,
                                      "store a record in", "UpdateRecord"};
  Trace(obj, kTraceProgress, "tavo\tUpdateRecord %016I64X", Load64(pRecordID));
  EnterUpdate();
  // A doubling takes its new pages with the lock given back (storage/expand.h):
  // the update then starts again. A few rounds at most, then under the lock.
  tERROR outcome = 0;
  for (int preparation = 0;; ++preparation) {
  const bool mayGiveBack = preparation < kMaxGrowthPreparations;
  outcome = RunRecordMethod(obj, kTexts, [obj, pRecordID, pRecordData, mayGiveBack](tERROR success, JournalRef jr) TAVO_INLINE_BODY -> tERROR {
    // Locals, not captures: the copies below are byte stores into the view.
    const hOBJECT o = obj;
    const void* const id = pRecordID;
    const void* const in = pRecordData;
    DatabaseObject* d = Data(o);
    tERROR result = success;
    for (int round = 0;; ++round) {
      const DatabaseHeader* h = d->pHeader;
      if (h->RecordsPerCluster == 0) {
        Trace(o, kTraceError,
              "tavo\tUpdateRecord: no record fits a cluster (RecordsPerCluster=0)");
        return errFAILURE;
      }
      uint32_t count = 0;
      const uint32_t index = IndexOf(d, id);
      uint8_t* cluster = CheckedCluster(o, "UpdateRecord", index, &count);
      if (!cluster) return errFAILURE;
      uint32_t rs = h->dwRecordSize;
      uint8_t* rec = FindRecord(d, cluster, count, id);
      RegionControl* c = d->pControl;
      if (rec) {
        result = warnRECORD_UPDATED;
        Trace(o, kTraceDetail, "tavo\tUpdateRecord %016I64X - updated", Load64(rec));
        TAVO_CRASH_POINT("overwrite.begin");
        if (!JournalOpenCluster(c, jr, kJournalOverwrite, index, cluster,
                                static_cast<uint32_t>(rec - cluster), rs))
          return JournalRefused(o, "UpdateRecord", index);
        TAVO_CRASH_POINT("overwrite.journaled");
      } else if (count >= h->RecordsPerCluster) {
        // Growth and eviction hold the region whole.
        if (jr.j != &c->jr) return kAgainWhole;
        tERROR answer = 0;
        if (!MakeRoom(o, id, cluster, count, round, mayGiveBack, &result, &answer)) return answer;
        // Growth or a receiver may have moved everything: look again.
        continue;
      } else {
        // Insert in front of the first record with a greater ID.
        const uint32_t lo = InsertPlace(cluster, rs, count, id);
        rec = RecordAt(cluster, rs, lo);
        TAVO_CRASH_POINT("insert.begin");
        const bool evicted = jr.j->dwOp == kJournalEvict && jr.j->dwCluster == index;
        if (!evicted &&
            !JournalOpenCluster(c, jr, kJournalInsert, index, cluster,
                                static_cast<uint32_t>(rec - cluster), (count - lo) * rs))
          return JournalRefused(o, "UpdateRecord", index);
        TAVO_CRASH_POINT("insert.journaled");
        std::memmove(rec + rs, rec, size_t{count - lo} * rs);
        TAVO_CRASH_POINT("insert.shifted");
        CopyBytes(rec, id, d->Shape.dwRecordIDSize);
        SetAccessCount(rec, rs, 0);
        Trace(o, kTraceDetail, "tavo\tUpdateRecord %016I64X - added", Load64(rec));
        TAVO_CRASH_POINT("insert.keyed");
        Store32(cluster, count + 1);
        TAVO_CRASH_POINT("insert.counted");
      }
      const uint32_t today = TodayCached(o);
      // Records of no data may come with no data pointer.
      CopyBytes(rec + d->Shape.dwRecordIDSize, in, d->Shape.dwRecordDataSize);
      TAVO_CRASH_POINT("update.filled");
      SetAccessCount(rec, rs, AccessCount(rec, rs) + 1);
      SetLastAccessDay(rec, rs, today);
      FeedNote(d, id, TAVO_FEED_OP_PUT, in);
      JournalClose(*jr.j);
      TAVO_CRASH_POINT("update.done");
      return result;
    }
  }, pRecordID);
  if (outcome != kGrowthUnprepared) break;
  PrepareGrowth(obj);
  }
  LeaveUpdate();
  return outcome;
}

}  // namespace tavo
