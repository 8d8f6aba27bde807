// The per-object data block of the record database interface, the module's
// root handle and the two date functions it imports.
#pragma once

#include <cstddef>
#include <cstdint>

#include <dovral/dovral.h>
#include <tavo/tavo.h>

namespace tavo {

using DatabaseHeader = ::TavoFileHeader;
struct SecurityBlock;
struct DatabaseObject;
struct RegionControl;
struct RegionLocks;


// The shape an object attached with, in bytes and records. Every size a
// method copies by comes from here, never from the live header, which
// another process may change under the object.
struct RegionShape {
  uint32_t dwHeaderSize;
  uint32_t dwClusterSize;
  uint32_t dwRecordIDSize;
  uint32_t dwRecordDataSize;
  uint32_t dwRecordSize;
  // The header's words from dwIndexBits to RecordsPerCluster and the view's
  // size when they last passed the whole check: unchanged, they pass again.
  uint64_t qwSeen[6];
  uint32_t dwSeenMappedSize;
};

constexpr uint32_t kFileNameChars = 520;
constexpr uint32_t kMappingNameChars = 64;

// Field order is that of the interface's object block; fields after
// pSecurity are this implementation's own bookkeeping.
struct DatabaseObject {
  hOBJECT hSync;
  char szTempFile[kFileNameChars];
  void* hFile;     // platform file; null or kClosedFile when none
  void* hMapping;  // platform mapping; null when none
  uint8_t* pMappingView;
  DatabaseHeader* pHeader;
  uint32_t dwFlags;
  uint32_t dwScrambleState;
  uint32_t bClearNewPages;
  uint32_t dwClockCalls;
  uint32_t dwToday;
  uint32_t dwMaxAgeDays;
  uint32_t dwMaxSize;
  char szFileName[kFileNameChars];
  char szMappingName[kMappingNameChars];
  // The platform's name of the region: "TAVO" and the file name's whole
  // MD5 (szMappingName, its 32-bit fold, stays for traces).
  char szRegionName[kMappingNameChars];
  uint32_t dwMappedSize;
  SecurityBlock* pSecurity;
  // Depth of running methods on this object; a nested call (from a
  // cluster-full receiver) that would detach the object is refused.
  uint32_t dwBusy;
  // Set when the day clock failed: the next call asks the host again.
  uint32_t bClockRetry;
  // The attached region's control block (storage/control.h); null when
  // detached. Owned by the mapping, or by the object when bOwnControl.
  RegionControl* pControl;
  uint32_t bOwnControl;
  // The first fault the last region check found, for the last error.
  char szCheckFault[256];
  // The day an object stamps with while its clock has never answered; 0
  // until first needed.
  uint32_t dwDayGuess;
  // Why the running operation failed, noted where it failed (core/fail.h):
  // the system's error number, or a static text of the module's own.
  uint32_t dwFailErrno;
  const char* pszFailReason;
  // Taken from the header at each attach; zero while detached.
  RegionShape Shape;
  // Scopes of this object holding the attach lock "TAVOv2"
  // (core/host_calls.h); changed only by the lock's holder.
  uint32_t dwLockDepth;
  // The region lock of the attached region, in its control block; null
  // while detached, and for a region whose block is the object's own,
  // which the attach lock covers instead.
  DvSyncWords* pRegionWords;
  // Scopes of this object holding pRegionWords; changed only by its holder.
  uint32_t dwRegionDepth;
  // Raised by every detach: a scope that took the region lock before it
  // finds the lock given back with the region.
  uint32_t dwDetachGen;
  // Where EnumRecords' last answer lay (records/enum.cpp): ordinal
  // dwFirst is the first record of cluster dwCluster. Good while the
  // region's change count is still qwChange; bValid is cleared at detach.
  struct EnumCursor {
    const RegionControl* pControl;
    uint64_t qwChange;
    uint32_t dwCluster;
    uint32_t dwFirst;
    uint32_t bValid;
  } EnumPos;
  // The region's change feed as this object maps it (storage/feed.h): null
  // until the first change noted; bFeedAgent marks the agent's own object,
  // whose changes are not noted; dwFeedRetry counts changes until the next
  // try after the feed could not be opened. dwFeedLog is the object's own
  // log of the feed plus one (0: none yet), qwFeedPos its next position.
  // pfnFeedNote, when set, is the way the object's next note goes: the
  // quick one for its data size, into pFeedSlot while it is below
  // pFeedLimit (lap bits qwFeedLap, counted in pFeedCounts[ID >>
  // dwFeedShift]), else the slow one (no log yet, the agent's object, a log
  // full or at its lap's end). pFeedRunSlot is the slot of qwFeedPos.
  void* pFeed;
  void* hFeed;
  uint32_t dwFeedBytes;
  uint32_t dwFeedRetry;
  uint32_t bFeedAgent;
  uint32_t dwFeedLog;
  uint64_t qwFeedPos;
  void (*pfnFeedNote)(DatabaseObject* d, const void* id, uint32_t op, const void* data);
  uint8_t* pFeedSlot;
  uint8_t* pFeedLimit;
  uint8_t* pFeedRunSlot;
  uint64_t qwFeedLap;
  uint64_t* pFeedCounts;
  uint32_t dwFeedShift;
  // A view of the size the next doubling gives, mapped and its pages taken
  // with no lock held (storage/expand.h): the doubling's re-map takes it.
  // Or, when that failed for want of memory, the size and the errno.
  uint8_t* pGrownView;
  uint32_t dwGrownSize;
  uint32_t dwGrowErrno;
  // The view a re-map replaced while the object held its region: unmapped
  // when the object's last hold of the region is given back (ReleaseRegion),
  // so unmapping a large view is no part of any hold.
  uint8_t* pRetiredView;
  uint32_t dwRetiredSize;
  // The attached region's lock area (core/region_locks.h), beside
  // pRegionWords (its Whole): null when the region has none. The cluster
  // locks behind it number dwClusterLocks (a power of two).
  RegionLocks* pLocks;
  uint8_t* pClusterImages;  // the cluster locks' journal images, one cluster each
  uint32_t dwClusterLocks;
  // 1 + the reader slot this object last saw registered in the region.
  uint32_t dwReaderSeen;
  // Records this object's updates discarded at the size limit
  // (PROP_RECORDS_DISCARDED; wraps).
  uint32_t dwRecordsDiscarded;
  // PROP_SHARED_READS as set: what a region this object creates gets.
  uint32_t bSharedReadsAsked;
  // The attached region's setting (its control block's dwSharedReads):
  // lookups read without the lock and every hold bumps the sequence
  // words. Set at attach, cleared at detach.
  uint32_t bSharedReads;
  // Lookups this object answered without the lock (wraps): they are not
  // in any record's dwAccessCount.
  uint32_t dwSharedHits;
};

inline void* const kClosedFile = reinterpret_cast<void*>(~uintptr_t{0});

// Module-wide root handle, set by the entry at load.
extern hOBJECT g_root;

inline DatabaseObject* Data(hOBJECT obj) { return static_cast<DatabaseObject*>(obj->data); }

// The two imported date functions, filled at load.
extern DvNowFn g_Now;
extern DvDTIntervalGetFn g_DTIntervalGet;

}  // namespace tavo
