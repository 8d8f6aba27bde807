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

#include "tavo/core/copy.h"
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

// A journal and its image area: the region's own (whole-region changes),
// or a cluster lock's (the one change under that lock).
struct JournalRef {
  RegionJournal* j;
  uint8_t* image;
};
inline JournalRef MainJournal(RegionControl* c) { return {&c->jr, JournalImage(c)}; }

// Open: an op named and the sequence numbers apart (control.h).
inline bool JournalIsOpen(const RegionJournal& j) {
  return j.dwOp != kJournalIdle && j.dwSeqOpen != j.dwSeqClosed;
}

// The op word last, after the sequence number that makes it count.
inline void JournalStoreOp(RegionJournal& j, uint32_t op) {
  JournalStore(&j.dwSeqOpen, j.dwSeqClosed + 1);
  JournalStore(&j.dwOp, op);
}

// The change count of a whole-region holder (enumeration's cursor): raised
// first for the one-cluster changes that moved records since the last.
inline uint64_t ChangeCount(RegionControl* c) {
  if (__atomic_load_n(&c->bClusterMoved, __ATOMIC_RELAXED)) {
    __atomic_store_n(&c->bClusterMoved, 0u, __ATOMIC_RELAXED);
    ++c->qwChangeCount;
  }
  return c->qwChangeCount;
}

// Opens the journal r for a change inside one cluster: the image of its
// bytes [offset, offset + length) and its count. False, with nothing
// stored, when the range does not fit the journal's image area (a header
// that strays from the region's shape).
inline bool JournalOpenCluster(RegionControl* c, JournalRef r, uint32_t op, uint32_t index,
                               const uint8_t* cluster, uint32_t offset, uint32_t length) {
  if (uint64_t{offset} + length > c->dwClusterSize) return false;
  RegionJournal& j = *r.j;
  if (op != kJournalOverwrite) {
    if (r.j == &c->jr)
      ++c->qwChangeCount;
    else if (!__atomic_load_n(&c->bClusterMoved, __ATOMIC_RELAXED))
      __atomic_store_n(&c->bClusterMoved, 1u, __ATOMIC_RELAXED);
  }
  j.dwCluster = index;
  j.dwOffset = offset;
  j.dwLength = length;
  j.dwCount = Load32(cluster);
  CopyBytes(r.image, cluster + offset, length);
  JournalStoreOp(j, op);
  return true;
}
inline bool JournalOpenCluster(RegionControl* c, uint32_t op, uint32_t index,
                               const uint8_t* cluster, uint32_t offset, uint32_t length) {
  return JournalOpenCluster(c, MainJournal(c), op, index, cluster, offset, length);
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
  JournalStoreOp(j, op);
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

inline void JournalClose(RegionJournal& j) {
  JournalStore(&j.dwCount, kJournalClosedCount);
  JournalStore(&j.dwSeqClosed, j.dwSeqOpen);
  JournalStore(&j.dwOp, uint32_t{kJournalIdle});
}
inline void JournalClose(RegionControl* c) { JournalClose(c->jr); }

// Puts a journaled image back: the cluster as it was when it was taken.
inline void JournalRestoreImage(const RegionJournal& j, const uint8_t* image, uint8_t* cluster) {
  CopyBytes(cluster + j.dwOffset, image, j.dwLength);
  Store32(cluster, j.dwCount);
}
inline void JournalRestoreImage(RegionControl* c, uint8_t* cluster) {
  JournalRestoreImage(c->jr, JournalImage(c), cluster);
}

}  // namespace tavo
