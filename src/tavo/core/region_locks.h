// The lock area of a region's control block as the frame sees it: the
// whole region's lock word, the reader slots of the changes that hold
// only their cluster, and the registration bits the whole-region taker
// walks (docs/ARCHITECTURE.md, "Locks"). The cluster locks and their
// journals follow it (storage/control.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include <dovral/dovral.h>

namespace tavo {

// One reader slot per id slot of the host's lock block: no two live
// threads share one.
constexpr uint32_t kReaderSlots = 1u << DV_SYNC_SLOT_BITS;

// A thread's own line: its id while it runs a one-cluster method of the
// region (it holds the region's shape still), 0 otherwise. Written only by
// that thread, and cleared by a whole-region taker once its thread died.
struct alignas(64) ReaderSlot {
  uint32_t dwId;
};

struct RegionLocks {
  // The whole region, exclusive. dwSuspect, on the same line, is set when
  // a one-cluster change may have been left open by a holder that died or
  // faulted: the next whole-region holder rolls every open cluster journal.
  alignas(64) DvSyncWords Whole;
  uint32_t dwSuspect;
  // A region with shared reads only: odd while a thread holds the region
  // whole (it may change any cluster and the shape), raised again when it
  // gives it back. Lookups without the lock read it before and after.
  uint32_t dwShapeSeq;
  // Bit n: reader slot n was used in this region; the only slots a
  // whole-region taker looks at. Set once per thread, never cleared.
  alignas(64) uint64_t qwRegistered[kReaderSlots / 64];
  ReaderSlot Readers[kReaderSlots];
};

// The sequence word of a cluster lock: the word right after its lock
// words (storage/control.h, ClusterLock::dwSeq). Odd while its holder, in
// a region with shared reads, may be changing its clusters.
inline uint32_t* ClusterSeqOf(DvSyncWords* w) { return reinterpret_cast<uint32_t*>(w + 1); }

// A sequence word's writer side (one writer at a time: the word's lock
// holder). Open: odd before the first store; a word found odd already was
// left by a holder that died or faulted and stays odd, so a lookup that
// read its last even value still sees a change. Close: even again, after
// the last store.
inline void SeqOpen(uint32_t* seq) {
  const uint32_t s = __atomic_load_n(seq, __ATOMIC_RELAXED);
  if (!(s & 1)) __atomic_store_n(seq, s + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}
inline void SeqClose(uint32_t* seq) {
  __atomic_store_n(seq, (__atomic_load_n(seq, __ATOMIC_RELAXED) | 1u) + 1, __ATOMIC_RELEASE);
}

static_assert(sizeof(ReaderSlot) == 64);
static_assert(offsetof(RegionLocks, dwShapeSeq) < 64);
static_assert(sizeof(RegionLocks) % 64 == 0);

}  // namespace tavo
