// The change feed's shared object: its size and layout, opening, building
// and the note every change writes.
#include "tavo/storage/feed.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "tavo/core/guards.h"
#include "tavo/core/trace.h"
#include "tavo/storage/security.h"

namespace tavo {

namespace {

// Changes that pass unnoted before an object tries to open a feed again
// after it could not: a region's feed is made once, by its agent.
constexpr uint32_t kFeedRetryChanges = 4096;
// Bytes of the rings the feed aims at, whatever the number of buckets.
constexpr uint32_t kFeedRingBytes = 1024 * 1024;

// Most bytes the rings of a feed take: past it the buckets are fewer than
// the clusters and shared.
constexpr uint64_t kFeedMostRingBytes = 64u << 20;

struct FeedShape {
  uint32_t bucketBits, slots, slotBytes, stride, shared;
  uint64_t bucketsAt, cursorsAt, bytes;
};

uint32_t SlotBytesFor(uint32_t dataSize) {
  return static_cast<uint32_t>(sizeof(FeedSlot)) + ((dataSize + 7u) & ~7u);
}

FeedShape ShapeFor(const RegionControl* c) {
  FeedShape s{};
  const uint32_t cluster = c->dwClusterSize ? c->dwClusterSize : 4096;
  uint64_t clusters = c->dwCapacity > c->dwHeaderSize
                          ? (uint64_t{c->dwCapacity} - c->dwHeaderSize) / cluster
                          : 1;
  if (clusters == 0) clusters = 1;
  const uint32_t need = static_cast<uint32_t>(std::bit_width(std::bit_ceil(clusters)) - 1);
  s.bucketBits = need < 4 ? 4 : need;
  s.slotBytes = SlotBytesFor(c->dwRecordDataSize);
  s.shared = s.bucketBits > kFeedMaxBucketBits;
  if (s.shared) s.bucketBits = kFeedMaxBucketBits;
  // Large records: fewer buckets, shared, rather than a huge feed.
  while (s.bucketBits > 4 && (uint64_t{1} << s.bucketBits) * 4 * s.slotBytes > kFeedMostRingBytes) {
    --s.bucketBits;
    s.shared = 1;
  }
  const uint32_t buckets = 1u << s.bucketBits;
  const uint64_t fit = kFeedRingBytes / (uint64_t{buckets} * s.slotBytes);
  const uint32_t slots = fit ? std::bit_floor(static_cast<uint32_t>(fit > 256 ? 256 : fit)) : 1;
  s.slots = slots < 4 ? 4 : slots;
  s.stride = 64 + ((s.slots * s.slotBytes + 63u) & ~63u);
  s.bucketsAt = kFeedHeaderBytes;
  s.cursorsAt = s.bucketsAt + uint64_t{buckets} * s.stride;
  s.bytes = s.cursorsAt + uint64_t{buckets} * sizeof(FeedCursor);
  return s;
}

// A feed some process of the user built: its shape must be the one its
// words claim, so no index computed from them leaves the mapping.
bool FeedSound(const FeedHeader* f, const RegionControl* c, uint64_t mapped) {
  if (f->dwMagic != kFeedMagic || f->dwVersion != kFeedVersion ||
      __atomic_load_n(&f->dwState, __ATOMIC_ACQUIRE) != kFeedReady)
    return false;
  if (f->dwBucketBits > kFeedMaxBucketBits || f->dwSlots < 4 || f->dwSlots > 256 ||
      !std::has_single_bit(f->dwSlots) || f->dwDataSize != c->dwRecordDataSize ||
      f->dwSlotBytes != SlotBytesFor(c->dwRecordDataSize))
    return false;
  const uint64_t buckets = uint64_t{1} << f->dwBucketBits;
  if (f->dwStride != 64 + ((uint64_t{f->dwSlots} * f->dwSlotBytes + 63u) & ~uint64_t{63}) ||
      f->qwBucketsAt != kFeedHeaderBytes ||
      f->qwCursorsAt != f->qwBucketsAt + buckets * f->dwStride ||
      f->qwBytes != f->qwCursorsAt + buckets * sizeof(FeedCursor) || f->qwBytes > mapped)
    return false;
  // Fewer buckets than the region may have clusters only with atomic slots.
  if (!f->bShared && f->dwBucketBits < ShapeFor(c).bucketBits) return false;
  return std::memcmp(f->NameDigest, c->NameDigest, sizeof f->NameDigest) == 0;
}

bool FeedName(const DatabaseObject* d, char out[kMappingNameChars + 8]) {
  if (!d->szMappingName[0]) return false;
  std::snprintf(out, kMappingNameChars + 8, "%s.feed", d->szRegionName);
  return true;
}

// Maps an opened feed object whole and keeps it if it is sound.
FeedHeader* Adopt(DatabaseObject* d, platform::Region* r) {
  void* small = nullptr;
  if (!platform::os().MapView(r, kFeedHeaderBytes, &small).ok()) return nullptr;
  FeedHeader probe;
  std::memcpy(&probe, small, sizeof probe);
  (void)platform::os().UnmapView(small, kFeedHeaderBytes);
  if (probe.qwBytes < kFeedHeaderBytes || probe.qwBytes > 0xFFFFFFFFu) return nullptr;
  const uint32_t bytes = static_cast<uint32_t>(probe.qwBytes);
  void* view = nullptr;
  if (!platform::os().MapView(r, bytes, &view).ok()) return nullptr;
  auto* f = static_cast<FeedHeader*>(view);
  if (!FeedSound(f, d->pControl, bytes)) {
    (void)platform::os().UnmapView(view, bytes);
    return nullptr;
  }
  d->pFeed = f;
  d->hFeed = r;
  d->dwFeedBytes = bytes;
  return f;
}

}  // namespace

FeedHeader* FeedOf(DatabaseObject* d) {
  if (d->pFeed) [[likely]]
    return static_cast<FeedHeader*>(d->pFeed);
  if (d->dwFeedRetry) {
    --d->dwFeedRetry;
    return nullptr;
  }
  char name[kMappingNameChars + 8];
  platform::Region* r = nullptr;
  FeedHeader* f = nullptr;
  if (FeedName(d, name) &&
      Unguarded([&] { return platform::os().OpenRegion(name, &r); }).ok()) {
    f = Adopt(d, r);
    if (!f) Unguarded([&] { platform::os().CloseRegion(r); });
  }
  if (!f) d->dwFeedRetry = kFeedRetryChanges;
  return f;
}

FeedHeader* FeedOpenOrCreate(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  d->dwFeedRetry = 0;
  if (FeedHeader* f = FeedOf(d)) return f;
  d->dwFeedRetry = 0;
  char name[kMappingNameChars + 8];
  if (!FeedName(d, name)) {
    Trace(obj, kTraceError, "tavo\tFeed: a database without a file name has no feed");
    return nullptr;
  }
  const FeedShape s = ShapeFor(d->pControl);
  platform::Region* r = nullptr;
  bool existed = false;
  platform::OsResult made = Unguarded([&] {
    return platform::os().CreateRegion(name, static_cast<uint32_t>(s.bytes),
                                       GetSecurityAttributes(d->pSecurity), &r, &existed);
  });
  if (!made.ok()) {
    Trace(obj, kTraceError, "tavo\tFeed: CreateFileMapping failed with error=0x%08X", made.code());
    return nullptr;
  }
  void* view = nullptr;
  // A feed left half-built by a claimant that died is built again: claims
  // run under the lock, so nobody else is building it now.
  if (existed) {
    if (FeedHeader* f = Adopt(d, r)) return f;
  }
  platform::OsResult mapped = platform::os().MapView(r, static_cast<uint32_t>(s.bytes), &view);
  if (mapped.ok()) mapped = platform::os().CommitView(r, view, static_cast<uint32_t>(s.bytes));
  if (!mapped.ok()) {
    Trace(obj, kTraceError, "tavo\tFeed: MapViewOfFile failed with error=0x%08X", mapped.code());
    if (view) (void)platform::os().UnmapView(view, static_cast<uint32_t>(s.bytes));
    Unguarded([&] { platform::os().CloseRegion(r); });
    return nullptr;
  }
  auto* f = static_cast<FeedHeader*>(view);
  std::memset(f, 0, static_cast<size_t>(s.bytes));
  f->dwMagic = kFeedMagic;
  f->dwVersion = kFeedVersion;
  f->dwBucketBits = s.bucketBits;
  f->dwSlots = s.slots;
  f->dwSlotBytes = s.slotBytes;
  f->dwStride = s.stride;
  f->bShared = s.shared;
  f->dwDataSize = d->pControl->dwRecordDataSize;
  f->qwBytes = s.bytes;
  f->qwBucketsAt = s.bucketsAt;
  f->qwCursorsAt = s.cursorsAt;
  std::memcpy(f->NameDigest, d->pControl->NameDigest, sizeof f->NameDigest);
  f->Status.dwSize = sizeof f->Status;
  __atomic_store_n(&f->dwState, kFeedReady, __ATOMIC_RELEASE);
  d->pFeed = f;
  d->hFeed = r;
  d->dwFeedBytes = static_cast<uint32_t>(s.bytes);
  Trace(obj, kTraceNotable, "tavo\tFeed: %s made, %u buckets of %u changes", name,
        FeedBuckets(f), f->dwSlots);
  return f;
}

void FeedDetach(DatabaseObject* d) {
  if (d->pFeed) (void)platform::os().UnmapView(d->pFeed, d->dwFeedBytes);
  if (d->hFeed)
    Unguarded([&] { platform::os().CloseRegion(static_cast<platform::Region*>(d->hFeed)); });
  d->pFeed = nullptr;
  d->hFeed = nullptr;
  d->dwFeedBytes = 0;
  d->dwFeedRetry = 0;
  d->bFeedAgent = 0;
}

void FeedNoteOn(DatabaseObject* d, const void* id, uint32_t op, const void* data) {
  if (d->bFeedAgent) return;
  FeedHeader* f = FeedOf(d);
  if (!f) return;
  uint64_t key;
  std::memcpy(&key, id, sizeof key);
  const uint32_t bucket = FeedBucketOf(f, key);
  uint64_t* head = FeedHead(f, bucket);
  // Exclusive buckets: the slot first, then the head, so the agent never
  // sees a position whose slot is still being written, and a writer that
  // dies in between leaves no trace. Shared buckets reserve first.
  const bool shared = f->bShared;
  const uint64_t pos = shared ? __atomic_fetch_add(head, 1, __ATOMIC_RELAXED)
                              : __atomic_load_n(head, __ATOMIC_RELAXED);
  FeedSlot* s = FeedSlotAt(f, bucket, pos);
  __atomic_store_n(&s->qwSeq, 0, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  __atomic_store_n(&s->qwId, key, __ATOMIC_RELAXED);
  if (data) std::memcpy(FeedSlotData(s), data, f->dwDataSize);
  __atomic_store_n(&s->qwSeq, ((pos + 1) << 2) | op, __ATOMIC_RELEASE);
  if (!shared) __atomic_store_n(head, pos + 1, __ATOMIC_RELEASE);
}

}  // namespace tavo
