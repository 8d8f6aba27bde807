// The lock inside a sync object's shared block: its layout, its set-up,
// and the table methods (Lock, Release) built on the inline fast path of
// dovral.h.
#pragma once

#include <dovral/dovral.h>
#include <pthread.h>

#include <cstdint>

namespace dovral {

// One slot per thread that has used the lock. The slot's thread holds
// 'token' (a robust mutex) for as long as it lives, so the kernel marks
// it dead the moment that thread ends, also when its process is killed.
// That, not a thread id, is how a waiter tells a live holder from a dead
// one: ids are never reused while a slot's generation stands.
struct alignas(64) LockSlot {
  pthread_mutex_t token;
  uint32_t gen;  // raised by every claim and every take-over
};

inline constexpr uint32_t kSlotBits = 11;
inline constexpr uint32_t kSlots = 1u << kSlotBits;  // threads holding an id at once
inline constexpr uint32_t kGenLimit = 1u << (32 - kSlotBits);

struct LockBlock {
  uint32_t magic;  // kLockMagic once everything below is initialised
  uint32_t size;   // sizeof(LockBlock) of the creator
  alignas(64) DvSyncWords words;
  LockSlot slots[kSlots];
};

// Initialises a fresh block's words and slots; false when a token cannot
// be made.
bool InitLockBlock(LockBlock* b);
// The process's view of a block, made once and kept for the life of the
// process, as the mapping is; 'methods' is the table it stands for.
DvSyncView* ViewOf(LockBlock* b, const DvFn* methods);

tERROR TableLock(hOBJECT sync, uint32_t timeoutMs);
tERROR TableRelease(hOBJECT sync);

}  // namespace dovral
