// The undo journal's primitives: opening it with the bytes a change is
// about to overwrite, marking steps, closing it. Every change made under
// the lock opens it before its first store into the region and closes it
// after its last.
//
// Ordering: a process killed at any instruction has made exactly the
// stores that precede that instruction in program order (its store buffer
// drains; the next holder takes the lock only after the kernel has reaped
// it). So the only order to keep is the compiler's: a journal word is
// stored between two compiler barriers, and no fence instruction is
// needed on the record path.
#pragma once

#include <atomic>
#include <cstring>

#include "tavo/storage/control.h"
#include "tavo/storage/crash_point.h"

namespace tavo {

enum JournalOp : uint32_t {
  kJournalIdle = 0,
  kJournalInsert = 1,     // undo: the cluster's image and count
  kJournalOverwrite = 2,  // undo: the record's image
  kJournalDelete = 3,     // undo: the cluster's image and count
  kJournalEvict = 4,      // undo: the cluster's image and count
  kJournalPurge = 5,      // redo: the purge from the journaled cluster on
  kJournalClear = 6,      // redo: one empty cluster
  kJournalGrow = 7,       // undo before the grown header, redo of the split after it
  kJournalSave = 8,       // redo: every access count 0; the header's bookkeeping restored
  kJournalRepair = 9,     // undo: the image of the cluster being repaired
};

const char* JournalOpName(uint32_t op);

// qwSplit before the first step of a growth's split.
constexpr uint64_t kNoSplit = ~uint64_t{0};

template <class T>
inline void JournalStore(T* word, T value) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Opens the journal for a change inside one cluster: the image of its
// bytes [offset, offset + length) and its count. False, with nothing
// stored, when the range does not fit the journal's image area (a header
// that strays from the region's shape).
inline bool JournalOpenCluster(RegionControl* c, uint32_t op, uint32_t index,
                               const uint8_t* cluster, uint32_t offset, uint32_t length) {
  if (uint64_t{offset} + length > c->dwClusterSize) return false;
  RegionJournal& j = c->jr;
  if (op != kJournalOverwrite) ++c->qwChangeCount;
  j.dwCluster = index;
  j.dwOffset = offset;
  j.dwLength = length;
  j.dwCount = Load32(cluster);
  std::memcpy(JournalImage(c), cluster + offset, length);
  JournalStore(&j.dwOp, op);
  return true;
}

// Opens the journal for a change that starts from the header: a copy of it.
inline void JournalOpenHeader(RegionControl* c, uint32_t op, const DatabaseHeader* h,
                              bool movesRecords) {
  RegionJournal& j = c->jr;
  if (movesRecords) ++c->qwChangeCount;
  std::memcpy(&j.Header, h, sizeof j.Header);
  j.bImage = 0;
  j.dwPhase = 0;
  j.dwCluster = 0;
  j.qwSplit = kNoSplit;
  JournalStore(&j.dwOp, op);
}

// Within a change across clusters (purge, repair): the image of the whole
// cluster about to change; until it is complete, bImage says it is not.
inline bool JournalImageCluster(RegionControl* c, uint32_t index, const uint8_t* cluster,
                                uint32_t count, uint32_t recordSize) {
  const uint64_t length = uint64_t{count} * recordSize;
  if (kCountSize + length > c->dwClusterSize) return false;
  RegionJournal& j = c->jr;
  JournalStore(&j.bImage, 0u);
  j.dwCluster = index;
  j.dwOffset = kCountSize;
  j.dwLength = static_cast<uint32_t>(length);
  j.dwCount = count;
  std::memcpy(JournalImage(c), cluster + kCountSize, j.dwLength);
  JournalStore(&j.bImage, 1u);
  return true;
}

// A closed journal's count is made one no cluster holds, so a stray store
// of an op into an idle journal names no image a recovery could copy back
// over the changes made since. A holder killed between the two stores
// leaves a complete change whose journal no recovery acts on.
constexpr uint32_t kJournalClosedCount = 0xFFFFFFFFu;

inline void JournalClose(RegionControl* c) {
  JournalStore(&c->jr.dwCount, kJournalClosedCount);
  JournalStore(&c->jr.dwOp, uint32_t{kJournalIdle});
}

// Puts a journaled image back: the cluster as it was when it was taken.
inline void JournalRestoreImage(RegionControl* c, uint8_t* cluster) {
  const RegionJournal& j = c->jr;
  std::memcpy(cluster + j.dwOffset, JournalImage(c), j.dwLength);
  Store32(cluster, j.dwCount);
}

}  // namespace tavo
