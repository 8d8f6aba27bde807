// The change feed of a live region (include/tavo/feed.h): a shared object
// of its own, "<mapping name>.feed", made when an agent first claims the
// feed and held by every object that noted a change into it since.
//
// The IDs are split into buckets by their top bits, at least as many as the
// region may ever have clusters, so the changes of one bucket are made
// under one cluster's exclusion and no line of the feed is written by the
// changes of two clusters. A bucket is a head (changes noted so far) on a
// line of its own and a ring of slots: the position and kind of the change,
// the ID and the data it stored. The agent reads the rings without the
// lock (each slot is a sequence lock: its position word before and after);
// its cursors lie apart, and writers never touch them.
//
// Cost of a change: with the feed off, one load of a control-block word;
// with it on, the stores of one slot and of the head, into lines that only
// this bucket's writers and the agent touch.
#pragma once

#include <cstdint>
#include <cstring>

#include <tavo/feed.h>

#include "tavo/core/object.h"
#include "tavo/storage/control.h"

namespace tavo {

constexpr uint32_t kFeedMagic = 0x44454546u;  // "FEED"
constexpr uint32_t kFeedVersion = 2;
constexpr uint32_t kFeedReady = 0x59444552u;  // "REDY"
// Most buckets a feed has: the drain reads every head.
constexpr uint32_t kFeedMaxBucketBits = 12;
constexpr uint32_t kFeedHeaderBytes = 4096;
// Buckets drained since the last commit that the header remembers; past it
// a commit walks every cursor.
constexpr uint32_t kFeedTouchedMax = 256;

// The head of a slot; the data (dwDataSize bytes, padded to 8) follows.
struct FeedSlot {
  uint64_t qwSeq;  // (position + 1) << 2 | op; 0 while being written
  uint64_t qwId;
};

struct FeedCursor {
  uint64_t qwRead;  // next position the drain hands out
  uint64_t qwDone;  // next position not yet committed
  uint64_t qwStuckSince;  // drain rounds a slot has been seen unfinished
  uint64_t qwReserved;
};

struct FeedHeader {
  uint32_t dwMagic;
  uint32_t dwVersion;
  uint32_t dwState;       // kFeedReady once built
  uint32_t dwBucketBits;  // buckets = 1 << dwBucketBits
  uint32_t dwSlots;       // per bucket, a power of two
  uint32_t dwStride;      // bytes per bucket: a head line and the slots
  // 1 when the buckets may be fewer than the region's clusters: writers of
  // different clusters may then share a bucket and reserve slots atomically.
  uint32_t bShared;
  uint32_t dwDataSize;
  uint32_t dwSlotBytes;  // sizeof(FeedSlot) + dwDataSize padded to 8
  uint32_t dwReserved;
  uint64_t qwBytes;
  uint64_t qwBucketsAt;  // offsets from the start of the object
  uint64_t qwCursorsAt;
  uint8_t NameDigest[16];
  // Written by the agent only, read by anyone.
  alignas(64) TavoFeedStatus Status;
  uint32_t dwDrainNext;  // the bucket the next drain starts at
  uint32_t dwTouched;    // buckets listed in Touched, or kFeedTouchedMax + 1
  uint32_t Touched[kFeedTouchedMax];
};
static_assert(sizeof(FeedHeader) <= kFeedHeaderBytes);

inline uint32_t FeedBuckets(const FeedHeader* f) { return 1u << f->dwBucketBits; }

inline uint32_t FeedBucketOf(const FeedHeader* f, uint64_t id) {
  return f->dwBucketBits ? static_cast<uint32_t>(id >> (64 - f->dwBucketBits)) : 0;
}

inline uint64_t* FeedHead(FeedHeader* f, uint32_t bucket) {
  return reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(f) + f->qwBucketsAt +
                                     uint64_t{bucket} * f->dwStride);
}

// The slot of a bucket's position 'pos'.
inline FeedSlot* FeedSlotAt(FeedHeader* f, uint32_t bucket, uint64_t pos) {
  return reinterpret_cast<FeedSlot*>(reinterpret_cast<uint8_t*>(FeedHead(f, bucket)) + 64 +
                                     (pos & (f->dwSlots - 1)) * f->dwSlotBytes);
}
inline uint8_t* FeedSlotData(FeedSlot* s) { return reinterpret_cast<uint8_t*>(s + 1); }

inline FeedCursor* FeedCursors(FeedHeader* f) {
  return reinterpret_cast<FeedCursor*>(reinterpret_cast<uint8_t*>(f) + f->qwCursorsAt);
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
  FeedNoteOn(d, id, op, data);
}

}  // namespace tavo
