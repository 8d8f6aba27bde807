// The agent's side of the change feed (include/tavo/feed.h): the claim,
// the status, the drain of each noted ID's last change, and the apply that
// leaves alone an ID whose local change is still in the feed.
#include "tavo/records/feed_ops.h"

#include <cstring>

#include "tavo/records/frame.h"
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

// A slot's head read whole: the sequence the same before and after the ID.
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
// (or may: an unfinished slot of a shared bucket, an overflowed ring).
bool PendingHere(FeedHeader* f, uint64_t id) {
  const uint32_t b = FeedBucketOf(f, id);
  uint64_t pos = FeedCursors(f)[b].qwRead;
  for (uint32_t k = 0; k < f->dwSlots; ++k, ++pos) {
    SlotRead s = ReadSlot(FeedSlotAt(f, b, pos));
    if ((s.seq >> 2) == pos + 1) {
      if (s.id == id) return true;
      continue;
    }
    if ((s.seq >> 2) > pos + 1) return true;  // the ring went round
    return f->bShared && __atomic_load_n(FeedHead(f, b), __ATOMIC_ACQUIRE) > pos;
  }
  return true;  // a whole ring waiting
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

// One bucket's noted changes into the batch, each ID once with the last
// change noted of it. False when the batch has no room for them: nothing
// is taken. Reads the ring without the lock, and not its head: the slots
// say themselves whether they were written for the positions the agent
// expects, so the head's line stays with the bucket's writers.
bool DrainBucket(FeedHeader* f, uint32_t b, Writer* w) {
  FeedCursor* cur = FeedCursors(f) + b;
  const uint32_t dataSize = f->dwDataSize;
  const uint32_t one = static_cast<uint32_t>(sizeof(TavoFeedChange)) + Padded(dataSize);
  const bool first = cur->qwRead == cur->qwDone;
  auto range = [&] {
    if (!w->Fits(sizeof(TavoFeedChange))) return false;
    w->Put(FeedBucketFirst(f, b), FeedBucketLast(f, b), TAVO_FEED_OP_RANGE, 0);
    cur->qwRead = __atomic_load_n(FeedHead(f, b), __ATOMIC_ACQUIRE);
    cur->qwStuckSince = 0;
    if (first) Touch(f, b);
    return true;
  };
  // The last position of each ID among the ready ones.
  uint64_t ids[256];
  uint64_t last[256];
  uint32_t n = 0;
  uint64_t pos = cur->qwRead;
  const uint64_t end = pos + f->dwSlots;
  for (; pos < end; ++pos) {
    SlotRead s = ReadSlot(FeedSlotAt(f, b, pos));
    if ((s.seq >> 2) == pos + 1) {
      uint32_t k = 0;
      while (k < n && ids[k] != s.id) ++k;
      if (k == n) ids[n++] = s.id;
      last[k] = pos;
      continue;
    }
    if ((s.seq >> 2) > pos + 1) return range();  // overwritten: the ring went round
    // Not written (yet). A shared bucket's writer reserves its position
    // before it writes the slot: one that stays unfinished (it died there)
    // hands the bucket out whole after a while.
    if (f->bShared && __atomic_load_n(FeedHead(f, b), __ATOMIC_ACQUIRE) > pos) {
      if (++cur->qwStuckSince >= kStuckRounds) return range();
    } else {
      cur->qwStuckSince = 0;
    }
    break;
  }
  if (pos == cur->qwRead) return true;
  if (pos == end && (ReadSlot(FeedSlotAt(f, b, pos)).seq >> 2) > pos + 1) return range();
  if (!w->Fits(n * one)) return false;
  const uint32_t start = w->at, count = w->count;
  for (uint32_t k = 0; k < n; ++k) {
    FeedSlot* slot = FeedSlotAt(f, b, last[k]);
    const uint64_t seq = __atomic_load_n(&slot->qwSeq, __ATOMIC_ACQUIRE);
    const uint32_t op = static_cast<uint32_t>(seq & 3);
    uint8_t* out = w->Put(ids[k], 0, op, op == TAVO_FEED_OP_PUT ? dataSize : 0);
    if (op == TAVO_FEED_OP_PUT) std::memcpy(out, FeedSlotData(slot), dataSize);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&slot->qwSeq, __ATOMIC_RELAXED) != seq || (seq >> 2) != last[k] + 1) {
      // Overwritten while copied: the ring went round meanwhile.
      w->at = start;
      w->count = count;
      return range();
    }
  }
  if (first) Touch(f, b);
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
  DatabaseObject* d = Data(obj);
  if (!IsAgent(d)) return NotAgent(obj, "Feed");
  // No lock: the rings are read slot by slot, each checked whole, so the
  // drain never holds back a change.
  FeedHeader* f = static_cast<FeedHeader*>(d->pFeed);
  Writer w{static_cast<uint8_t*>(buf), bufSize, sizeof(TavoFeedBatch), 0};
  const uint32_t buckets = FeedBuckets(f);
  const uint32_t start = f->dwDrainNext % buckets;
  uint32_t i = 0;
  for (; i < buckets; ++i)
    if (!DrainBucket(f, (start + i) & (buckets - 1), &w)) break;
  if (i < buckets && w.count == 0) return errBUFFER_SMALL;
  f->dwDrainNext = (start + i) & (buckets - 1);
  TavoFeedBatch batch{w.count, w.at};
  std::memcpy(buf, &batch, sizeof batch);
  return 0;
}

tERROR SetFeedChangesProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = 4;
  if (!buf) return 0;
  if (bufSize < 4) return errBUFFER_SMALL;
  uint32_t commit = 0;
  std::memcpy(&commit, buf, 4);
  if (commit > 1) return errFAILURE;
  if (!IsAgent(Data(obj))) return NotAgent(obj, "Feed");
  Settle(static_cast<FeedHeader*>(Data(obj)->pFeed), commit == 1);
  return 0;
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
