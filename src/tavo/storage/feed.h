// The change feed of a live region (include/tavo/feed.h): a shared object
// of its own, "<mapping name>.feed", made when an agent first claims the
// feed and held by every object that noted a change into it since.
//
// Every object that changes records writes its changes, in the order it
// makes them, into a log of its own (claimed at its first change, given
// back at its detach): a ring of slots, each a word (the change's order in
// its bucket, the lap of the ring it was written in, its kind), the ID and
// the data it stored. A writer's slots follow each other, so its stores
// fill one line after the other and the lines the agent read are not
// written again until the ring comes round.
//
// The IDs are split into buckets by their top bits, at least as many as the
// region may ever have clusters, so one bucket's changes are made under
// one cluster's exclusion. A bucket's count (a word of a dense array) is
// raised by each change: it orders the changes of one ID made by different
// objects, and tells the apply under the lock whether a change of the
// bucket waits undrained. A change its log has no room for is counted lost
// in its bucket; the agent then hands out the bucket's whole range.
//
// The agent reads the logs without the lock: a slot counts once its word
// names the lap the agent expects at that position (the word is stored
// last), and a writer never writes a slot the agent has not committed. The
// agent keeps its cursors and its per-bucket counts apart from anything
// writers write.
//
// Cost of a change: with the feed off, one load of a control-block word;
// with it on, the bucket's count and the slot's stores, the way kept in
// the object (its next slot, and how far it may go before it looks at the
// agent's commit again).
#pragma once

#include <cstdint>
#include <cstring>

#include <tavo/feed.h>
#include <tavo/format.h>

#include "tavo/core/object.h"
#include "tavo/storage/control.h"

namespace tavo {

constexpr uint32_t kFeedMagic = 0x44454546u;  // "FEED"
constexpr uint32_t kFeedVersion = 4;
constexpr uint32_t kFeedReady = 0x59444552u;  // "REDY"
// Most buckets a feed has: past them buckets are shared by clusters.
constexpr uint32_t kFeedMaxBucketBits = 12;
constexpr uint32_t kFeedHeaderBytes = 4096;
// Buckets drained since the last commit that the header remembers; past it
// a commit walks every bucket.
constexpr uint32_t kFeedTouchedMax = 256;
// Most logs, and the bounds of a log's slots.
constexpr uint32_t kFeedMaxLogs = 64;
constexpr uint32_t kFeedMinLogSlots = 16;
constexpr uint32_t kFeedMaxLogSlots = 32768;

// The head of a slot; the data (dwDataSize bytes, padded to 8) follows.
struct FeedSlot {
  // order << 8 | lap << 2 | op: the bucket's count with this change, the
  // ring's lap at the slot's position (its low 6 bits) and the op (never
  // 0, so a slot never written is no change). Stored last.
  uint64_t qwWord;
  uint64_t qwId;
};

constexpr uint64_t kFeedLapMask = 63;

// The lap bits of a position's word: a slot holds the change of position
// 'pos' when its word has them and an op.
inline uint64_t FeedLapOf(uint64_t pos, uint32_t slotBits) {
  return ((pos >> slotBits) & kFeedLapMask) << 2;
}
inline bool FeedSlotHolds(uint64_t word, uint64_t pos, uint32_t slotBits) {
  return (word & 3) != 0 && (word & (kFeedLapMask << 2)) == FeedLapOf(pos, slotBits);
}
inline uint64_t FeedOrderOf(uint64_t word) { return word >> 8; }
inline uint32_t FeedOpOf(uint64_t word) { return static_cast<uint32_t>(word & 3); }

// A log's first two lines; its slots follow.
struct FeedLog {
  // Its writer's line.
  uint64_t qwOwner;      // the writer's pid, 0 while the log is free
  uint64_t qwEnd;        // the position the next writer starts at
  uint64_t qwOverflows;  // changes the log had no room for
  uint64_t Reserved[5];
  // The agent's line.
  uint64_t qwRead;  // next position the drain hands out
  uint64_t qwDone;  // next position not yet committed: writers stop short of it
  uint64_t qwSeenOverflows;
  uint64_t Reserved2[5];
};
static_assert(sizeof(FeedLog) == 128);

// What the agent keeps of a bucket: entries handed out (read) and
// committed (done), the largest order among them, and the lost changes a
// range covered.
struct FeedAgentBucket {
  uint64_t qwReadCount, qwDoneCount;
  uint64_t qwReadMax, qwDoneMax;
  uint64_t qwReadLost, qwDoneLost;
};

struct FeedHeader {
  uint32_t dwMagic;
  uint32_t dwVersion;
  uint32_t dwState;       // kFeedReady once built
  uint32_t dwBucketBits;  // buckets = 1 << dwBucketBits
  uint32_t dwLogs;
  uint32_t dwLogSlots;    // per log, a power of two
  uint32_t dwLogStride;   // bytes per log: its two lines and the slots
  // 1 when the buckets may be fewer than the region's clusters: writers of
  // different clusters may then share a count and raise it atomically.
  uint32_t bShared;
  uint32_t dwDataSize;
  uint32_t dwSlotBytes;  // sizeof(FeedSlot) + dwDataSize padded to 8
  uint64_t qwBytes;
  // Offsets from the start of the object: the buckets' counts and lost
  // counts (a word each), the agent's buckets, then the logs (each log's
  // pages are taken by its first writer).
  uint64_t qwCountsAt;
  uint64_t qwLostAt;
  uint64_t qwAgentAt;
  uint64_t qwLogsAt;
  uint8_t NameDigest[16];
  // Written by the agent only, read by anyone.
  alignas(64) TavoFeedStatus Status;
  uint32_t dwDrainNext;  // the log the next drain starts at
  uint32_t dwTouched;    // buckets listed in Touched, or kFeedTouchedMax + 1
  uint32_t bScanLost;    // the next drain looks at every head's lost count
  uint32_t dwReclaimIn;  // drains until the next look for dead writers' logs
  uint32_t Touched[kFeedTouchedMax];
  // The agent's own bytes for its next run (PROP_FEED_CURSOR).
  uint32_t dwCursorBytes;
  uint8_t Cursor[TAVO_FEED_CURSOR_BYTES];
};
static_assert(sizeof(FeedHeader) <= kFeedHeaderBytes);

inline uint32_t FeedBuckets(const FeedHeader* f) { return 1u << f->dwBucketBits; }
inline uint32_t FeedSlotBits(const FeedHeader* f) {
  return static_cast<uint32_t>(__builtin_ctz(f->dwLogSlots));
}

// A bucket is the cluster the ID would have with dwBucketBits index bits.
inline uint32_t FeedBucketOf(const FeedHeader* f, uint64_t id) {
  return tavo_cluster_of(id, f->dwBucketBits);
}

inline uint64_t* FeedCounts(FeedHeader* f) {
  return reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(f) + f->qwCountsAt);
}
inline uint64_t* FeedLost(FeedHeader* f) {
  return reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(f) + f->qwLostAt);
}

inline FeedLog* FeedLogAt(FeedHeader* f, uint32_t log) {
  return reinterpret_cast<FeedLog*>(reinterpret_cast<uint8_t*>(f) + f->qwLogsAt +
                                    uint64_t{log} * f->dwLogStride);
}

// The slot of a log's position 'pos'.
inline FeedSlot* FeedSlotAt(FeedHeader* f, FeedLog* log, uint64_t pos) {
  return reinterpret_cast<FeedSlot*>(reinterpret_cast<uint8_t*>(log) + sizeof(FeedLog) +
                                     (pos & (f->dwLogSlots - 1)) * f->dwSlotBytes);
}
inline uint8_t* FeedSlotData(FeedSlot* s) { return reinterpret_cast<uint8_t*>(s + 1); }

inline FeedAgentBucket* FeedAgentBuckets(FeedHeader* f) {
  return reinterpret_cast<FeedAgentBucket*>(reinterpret_cast<uint8_t*>(f) + f->qwAgentAt);
}

// The first and last ID of a bucket.
inline uint64_t FeedBucketFirst(const FeedHeader* f, uint32_t bucket) {
  return f->dwBucketBits ? uint64_t{bucket} << (64 - f->dwBucketBits) : 0;
}
inline uint64_t FeedBucketLast(const FeedHeader* f, uint32_t bucket) {
  return f->dwBucketBits ? FeedBucketFirst(f, bucket) | (~uint64_t{0} >> f->dwBucketBits)
                         : ~uint64_t{0};
}

// The attached object's feed, opened on first use; null when the region
// has none (or it cannot be mapped: the change then goes unnoted).
FeedHeader* FeedOf(DatabaseObject* d);
// Opens the feed of the attached region, making and building it when it
// does not exist. Under the lock. Null on failure, traced.
FeedHeader* FeedOpenOrCreate(hOBJECT obj);
// Lets the object's mapping of the feed go (at detach).
void FeedDetach(DatabaseObject* d);

void FeedNoteOn(DatabaseObject* d, const void* id, uint32_t op, const void* data);

// Notes a change of the record 'id' (TAVO_FEED_OP_PUT with the data it
// stored, or TAVO_FEED_OP_DELETE with null) made by the object, after the
// change and under its lock. Nothing when the feed is off or the object is
// the agent.
inline void FeedNote(DatabaseObject* d, const void* id, uint32_t op, const void* data) {
  if (__atomic_load_n(&d->pControl->dwFeed, __ATOMIC_RELAXED) == 0) [[likely]]
    return;
  if (auto* note = d->pfnFeedNote) [[likely]]
    return note(d, id, op, data);
  FeedNoteOn(d, id, op, data);
}

// Sends the object's next notes the slow way (after the agent object's
// claim: not noted).
void FeedStopNotes(DatabaseObject* d);

}  // namespace tavo
