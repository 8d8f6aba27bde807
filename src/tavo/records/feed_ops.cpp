// The agent's side of the change feed (include/tavo/feed.h): the claim,
// the status, the drain with each noted ID's current value, and the apply
// that leaves alone an ID whose local change is still in the feed.
#include "tavo/records/feed_ops.h"

#include <cstring>

#include "tavo/records/cluster.h"
#include "tavo/records/frame.h"
#include "tavo/records/hot_path.h"
#include "tavo/records/remove.h"
#include "tavo/records/update.h"
#include "tavo/storage/feed.h"

namespace tavo {

namespace {

// Drain rounds a slot may stay unfinished (a writer of a shared bucket
// between its reservation and its store, or one that died there) before
// its bucket is handed out whole as a range.
constexpr uint64_t kStuckRounds = 2000;

constexpr uint32_t Padded(uint32_t n) { return (n + 7u) & ~7u; }

bool IsAgent(const DatabaseObject* d) { return d->bFeedAgent && d->pFeed; }

tERROR NotAgent(hOBJECT obj, const char* op) {
  Trace(obj, kTraceError, "tavo\t%s: the object is not the database's agent", op);
  NoteFailure(obj, "the object is not the database's agent");
  return errFAILURE;
}

// A slot read whole: the sequence the same before and after the ID.
struct SlotRead {
  uint64_t seq, id;
};
SlotRead ReadSlot(const FeedSlot* s) {
  SlotRead r;
  r.seq = __atomic_load_n(&s->qwSeq, __ATOMIC_ACQUIRE);
  r.id = __atomic_load_n(&s->qwId, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (__atomic_load_n(&s->qwSeq, __ATOMIC_RELAXED) != r.seq) r.seq = 0;
  return r;
}

void Touch(FeedHeader* f, uint32_t bucket) {
  if (f->dwTouched < kFeedTouchedMax)
    f->Touched[f->dwTouched++] = bucket;
  else
    f->dwTouched = kFeedTouchedMax + 1;
}

// Commit (done = read) or rewind (read = done) every bucket drained since
// the last commit.
void Settle(FeedHeader* f, bool commit) {
  FeedCursor* cur = FeedCursors(f);
  auto one = [&](uint32_t b) {
    if (commit)
      cur[b].qwDone = cur[b].qwRead;
    else
      cur[b].qwRead = cur[b].qwDone;
  };
  if (f->dwTouched <= kFeedTouchedMax) {
    for (uint32_t i = 0; i < f->dwTouched; ++i) one(f->Touched[i]);
  } else {
    for (uint32_t b = 0; b < FeedBuckets(f); ++b) one(b);
  }
  f->dwTouched = 0;
}

// Whether a change of 'id' noted here waits in the feed, not yet drained
// (or may: an unfinished slot, an overflowed ring).
bool PendingHere(FeedHeader* f, uint64_t id) {
  const uint32_t b = FeedBucketOf(f, id);
  const uint64_t head = __atomic_load_n(FeedHead(f, b), __ATOMIC_ACQUIRE);
  const uint64_t read = FeedCursors(f)[b].qwRead;
  if (head == read) return false;
  if (head - read > f->dwSlots) return true;
  const FeedSlot* slots = FeedSlots(f, b);
  for (uint64_t pos = read; pos < head; ++pos) {
    SlotRead s = ReadSlot(slots + (pos & (f->dwSlots - 1)));
    if ((s.seq >> 2) != pos + 1 || s.id == id) return true;
  }
  return false;
}

struct Writer {
  uint8_t* buf;
  uint32_t size;
  uint32_t at;
  uint32_t count;
  bool Fits(uint32_t bytes) const { return uint64_t{at} + bytes <= size; }
  uint8_t* Put(uint64_t id, uint64_t last, uint32_t op, uint32_t dataSize) {
    TavoFeedChange c{id, last, op, dataSize};
    std::memcpy(buf + at, &c, sizeof c);
    uint8_t* data = buf + at + sizeof c;
    if (dataSize) std::memset(data + dataSize, 0, Padded(dataSize) - dataSize);
    at += static_cast<uint32_t>(sizeof c) + Padded(dataSize);
    ++count;
    return data;
  }
};

// One bucket's noted changes into the batch, each ID once with its value
// now. False when the batch has no room for them: nothing is taken.
bool DrainBucket(hOBJECT obj, FeedHeader* f, uint32_t b, Writer* w, tERROR* failure) {
  DatabaseObject* d = Data(obj);
  FeedCursor* cur = FeedCursors(f) + b;
  const uint64_t head = __atomic_load_n(FeedHead(f, b), __ATOMIC_ACQUIRE);
  if (head == cur->qwRead) return true;
  const uint32_t dataSize = d->Shape.dwRecordDataSize;
  const uint32_t one = static_cast<uint32_t>(sizeof(TavoFeedChange)) + Padded(dataSize);
  const uint64_t waiting = head - cur->qwRead;
  const bool first = cur->qwRead == cur->qwDone;
  auto range = [&] {
    if (!w->Fits(sizeof(TavoFeedChange))) return false;
    w->Put(FeedBucketFirst(f, b), FeedBucketLast(f, b), TAVO_FEED_OP_RANGE, 0);
    cur->qwRead = head;
    cur->qwStuckSince = 0;
    if (first) Touch(f, b);
    return true;
  };
  if (waiting > f->dwSlots) return range();
  if (!w->Fits(static_cast<uint32_t>(waiting) * one)) return false;
  uint64_t ids[256];
  uint32_t ops[256];
  uint32_t n = 0;
  uint64_t pos = cur->qwRead;
  const FeedSlot* slots = FeedSlots(f, b);
  for (; pos < head; ++pos) {
    SlotRead s = ReadSlot(slots + (pos & (f->dwSlots - 1)));
    if ((s.seq >> 2) == pos + 1) {
      uint32_t k = 0;
      while (k < n && ids[k] != s.id) ++k;
      if (k == n) ids[n++] = s.id;
      ops[k] = static_cast<uint32_t>(s.seq & 3);
      continue;
    }
    if ((s.seq >> 2) > pos + 1) return range();  // overwritten: the ring went round
    // Unfinished: wait for it, a while.
    if (++cur->qwStuckSince >= kStuckRounds) return range();
    break;
  }
  if (pos == head) cur->qwStuckSince = 0;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t count = 0;
    const uint32_t index = IndexOf(d, &ids[k]);
    uint8_t* cluster = CheckedCluster(obj, "Feed", index, &count);
    if (!cluster) {
      *failure = errFAILURE;
      return false;
    }
    if (uint8_t* rec = FindRecord(d, cluster, count, &ids[k])) {
      uint8_t* out = w->Put(ids[k], 0, TAVO_FEED_OP_PUT, dataSize);
      std::memcpy(out, rec + d->Shape.dwRecordIDSize, dataSize);
    } else if (ops[k] == TAVO_FEED_OP_DELETE) {
      w->Put(ids[k], 0, TAVO_FEED_OP_DELETE, 0);
    }
    // Noted as stored but absent now: evicted or purged since, which stays
    // this machine's own business.
  }
  if (pos != cur->qwRead && first) Touch(f, b);
  cur->qwRead = pos;
  return true;
}

constexpr MethodTexts kFeedTexts{nullptr, "tavo\tFeed: database not initialized",
                                 "tavo\tFeed: exception handled 0x%08X", true,
                                 "use the change feed of", "Feed"};

}  // namespace

tERROR GetFeedAgentProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = sizeof(TavoFeedStatus);
  if (!buf) return 0;
  if (bufSize < sizeof(TavoFeedStatus)) return errBUFFER_SMALL;
  return RunRecordMethod(obj, kFeedTexts, [obj, buf](tERROR) -> tERROR {
    DatabaseObject* d = Data(obj);
    d->dwFeedRetry = 0;
    FeedHeader* f = d->pControl->dwFeed ? FeedOf(d) : nullptr;
    if (!f) return errNOT_FOUND;
    TavoFeedStatus s;
    std::memcpy(&s, &f->Status, sizeof s);
    s.dwSize = sizeof s;
    s.szFleet[sizeof s.szFleet - 1] = 0;
    s.szPosition[sizeof s.szPosition - 1] = 0;
    s.szEpoch[sizeof s.szEpoch - 1] = 0;
    std::memcpy(buf, &s, sizeof s);
    return 0;
  });
}

tERROR SetFeedAgentProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = sizeof(TavoFeedClaim);
  if (!buf) return 0;
  if (bufSize < sizeof(TavoFeedClaim)) return errBUFFER_SMALL;
  TavoFeedClaim claim;
  std::memcpy(&claim, buf, sizeof claim);
  if (claim.dwSize != sizeof claim || claim.dwPid == 0) return errFAILURE;
  claim.szFleet[sizeof claim.szFleet - 1] = 0;
  return RunRecordMethod(obj, kFeedTexts, [obj, &claim](tERROR) -> tERROR {
    DatabaseObject* d = Data(obj);
    FeedHeader* f = FeedOpenOrCreate(obj);
    if (!f) {
      NoteFailure(obj, "the change feed cannot be made");
      return errFAILURE;
    }
    TavoFeedStatus& s = f->Status;
    if (s.dwPid != 0 && s.dwPid != claim.dwReplacePid) {
      Trace(obj, kTraceError, "tavo\tFeed: the database has an agent already (pid %u)", s.dwPid);
      NoteFailure(obj, "the database has an agent already");
      return errOBJECT_ALREADY_EXISTS;
    }
    // A position belongs to its fleet: another fleet starts afresh.
    if (std::strncmp(s.szFleet, claim.szFleet, sizeof s.szFleet) != 0) {
      std::memset(&s, 0, sizeof s);
      s.dwSize = sizeof s;
      std::memcpy(s.szFleet, claim.szFleet, sizeof s.szFleet);
    }
    s.dwPid = claim.dwPid;
    s.qwStartTime = claim.qwStartTime;
    s.bConnected = 0;
    // What the last agent drained but never committed is handed out again.
    f->dwTouched = kFeedTouchedMax + 1;
    Settle(f, false);
    d->bFeedAgent = 1;
    __atomic_store_n(&d->pControl->dwFeed, 1u, __ATOMIC_RELEASE);
    Trace(obj, kTraceNotable, "tavo\tFeed: agent %u of fleet %s", claim.dwPid, claim.szFleet);
    return 0;
  });
}

tERROR SetFeedStatusProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = sizeof(TavoFeedStatus);
  if (!buf) return 0;
  if (bufSize < sizeof(TavoFeedStatus)) return errBUFFER_SMALL;
  DatabaseObject* d = Data(obj);
  if (!IsAgent(d)) return NotAgent(obj, "Feed");
  TavoFeedStatus in;
  std::memcpy(&in, buf, sizeof in);
  FeedHeader* f = static_cast<FeedHeader*>(d->pFeed);
  TavoFeedStatus& s = f->Status;
  if (in.dwPid == 0) s.dwPid = 0;  // a clean stop lets the next agent in
  s.bConnected = in.bConnected;
  s.dwLagMs = in.dwLagMs;
  s.qwSinceMs = in.qwSinceMs;
  s.qwHeartbeatMs = in.qwHeartbeatMs;
  s.qwSent = in.qwSent;
  s.qwApplied = in.qwApplied;
  s.qwSkipped = in.qwSkipped;
  s.qwResyncs = in.qwResyncs;
  std::memcpy(s.szPosition, in.szPosition, sizeof s.szPosition);
  s.szPosition[sizeof s.szPosition - 1] = 0;
  s.qwSequence = in.qwSequence;
  std::memcpy(s.szEpoch, in.szEpoch, sizeof s.szEpoch);
  s.szEpoch[sizeof s.szEpoch - 1] = 0;
  return 0;
}

tERROR GetFeedChangesProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = sizeof(TavoFeedBatch);
  if (!buf) return 0;
  if (bufSize < sizeof(TavoFeedBatch)) return errBUFFER_SMALL;
  if (!IsAgent(Data(obj))) return NotAgent(obj, "Feed");
  return RunRecordMethod(obj, kFeedTexts, [obj, buf, bufSize](tERROR) -> tERROR {
    DatabaseObject* d = Data(obj);
    FeedHeader* f = static_cast<FeedHeader*>(d->pFeed);
    Writer w{static_cast<uint8_t*>(buf), bufSize, sizeof(TavoFeedBatch), 0};
    const uint32_t buckets = FeedBuckets(f);
    const uint32_t start = f->dwDrainNext % buckets;
    tERROR failure = 0;
    uint32_t i = 0;
    for (; i < buckets; ++i) {
      const uint32_t b = (start + i) & (buckets - 1);
      if (!DrainBucket(obj, f, b, &w, &failure)) break;
    }
    if (failure < 0) return failure;
    if (i < buckets && w.count == 0) return errBUFFER_SMALL;
    f->dwDrainNext = (start + i) & (buckets - 1);
    TavoFeedBatch batch{w.count, w.at};
    std::memcpy(buf, &batch, sizeof batch);
    return 0;
  });
}

tERROR SetFeedChangesProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = 4;
  if (!buf) return 0;
  if (bufSize < 4) return errBUFFER_SMALL;
  uint32_t commit = 0;
  std::memcpy(&commit, buf, 4);
  if (commit > 1) return errFAILURE;
  if (!IsAgent(Data(obj))) return NotAgent(obj, "Feed");
  return RunRecordMethod(obj, kFeedTexts, [obj, commit](tERROR) -> tERROR {
    Settle(static_cast<FeedHeader*>(Data(obj)->pFeed), commit == 1);
    return 0;
  });
}

tERROR SetFeedApplyProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = sizeof(TavoFeedChange);
  if (!buf) return 0;
  if (bufSize < sizeof(TavoFeedChange)) return errBUFFER_SMALL;
  DatabaseObject* d = Data(obj);
  if (!IsAgent(d)) return NotAgent(obj, "Feed");
  TavoFeedChange c;
  std::memcpy(&c, buf, sizeof c);
  const bool put = c.dwOp == TAVO_FEED_OP_PUT;
  if ((!put && c.dwOp != TAVO_FEED_OP_DELETE) || (!put && c.dwSize != 0) ||
      (put && (c.dwSize != d->Shape.dwRecordDataSize || bufSize - sizeof c < c.dwSize)))
    return errDV_BAD_PARAMETER;
  const uint8_t* data = static_cast<const uint8_t*>(buf) + sizeof c;
  // The lock is held from the look into the feed to the change, so no
  // local change slips in between; the record method nests in it.
  MethodFrame frame(obj, MethodRules{"apply a fleet change to", kRecordLockMs, nullptr});
  if (!frame.entered()) return frame.Finish(frame.refusal());
  if (PendingHere(static_cast<FeedHeader*>(d->pFeed), c.qwId)) return TAVO_FEED_SKIPPED;
  return put ? UpdateRecord(obj, &c.qwId, data) : DeleteRecord(obj, &c.qwId);
}

}  // namespace tavo
