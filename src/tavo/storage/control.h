// The region's control block: bookkeeping every holder of a region shares
// but no file ever holds. It lies in the mapping's tail, beyond the header
// area and the creator's dwMaxSize, where no view of the region reaches;
// the header area and the saved bytes never see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <dovral/dovral.h>

#include "tavo/core/region_locks.h"
#include "tavo/storage/layout.h"

namespace tavo {

constexpr uint32_t kControlMagic = 0x4C52434Eu;  // "NCRL"
// 4: writers of a region with shared reads bump its sequence words.
constexpr uint32_t kControlVersion = 4;

// dwState: a region is usable only once its creator finished building it.
// A region found in any other state was left by a creator that died.
constexpr uint32_t kRegionBuilding = 0;
constexpr uint32_t kRegionReady = 0x52454459u;  // "YDER"

// The undo journal of the one change under way, if any. Every change made
// under the lock opens it before its first store into the region and
// closes it after its last; a lock holder that finds it open knows that
// the previous holder died in the middle of that change.
struct RegionJournal {
  uint32_t dwOp;       // kJournal* below; kJournalIdle when no change is under way
  uint32_t dwCluster;  // the cluster the image was taken from
  uint32_t dwOffset;   // byte offset of the image within that cluster
  uint32_t dwLength;   // bytes in the image
  uint32_t dwCount;    // the cluster's RecordsInCluster when the image was taken
  uint32_t bImage;     // multi-cluster changes: the image of dwCluster is complete
  // Each open raises dwSeqOpen, each close copies it into dwSeqClosed: a
  // journal is open only while they differ, so an op word stored into an
  // idle journal (a stray store) opens no change.
  uint32_t dwSeqOpen;
  uint32_t dwSeqClosed;
  // Growth: the source cluster being split (low word) and its count before
  // the split (high word), stored as one word so they never disagree.
  uint64_t qwSplit;
  uint32_t dwPhase;   // growth: 0 until the grown header is written, then 1
  uint32_t dwToday;   // purge: the day the purge measures ages from
  uint32_t dwMaxAge;  // purge: the record lifetime in days
  uint32_t dwReserved;
  DatabaseHeader Header;  // the header before the change (growth, clear, save)
};

struct RegionControl {
  // The words every locked operation reads first share one cache line:
  // dwMagic, bCheckPending and jr.dwOp (jr: the whole-region changes' journal).
  uint32_t dwMagic;        // kControlMagic
  uint32_t dwVersion;      // kControlVersion
  uint32_t dwSize;         // bytes of the block with its image area
  uint32_t dwState;        // kRegionBuilding or kRegionReady
  uint32_t bCheckPending;  // a full check is due (after a recovery)
  uint32_t dwCheckNext;    // the next cluster the sliced full check looks at
  // A change holding only its cluster moved records since the whole
  // region was last held: qwChangeCount is raised for it then (ChangeCount),
  // so those changes write this line once, not a counter every time.
  uint32_t bClusterMoved;
  uint32_t dwReserved0;
  RegionJournal jr;
  // MD5 of the file name the region belongs to (zero for a private region):
  // two names that share the 32-bit mapping name still tell apart.
  uint8_t NameDigest[16];
  // The shape the region was created with; a header that strays from it
  // is damage, whoever wrote it.
  uint32_t dwClusterSize;
  uint32_t dwHeaderSize;
  uint32_t dwDatabaseId;
  uint32_t dwRecordIDSize;
  uint32_t dwRecordDataSize;
  uint32_t dwCapacity;  // bytes a view may cover: dwHeaderSize + the creator's dwMaxSize
  // Raised by every change that moves records (insert, delete, eviction,
  // purge, clear, growth, load; not overwrites or lookups), before the
  // change's first store, so a reader that saw the same value twice under
  // the lock knows no record moved in between.
  uint64_t qwChangeCount;
  uint32_t dwRecoveries;  // changes rolled back or forward in this region
  // Closing objects that decided to save on their way out and have not
  // detached yet; one more closing object that sees only them besides
  // itself saves too, since its image is the newer.
  uint32_t dwLeavingSavers;
  // A growth to dwGrowthRefusedSize failed for want of memory at
  // qwGrowthRefusedNs (monotonic): until a while later, every holder
  // evicts instead of trying again.
  uint32_t dwGrowthRefusedSize;
  uint32_t dwGrowthRefusedErrno;
  uint64_t qwGrowthRefusedNs;
  // Nonzero once an agent turned the change feed on (storage/feed.h); read
  // by every change, written once.
  uint32_t dwFeed;
  // Nonzero: lookups read without the lock (records/shared_read.h), so
  // every writer bumps the sequence words. Set by the region's creator
  // before it is ready, never changed; every attacher follows it.
  uint32_t dwSharedReads;
  // The image area, dwClusterSize bytes, follows.
};

static_assert(offsetof(RegionControl, qwChangeCount) % 8 == 0);
static_assert(offsetof(RegionControl, jr) + sizeof(uint32_t) <= 64);
static_assert(sizeof(RegionControl) % 8 == 0);

inline uint8_t* JournalImage(RegionControl* c) {
  return reinterpret_cast<uint8_t*>(c) + sizeof(RegionControl);
}

// The lock of a group of clusters (index modulo the group count) with the
// journal of the one change under it, on its own line: its image lies in
// the area behind the locks (ClusterImage).
struct alignas(64) ClusterLock {
  DvSyncWords Words;
  // Odd while a holder of a region with shared reads changes the clusters
  // under this lock (ClusterSeqOf); unused otherwise.
  uint32_t dwSeq;
  RegionJournal jr;  // one-cluster changes only: dwOp to dwSeqClosed are used
};
static_assert(offsetof(ClusterLock, jr) + offsetof(RegionJournal, qwSplit) <= 64);
static_assert(offsetof(ClusterLock, dwSeq) == sizeof(DvSyncWords));

constexpr uint32_t kLockAlign = 64;
// Cluster locks of a region: 64 (each holder of a lock is short: eight
// processes meet on one of 64 as seldom as on one of 256 stripes, and the
// images cost a cluster each), fewer for clusters above 64 KiB so that
// their images stay within 4 MiB; a power of two.
inline uint32_t ClusterLockCount(uint32_t clusterSize) {
  uint32_t n = 64;
  while (n > 16 && uint64_t{n} * clusterSize > (uint64_t{4} << 20)) n /= 2;
  return n;
}

// The region's locks (core/region_locks.h), behind the journal's image on
// lines of their own: the block's place in the mapping depends on the
// creator's dwMaxSize, so they are aligned from the block's address, the
// same in every holder's mapping (the tail starts at the same page offset).
// The attach's cluster size, never the block's own (which damage may have
// changed), places them.
inline RegionLocks* LocksOf(RegionControl* c, uint32_t clusterSize) {
  const uintptr_t end = reinterpret_cast<uintptr_t>(JournalImage(c)) + clusterSize;
  return reinterpret_cast<RegionLocks*>((end + kLockAlign - 1) & ~uintptr_t{kLockAlign - 1});
}
inline ClusterLock* ClusterLocksOf(RegionLocks* l) { return reinterpret_cast<ClusterLock*>(l + 1); }
// Bytes of the lock words, reader slots and cluster locks (set to zero
// when a region is built), without the images behind them.
inline uint64_t LockWordBytes(uint32_t clusterSize) {
  return sizeof(RegionLocks) + uint64_t{ClusterLockCount(clusterSize)} * sizeof(ClusterLock);
}
inline uint8_t* ClusterImage(RegionLocks* l, uint32_t clusterSize, uint32_t lock) {
  return reinterpret_cast<uint8_t*>(l) + LockWordBytes(clusterSize) + uint64_t{lock} * clusterSize;
}

// Bytes of the control block of a region with clusters of that size.
inline uint32_t ControlBytes(uint32_t clusterSize) {
  return static_cast<uint32_t>(sizeof(RegionControl) + clusterSize + kLockAlign +
                               LockWordBytes(clusterSize) +
                               uint64_t{ClusterLockCount(clusterSize)} * clusterSize);
}

// The MD5 of a file name as the control block keeps it; zero for "".
void FileNameDigest(const char* fileName, uint8_t out[16]);

// Fills a zeroed or abandoned block for a region being built from 'h' by
// the object (its file name and capacity): state kRegionBuilding.
void ControlInit(hOBJECT obj, RegionControl* c, const DatabaseHeader* h, uint32_t capacity);
// The block is whole and belongs to a region of that cluster size.
bool ControlSound(const RegionControl* c, uint32_t clusterSize);
// The creator finished building: other objects may attach from now on.
void ControlMarkReady(RegionControl* c);

}  // namespace tavo
