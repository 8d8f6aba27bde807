// The change feed of a live region (include/tavo/feed.h): a shared object
// of its own, "<mapping name>.feed", made when an agent first claims the
// feed and held by every object that noted a change into it since.
//
// Every object that changes records writes its changes, in the order it
// makes them, into a log of its own (claimed at its first change, given
// back at its detach): a ring of slots, each a word (the lap of the ring it
// was written in and the change's kind), the ID and the data it stored. A
// writer's slots follow each other, so its stores fill one line after the
// other, and they are all it stores: it writes no line another writer
// writes, and the lines the agent read are not written again until the
// ring comes round.
//
// The agent reads the logs without the lock: a slot counts once its word
// names the lap the agent expects at that position (the word is stored
// last), and a writer never writes a slot the agent has not committed.
// Changes of one ID in two logs are ordered by when the agent read them:
// every visit of a log has a stamp, and a log's slots past where a visit
// found the writer's end were written after that visit. A change found in
// a log whose last end came before the stamp of another handout of its ID
// (or of its bucket's range) may be the older one: it is handed out to be
// checked against the record instead.
//
// The IDs are split into buckets by their top bits. A change its log has
// no room for is counted lost in its bucket (a dense array of words); the
// agent then hands out the bucket's whole range.
//
// Cost of a change: with the feed off, one load of a control-block word;
// with it on, a call through the object's quick way and the slot's stores.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <tavo/feed.h>
#include <tavo/format.h>

#include "tavo/core/object.h"
#include "tavo/storage/control.h"

namespace tavo {

constexpr uint32_t kFeedMagic = 0x44454546u;  // "FEED"
constexpr uint32_t kFeedVersion = 5;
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
  // lap << 2 | op: the ring's lap at the slot's position (its low 6 bits)
  // and the op (never 0, so a slot never written is no change). Stored last.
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
  // The stamp of the last visit that found the writer's end (the slot of
  // its position not yet written): at qwRead, and at qwDone.
  uint64_t qwReadEnd;
  uint64_t qwDoneEnd;
  uint64_t Reserved2[3];
};
static_assert(sizeof(FeedLog) == 128);

// What the agent keeps of a bucket, as handed out (read) and as committed
// (done): the lost changes a range covered, the stamp of the last visit
// (or range) that handed out a change of the bucket, and of the last range.
struct FeedAgentBucket {
  uint64_t qwReadLost, qwDoneLost;
  uint64_t qwReadStamp, qwDoneStamp;
  uint64_t qwReadRange, qwDoneRange;
};

// What the agent's object keeps in its own memory: for each of 2^16
// slices of the IDs (by a hash), the largest stamp a change of an ID of
// the slice was handed out with, for handouts with stamps from qwSince on
// (older ones are known by their buckets' stamps only). An ID sharing its
// slice with another recently handed out may be rechecked needlessly,
// never the other way round.
constexpr uint32_t kFeedHandedBits = 16;
struct FeedAgentMemory {
  std::vector<uint64_t> Handed = std::vector<uint64_t>(size_t{1} << kFeedHandedBits);
  uint64_t qwSince = 0;
  // A slice: the top bits of the ID's Fibonacci hash.
  static constexpr uint32_t kDrop = 64 - kFeedHandedBits;
  uint64_t& Of(uint64_t id) { return Handed[(id * 0x9E3779B97F4A7C15ull) >> kDrop]; }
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
  // different clusters may then share a lost count and raise it atomically.
  uint32_t bShared;
  uint32_t dwDataSize;
  uint32_t dwSlotBytes;  // sizeof(FeedSlot) + dwDataSize padded to 8
  uint64_t qwBytes;
  // Offsets from the start of the object: the buckets' lost counts (a
  // word each), the agent's buckets, then the logs (each log's pages are
  // taken by its first writer).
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
  uint64_t qwStamp;      // the last stamp given to a visit of a log or a range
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
// The agent object's own memory of its handouts, made on first use.
FeedAgentMemory* FeedAgentMemoryOf(DatabaseObject* d);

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
