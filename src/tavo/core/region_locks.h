// The lock area of a region's control block as the frame sees it: the
// whole region's lock word, the reader slots of the changes that hold
// only their cluster, and the registration bits the whole-region taker
// walks (docs/ARCHITECTURE.md, "Locks"). The cluster locks and their
// journals follow it (storage/control.h).
#pragma once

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
  // Bit n: reader slot n was used in this region; the only slots a
  // whole-region taker looks at. Set once per thread, never cleared.
  alignas(64) uint64_t qwRegistered[kReaderSlots / 64];
  ReaderSlot Readers[kReaderSlots];
};

static_assert(sizeof(ReaderSlot) == 64);
static_assert(sizeof(RegionLocks) % 64 == 0);

}  // namespace tavo
