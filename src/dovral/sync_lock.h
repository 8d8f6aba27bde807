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
  // Who claimed the slot, for the waiting notices of programs (read-only,
  // never used to decide anything): process and thread id as the claimer
  // sees them, valid while 'ownerGen' equals 'gen' (a claimer of an older
  // layout writes neither, and its slot reads as unknown).
  int32_t ownerPid;
  int32_t ownerTid;
  uint32_t ownerGen;
};
static_assert(sizeof(LockSlot) == 64, "the slot table's layout is shared by every process");

inline constexpr uint32_t kLockMagic = 0x324B4C44;  // "DLK2"
// LockBlock::cut once a block lost its pages under its users and was put
// back: its tokens and generations no longer tell who lives.
inline constexpr uint32_t kCutMark = 0x54554331;  // "1CUT"

inline constexpr uint32_t kSlotBits = DV_SYNC_SLOT_BITS;
inline constexpr uint32_t kSlots = 1u << kSlotBits;  // threads holding an id at once
inline constexpr uint32_t kGenLimit = 1u << (32 - kSlotBits);

struct LockBlock {
  uint32_t magic;  // kLockMagic once everything below is initialised
  uint32_t size;   // sizeof(LockBlock) of the creator
  // 0, or kCutMark from the rebuild of a block cut short under its users
  // until a build that nobody else maps: while it is set (or the magic is
  // gone), whether an id lives is asked of its id mark (IdLive), never of
  // the slot table.
  uint32_t cut;
  alignas(64) DvSyncWords words;
  LockSlot slots[kSlots];
};

// Initialises a fresh block's words and slots; false when a token cannot
// be made.
bool InitLockBlock(LockBlock* b);
// Makes every slot's token again and sets each slot's generation afresh
// from 'seed' (0: all zero, as a fresh block's), leaving the lock's words
// as they are: for a block whose slots were lost under live users, whose
// ids must then not meet the new ones. False when a token cannot be made.
bool InitLockSlots(LockBlock* b, uint32_t seed);

// Every thread's id at a lock is also marked outside the block, by a lock
// on a byte of the object's file that the id names, kept while the thread
// lives (the kernel drops it with the process): a block cut short loses
// its tokens and generations, not these marks. Kept by the object guard
// (sync.cpp).
//
// Marks 'id' as this thread's; false when a live thread has it already.
bool MarkId(LockBlock* b, uint32_t id);
// The thread behind 'id' ended.
void DropId(LockBlock* b, uint32_t id);
// Whether a live thread, of this process or another, has 'id'.
bool IdLive(LockBlock* b, uint32_t id);
// The process's view of a block, made once and kept for the life of the
// process, as the mapping is; 'methods' is the table it stands for.
DvSyncView* ViewOf(LockBlock* b, const DvFn* methods);

tERROR TableLock(hOBJECT sync, uint32_t timeoutMs);
tERROR TableRelease(hOBJECT sync);

}  // namespace dovral
