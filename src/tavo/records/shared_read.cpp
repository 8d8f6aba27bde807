// Lookups without the lock (docs/ARCHITECTURE.md, "Shared reads").
//
// A reader stores nothing into the region or its control block. Writers
// keep two sequence words odd while they change what a reader may read:
// the cluster lock's (ClusterSeqOf: one-cluster changes under that lock)
// and the region's dwShapeSeq (whoever holds the region whole: growth,
// clear, eviction, purge, Save's image, recovery, the attach). A reader
// takes both before it reads and again after; equal and even, what it
// copied is one state of the record. Every size it reads by is the
// attached shape's or bounded by this object's own view, so a header
// changed under it (a growth) can send it to a wrong place in the view,
// never past it; the sequence words then tell it to read again.
#include "tavo/records/shared_read.h"

#include <cstring>

#include "platform/fault_guard.h"
#include "tavo/core/fail.h"
#include "tavo/records/frame.h"
#include "tavo/records/lookup.h"

namespace tavo {

namespace {

// Tries before the locked way: a writer holds a cluster for a few hundred
// nanoseconds; one that stays longer is waited for by the lock.
constexpr int kTries = 16;
// The largest payload copied aside before it is known to be whole.
constexpr uint32_t kMaxCopy = 4096;

enum class Answer { kHit, kMissing, kLocked };

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One lookup without the lock. kHit: 'copy' holds the payload, stamped
// today; kMissing: no such record in a still state; kLocked: the locked
// lookup must answer.
Answer TryRead(DatabaseObject* d, uint64_t key, uint32_t today, uint8_t* copy) {
  const DatabaseHeader* h = d->pHeader;
  RegionLocks* l = d->pLocks;
  const RegionControl* c = d->pControl;
  if (!h || !l || !c)
    return Answer::kLocked;
  const RegionShape& s = d->Shape;
  const uint32_t rs = s.dwRecordSize;
  const uint32_t ds = s.dwRecordDataSize;
  if (ds > kMaxCopy || rs == 0) return Answer::kLocked;
  const uint32_t mapped = d->dwMappedSize;
  for (int tries = 0; tries < kTries; ++tries) {
    const uint32_t shape = __atomic_load_n(&l->dwShapeSeq, __ATOMIC_ACQUIRE);
    if (shape & 1) {
      Pause();
      continue;
    }
    // What needs a holder first: a change left open, a check due, a
    // region grown past this view, a header that strayed.
    if (__atomic_load_n(&l->dwSuspect, __ATOMIC_RELAXED) ||
        __atomic_load_n(&c->jr.dwOp, __ATOMIC_RELAXED) != kJournalIdle ||
        __atomic_load_n(&c->bCheckPending, __ATOMIC_RELAXED) ||
        __atomic_load_n(&h->dwDatabaseSize, __ATOMIC_RELAXED) != mapped || !ShapeHolds(d, true))
      return Answer::kLocked;
    const uint32_t bits = __atomic_load_n(&h->dwIndexBits, __ATOMIC_RELAXED);
    const uint32_t perCluster = __atomic_load_n(&h->RecordsPerCluster, __ATOMIC_RELAXED);
    if (bits > 31 || kCountSize + uint64_t{perCluster} * rs > s.dwClusterSize)
      return Answer::kLocked;
    const uint32_t index = tavo_cluster_of(key, bits);
    const uint64_t end = s.dwHeaderSize + (uint64_t{index} + 1) * s.dwClusterSize;
    if (end > mapped) return Answer::kLocked;
    uint32_t* seq = ClusterSeqOf(&ClusterLockFor(d, index)->Words);
    const uint32_t before = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
    if (before & 1) {
      Pause();
      continue;
    }
    const uint8_t* cluster = d->pMappingView + s.dwHeaderSize + size_t{index} * s.dwClusterSize;
    const uint32_t count = __atomic_load_n(reinterpret_cast<const uint32_t*>(cluster), __ATOMIC_RELAXED);
    bool bad = count > perCluster;
    const uint8_t* found = nullptr;
    uint32_t day = 0;
    if (!bad) {
      const uint8_t* base = cluster + kCountSize;
      uint32_t lo = 0, hi = count;
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint8_t* rec = base + size_t{mid} * rs;
        const uint64_t k = Load64(rec);
        if (k == key) {
          found = rec;
          break;
        }
        if (k < key)
          lo = mid + 1;
        else
          hi = mid;
      }
      if (found) {
        if (ds) std::memcpy(copy, found + s.dwRecordIDSize, ds);
        day = Load32(found + rs - 8);
      }
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(seq, __ATOMIC_RELAXED) != before ||
        __atomic_load_n(&l->dwShapeSeq, __ATOMIC_RELAXED) != shape)
      continue;
    // A count beyond the cluster is the locked lookup's to trace.
    if (bad) return Answer::kLocked;
    if (!found) return Answer::kMissing;
    return day == today ? Answer::kHit : Answer::kLocked;
  }
  return Answer::kLocked;
}

}  // namespace

tERROR GetRecordShared(hOBJECT obj, const void* pRecordID, void* pRecordData) {
  DatabaseObject* d = Data(obj);
  // The day a hit is stamped with: the object's cached day, when this
  // lookup would not ask the host (the locked lookup asks it).
  const uint32_t calls = d->dwClockCalls;
  if ((calls & 0xFF) == 0 || d->bClockRetry || d->dwToday == 0 || TraceWanted(obj, kTraceDetail))
    return GetRecordLocked(obj, pRecordID, pRecordData);
  const uint32_t today = d->dwToday;
  alignas(16) uint8_t copy[kMaxCopy];
  Answer answer = Answer::kLocked;
  const void* id = pRecordID;
  void* out = pRecordData;
  // The caller's ID and buffer too are touched only under the guard: a
  // fault on either, or on the view, is the locked lookup's to meet and
  // trace (it meets it again).
  const uint32_t fault = platform::Guarded([&] {
    answer = TryRead(d, Load64(id), today, copy);
    if (answer == Answer::kHit && out && d->Shape.dwRecordDataSize) std::memcpy(out, copy, d->Shape.dwRecordDataSize);
  });
  if (fault || answer == Answer::kLocked) return GetRecordLocked(obj, pRecordID, pRecordData);
  ClearFailure(obj);
  if (answer == Answer::kMissing) return errNOT_FOUND;
  // As the locked lookup's day clock call: the host is still asked once
  // in 256 found lookups.
  d->dwClockCalls = calls + 1;
  ++d->dwSharedHits;
  return 0;
}

}  // namespace tavo
