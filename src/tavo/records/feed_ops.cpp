// The agent's side of the change feed (include/tavo/feed.h): the claim,
// the status, the drain of each noted ID's last change, and the apply that
// leaves alone an ID whose local change is still in the feed.
#include "tavo/records/feed_ops.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "tavo/records/frame.h"
#include "tavo/records/remove.h"
#include "tavo/records/update.h"
#include "tavo/storage/feed.h"

namespace tavo {

namespace {

constexpr uint32_t Padded(uint32_t n) { return (n + 7u) & ~7u; }

bool IsAgent(const DatabaseObject* d) { return d->bFeedAgent && d->pFeed; }

tERROR NotAgent(hOBJECT obj, const char* op) {
  Trace(obj, kTraceError, "tavo\t%s: the object is not the database's agent", op);
  NoteFailure(obj, "the object is not the database's agent");
  return errFAILURE;
}

// A slot's word and ID; the slot holds the change of position 'pos' when
// the word names pos's lap (it is stored last, and a writer never writes
// a slot whose position the agent has not committed).
struct SlotRead {
  uint64_t word, id;
  bool Holds(uint64_t pos, uint32_t bits) const { return FeedSlotHolds(word, pos, bits); }
};
SlotRead ReadSlot(const FeedSlot* s) {
  SlotRead r;
  r.word = __atomic_load_n(&s->qwWord, __ATOMIC_ACQUIRE);
  r.id = __atomic_load_n(&s->qwId, __ATOMIC_RELAXED);
  return r;
}

void Touch(FeedHeader* f, uint32_t bucket) {
  if (f->dwTouched < kFeedTouchedMax)
    f->Touched[f->dwTouched++] = bucket;
  else
    f->dwTouched = kFeedTouchedMax + 1;
}

// Commit (done = read) or rewind (read = done) every log and every bucket
// drained since the last commit.
void Settle(FeedHeader* f, bool commit) {
  for (uint32_t i = 0; i < f->dwLogs; ++i) {
    FeedLog* log = FeedLogAt(f, i);
    if (commit)
      __atomic_store_n(&log->qwDone, log->qwRead, __ATOMIC_RELEASE);
    else
      log->qwRead = log->qwDone;
  }
  FeedAgentBucket* ab = FeedAgentBuckets(f);
  auto one = [&](uint32_t b) {
    FeedAgentBucket& a = ab[b];
    if (commit) {
      a.qwDoneCount = a.qwReadCount, a.qwDoneMax = a.qwReadMax, a.qwDoneLost = a.qwReadLost;
    } else {
      a.qwReadCount = a.qwDoneCount, a.qwReadMax = a.qwDoneMax, a.qwReadLost = a.qwDoneLost;
    }
  };
  if (f->dwTouched <= kFeedTouchedMax) {
    for (uint32_t i = 0; i < f->dwTouched; ++i) one(f->Touched[i]);
  } else {
    for (uint32_t b = 0; b < FeedBuckets(f); ++b) one(b);
  }
  if (!commit) f->bScanLost = 1;  // ranges handed out are owed again
  f->dwTouched = 0;
}

// Whether a change of 'id' noted here waits in the feed, not yet drained
// (or may: a change no log had room for). Under the lock of the ID's
// cluster, which every change of the ID is noted under.
bool PendingHere(FeedHeader* f, uint64_t id) {
  const uint32_t b = FeedBucketOf(f, id);
  const FeedAgentBucket& a = FeedAgentBuckets(f)[b];
  const uint64_t lost = __atomic_load_n(FeedLost(f) + b, __ATOMIC_ACQUIRE);
  if (lost != a.qwReadLost) return true;
  if (__atomic_load_n(FeedCounts(f) + b, __ATOMIC_ACQUIRE) == a.qwReadCount + lost) return false;
  // Some change of the bucket waits: of this ID?
  const uint32_t bits = FeedSlotBits(f);
  for (uint32_t i = 0; i < f->dwLogs; ++i) {
    FeedLog* log = FeedLogAt(f, i);
    for (uint64_t pos = log->qwRead, end = pos + f->dwLogSlots; pos < end; ++pos) {
      SlotRead s = ReadSlot(FeedSlotAt(f, log, pos));
      if (!s.Holds(pos, bits)) break;
      if (s.id == id) return true;
    }
  }
  return false;
}

// Drains between two looks for logs whose writer died without giving them
// back (a kill): such a log, once drained, is free again.
constexpr uint32_t kReclaimEvery = 1000;

void ReclaimDeadLogs(FeedHeader* f) {
  if (f->dwReclaimIn) {
    --f->dwReclaimIn;
    return;
  }
  f->dwReclaimIn = kReclaimEvery;
  for (uint32_t i = 0; i < f->dwLogs; ++i) {
    FeedLog* log = FeedLogAt(f, i);
    uint64_t owner = __atomic_load_n(&log->qwOwner, __ATOMIC_ACQUIRE);
    if (owner == 0 || owner > 0x7FFFFFFF) continue;
    if (!platform::ProcessGone(static_cast<uint32_t>(owner))) continue;
    if (ReadSlot(FeedSlotAt(f, log, log->qwRead)).Holds(log->qwRead, FeedSlotBits(f))) continue;
    // Drained to its end (a slot the writer died in is passed over).
    __atomic_store_n(&log->qwEnd, log->qwRead, __ATOMIC_RELAXED);
    __atomic_compare_exchange_n(&log->qwOwner, &owner, 0, false, __ATOMIC_RELEASE,
                                __ATOMIC_RELAXED);
  }
}

// What a drain collects: the last change of each ID among the slots read.
struct Taken {
  uint64_t id, order, word;
  FeedSlot* slot;
  uint32_t op;
  bool recheck;
};

// The size of one change in the batch.
uint32_t ChangeBytes(uint32_t op, uint32_t dataSize) {
  return static_cast<uint32_t>(sizeof(TavoFeedChange)) + (op == TAVO_FEED_OP_PUT ? Padded(dataSize) : 0);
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

// Buckets with changes no log had room for, as ranges, while they fit.
// False when the batch had no room for all of them.
bool DrainLost(FeedHeader* f, Writer* w) {
  FeedAgentBucket* ab = FeedAgentBuckets(f);
  for (uint32_t b = 0; b < FeedBuckets(f); ++b) {
    const uint64_t lost = __atomic_load_n(FeedLost(f) + b, __ATOMIC_ACQUIRE);
    if (lost == ab[b].qwReadLost) continue;
    if (!w->Fits(sizeof(TavoFeedChange))) return false;
    // Every change counted so far is covered by the range's records as the
    // agent reads them next: an older one drained later is rechecked.
    const uint64_t count = __atomic_load_n(FeedCounts(f) + b, __ATOMIC_ACQUIRE);
    w->Put(FeedBucketFirst(f, b), FeedBucketLast(f, b), TAVO_FEED_OP_RANGE, 0);
    Touch(f, b);
    ab[b].qwReadLost = lost;
    if (count > ab[b].qwReadMax) ab[b].qwReadMax = count;
  }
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
      f->dwCursorBytes = 0;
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
    FeedStopNotes(d);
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

tERROR GetFeedCursorProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  DatabaseObject* d = Data(obj);
  if (!IsAgent(d)) return NotAgent(obj, "Feed");
  const FeedHeader* f = static_cast<FeedHeader*>(d->pFeed);
  const uint32_t bytes = f->dwCursorBytes <= sizeof f->Cursor ? f->dwCursorBytes : 0;
  *size = bytes;
  if (!buf) return 0;
  if (bufSize < bytes) return errBUFFER_SMALL;
  std::memcpy(buf, f->Cursor, bytes);
  return 0;
}

tERROR SetFeedCursorProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = bufSize;
  if (!buf) return 0;
  DatabaseObject* d = Data(obj);
  if (!IsAgent(d)) return NotAgent(obj, "Feed");
  FeedHeader* f = static_cast<FeedHeader*>(d->pFeed);
  if (bufSize > sizeof f->Cursor) return errDV_BAD_PARAMETER;
  std::memcpy(f->Cursor, buf, bufSize);
  f->dwCursorBytes = bufSize;
  return 0;
}

tERROR GetFeedChangesProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = sizeof(TavoFeedBatch);
  if (!buf) return 0;
  if (bufSize < sizeof(TavoFeedBatch)) return errBUFFER_SMALL;
  DatabaseObject* d = Data(obj);
  if (!IsAgent(d)) return NotAgent(obj, "Feed");
  // No lock: the logs are read slot by slot, each checked whole, so the
  // drain never holds back a change.
  FeedHeader* f = static_cast<FeedHeader*>(d->pFeed);
  Writer w{static_cast<uint8_t*>(buf), bufSize, sizeof(TavoFeedBatch), 0};
  const uint32_t dataSize = f->dwDataSize;
  ReclaimDeadLogs(f);
  // Each log from where it was read, each ID once with its last
  // change; a change older than one of its bucket already handed out is
  // handed out to be checked against the record.
  FeedAgentBucket* ab = FeedAgentBuckets(f);
  // Kept from drain to drain: only the agent's thread drains.
  static thread_local std::vector<Taken> taken;
  static thread_local std::unordered_map<uint64_t, size_t> where;
  taken.clear();
  where.clear();
  uint64_t bytes = w.at;
  const uint32_t logs = f->dwLogs;
  const uint32_t start = f->dwDrainNext % logs;
  const uint32_t bits = FeedSlotBits(f);
  bool full = false;
  uint32_t i = 0;
  for (; i < logs && !full; ++i) {
    FeedLog* log = FeedLogAt(f, (start + i) % logs);
    uint64_t pos = log->qwRead;
    for (const uint64_t end = pos + f->dwLogSlots; pos < end; ++pos) {
      FeedSlot* slot = FeedSlotAt(f, log, pos);
      const SlotRead s = ReadSlot(slot);
      if (!s.Holds(pos, bits)) break;
      const uint32_t op = FeedOpOf(s.word);
      const uint64_t order = FeedOrderOf(s.word);
      auto it = where.find(s.id);
      const uint64_t grow = it == where.end() ? ChangeBytes(TAVO_FEED_OP_PUT, dataSize) : 0;
      if (bytes + grow > bufSize) {
        full = true;
        break;
      }
      const uint32_t b = FeedBucketOf(f, s.id);
      FeedAgentBucket& a = ab[b];
      const bool recheck = order <= a.qwReadMax;
      if (!recheck) a.qwReadMax = order;
      ++a.qwReadCount;
      Touch(f, b);
      if (it == where.end()) {
        where.emplace(s.id, taken.size());
        taken.push_back({s.id, order, s.word, slot, op, recheck});
        bytes += grow;
      } else if (order > taken[it->second].order) {
        taken[it->second] = {s.id, order, s.word, slot, op, recheck};
      }
    }
    log->qwRead = pos;
  }
  f->dwDrainNext = (start + i) % logs;
  // The data of each change taken, checked whole: a slot written again
  // meanwhile (the ring came round: it cannot while its position is not
  // committed) would show another word.
  for (const Taken& t : taken) {
    if (t.recheck) {
      w.Put(t.id, t.op, TAVO_FEED_OP_RECHECK, 0);
      continue;
    }
    uint8_t* out = w.Put(t.id, 0, t.op, t.op == TAVO_FEED_OP_PUT ? dataSize : 0);
    if (t.op == TAVO_FEED_OP_PUT) std::memcpy(out, FeedSlotData(t.slot), dataSize);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&t.slot->qwWord, __ATOMIC_RELAXED) != t.word) {
      // Cannot happen while writers respect the commit; the record is
      // checked instead of trusting the copy.
      w.at -= ChangeBytes(t.op, dataSize);
      --w.count;
      w.Put(t.id, t.op, TAVO_FEED_OP_RECHECK, 0);
    }
  }
  // Then the changes no log had room for, as the ranges of their buckets,
  // after the changes drained (the records they read are newer). A log
  // that overflowed says so.
  bool scan = f->bScanLost != 0;
  for (uint32_t i = 0; i < f->dwLogs; ++i) {
    FeedLog* log = FeedLogAt(f, i);
    const uint64_t over = __atomic_load_n(&log->qwOverflows, __ATOMIC_ACQUIRE);
    if (over != log->qwSeenOverflows) {
      log->qwSeenOverflows = over;
      scan = true;
    }
  }
  if (scan) {
    f->bScanLost = 0;
    if (!DrainLost(f, &w)) f->bScanLost = 1;
  }
  if (w.count == 0 && full) return errBUFFER_SMALL;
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
