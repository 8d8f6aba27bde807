// DeleteRecord: one record out of its cluster.
#include "tavo/records/remove.h"
#include "tavo/records/cluster.h"
#include "tavo/records/frame.h"
#include "tavo/records/hot_path.h"
#include "tavo/storage/feed.h"
#include "tavo/storage/journal.h"

namespace tavo {

// Deletes one record by finding it in the cluster its ID maps to and closing the gap under an open
// journal, inside the locked frame of RunRecordMethod. A missing ID returns errNOT_FOUND before
// the journal opens, so the cluster stays untouched.
tERROR DeleteRecord(hOBJECT obj, const void* pRecordID) {
  static constexpr MethodTexts kTexts{nullptr, "tavo\tDeleteRecord: database not initialized",
                                      "tavo\tDeleteRecord: exception handled 0x%08X", true,
                                      "delete a record of", "DeleteRecord"};
  return RunRecordMethod(obj, kTexts, [obj, pRecordID](tERROR success, JournalRef jr) TAVO_INLINE_BODY -> tERROR {
    // Locals, not captures: the shift below is a byte store into the view.
    const hOBJECT o = obj;
    const void* const key = pRecordID;
    DatabaseObject* d = Data(o);
    uint32_t count = 0;
    const uint32_t index = IndexOf(d, key);
    uint8_t* cluster = CheckedCluster(o, "DeleteRecord", index, &count);
    if (!cluster) return errFAILURE;
    uint8_t* rec = FindRecord(d, cluster, count, key);
    if (!rec) {
      Trace(o, kTraceNotable, "tavo\tDeleteRecord %016I64X - not found", Load64(key));
      return errNOT_FOUND;
    }
    const uint32_t rs = d->pHeader->dwRecordSize;
    // Copied out now because the removal shifts later records over rec, while the feed note and
    // the last trace still need the deleted ID.
    uint64_t id = Load64(rec);
    uint32_t k = static_cast<uint32_t>((rec - RecordAt(cluster, rs, 0)) / rs);
    RegionControl* c = d->pControl;
    TAVO_CRASH_POINT("delete.begin");
    // Must precede the removal, and covers the record and all behind it, since they all move: with
    // rs 32, count 5 and k 3, that is 64 bytes.
    if (!JournalOpenCluster(c, jr, kJournalDelete, index, cluster,
                            static_cast<uint32_t>(rec - cluster), (count - k) * rs))
      return JournalRefused(o, "DeleteRecord", index);
    TAVO_CRASH_POINT("delete.journaled");
    RemoveRecordAt(cluster, rs, k);
    FeedNote(d, &id, TAVO_FEED_OP_DELETE, nullptr);
    // Closed last: a holder that dies earlier leaves the journal open for recovery to settle.
    JournalClose(*jr.j);
    TAVO_CRASH_POINT("delete.done");
    Trace(o, kTraceProgress, "tavo\tDeleteRecord %016I64X - deleted", id);
    return success;
  }, pRecordID);
}

}  // namespace tavo
