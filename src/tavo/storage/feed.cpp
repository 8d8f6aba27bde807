// The change feed's shared object: its size and layout, opening, building
// and the note every change writes.
#include "tavo/storage/feed.h"

#include <unistd.h>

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
// Bytes of one log's slots the feed aims at, and the most all logs take
// (of the object's size; a log's pages are taken when a writer claims it).
// A log the agent reads well behind its writer: lines it read long ago
// have left its caches when the writer comes round to them again.
constexpr uint64_t kFeedLogBytes = 1024 * 1024;
constexpr uint64_t kFeedMostLogBytes = 64u << 20;

struct FeedShape {
  uint32_t bucketBits, logs, slots, slotBytes, stride, shared;
  uint64_t countsAt, lostAt, agentAt, logsAt, bytes;
};

uint64_t LogsAtAfter(uint64_t agentAt, uint64_t buckets) {
  return (agentAt + buckets * sizeof(FeedAgentBucket) + 4095) & ~uint64_t{4095};
}

uint32_t SlotBytesFor(uint32_t dataSize) {
  return static_cast<uint32_t>(sizeof(FeedSlot)) + ((dataSize + 7u) & ~7u);
}

uint32_t StrideFor(uint32_t slots, uint32_t slotBytes) {
  return static_cast<uint32_t>(sizeof(FeedLog)) + ((slots * slotBytes + 63u) & ~63u);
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
  s.shared = s.bucketBits > kFeedMaxBucketBits;
  if (s.shared) s.bucketBits = kFeedMaxBucketBits;
  s.slotBytes = SlotBytesFor(c->dwRecordDataSize);
  const uint64_t fit = kFeedLogBytes / s.slotBytes;
  s.slots = fit >= kFeedMaxLogSlots ? kFeedMaxLogSlots
            : fit <= kFeedMinLogSlots ? kFeedMinLogSlots
                                      : std::bit_floor(static_cast<uint32_t>(fit));
  s.logs = kFeedMaxLogs;
  // Large records: fewer logs, then shorter ones, rather than a huge feed.
  while (s.logs > 8 && uint64_t{s.logs} * s.slots * s.slotBytes > kFeedMostLogBytes) s.logs /= 2;
  while (s.slots > kFeedMinLogSlots && uint64_t{s.logs} * s.slots * s.slotBytes > kFeedMostLogBytes)
    s.slots /= 2;
  s.stride = StrideFor(s.slots, s.slotBytes);
  const uint32_t buckets = 1u << s.bucketBits;
  s.countsAt = kFeedHeaderBytes;
  s.lostAt = s.countsAt + uint64_t{buckets} * sizeof(uint64_t);
  s.agentAt = s.lostAt + uint64_t{buckets} * sizeof(uint64_t);
  s.logsAt = LogsAtAfter(s.agentAt, buckets);
  s.bytes = s.logsAt + uint64_t{s.logs} * s.stride;
  return s;
}

// A feed some process of the user built: its shape must be the one its
// words claim, so no index computed from them leaves the mapping.
bool FeedSound(const FeedHeader* f, const RegionControl* c, uint64_t mapped) {
  if (f->dwMagic != kFeedMagic || f->dwVersion != kFeedVersion ||
      __atomic_load_n(&f->dwState, __ATOMIC_ACQUIRE) != kFeedReady)
    return false;
  if (f->dwBucketBits > kFeedMaxBucketBits || f->dwLogs == 0 || f->dwLogs > kFeedMaxLogs ||
      f->dwLogSlots < kFeedMinLogSlots || f->dwLogSlots > kFeedMaxLogSlots ||
      !std::has_single_bit(f->dwLogSlots) || f->dwDataSize != c->dwRecordDataSize ||
      f->dwSlotBytes != SlotBytesFor(c->dwRecordDataSize))
    return false;
  const uint64_t buckets = uint64_t{1} << f->dwBucketBits;
  if (f->dwLogStride != StrideFor(f->dwLogSlots, f->dwSlotBytes) ||
      f->qwCountsAt != kFeedHeaderBytes ||
      f->qwLostAt != f->qwCountsAt + buckets * sizeof(uint64_t) ||
      f->qwAgentAt != f->qwLostAt + buckets * sizeof(uint64_t) ||
      f->qwLogsAt != LogsAtAfter(f->qwAgentAt, buckets) ||
      f->qwBytes != f->qwLogsAt + uint64_t{f->dwLogs} * f->dwLogStride || f->qwBytes > mapped)
    return false;
  // Fewer buckets than the region may have clusters only with atomic counts.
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
  if (mapped.ok()) mapped = platform::os().CommitView(r, view, static_cast<uint32_t>(s.logsAt));
  if (!mapped.ok()) {
    Trace(obj, kTraceError, "tavo\tFeed: MapViewOfFile failed with error=0x%08X", mapped.code());
    if (view) (void)platform::os().UnmapView(view, static_cast<uint32_t>(s.bytes));
    Unguarded([&] { platform::os().CloseRegion(r); });
    return nullptr;
  }
  auto* f = static_cast<FeedHeader*>(view);
  // A feed built again (its claimant died building it) starts clean: its
  // logs' pages are let go (zero again, untaken), as a new object's are.
  std::memset(f, 0, static_cast<size_t>(s.logsAt));
  if (existed && !platform::os()
                      .ReleasePages(r, static_cast<uint32_t>(s.logsAt),
                                    static_cast<uint32_t>(s.bytes - s.logsAt))
                      .ok())
    std::memset(reinterpret_cast<uint8_t*>(f) + s.logsAt, 0, static_cast<size_t>(s.bytes - s.logsAt));
  f->dwMagic = kFeedMagic;
  f->dwVersion = kFeedVersion;
  f->dwBucketBits = s.bucketBits;
  f->dwLogs = s.logs;
  f->dwLogSlots = s.slots;
  f->dwSlotBytes = s.slotBytes;
  f->dwLogStride = s.stride;
  f->bShared = s.shared;
  f->dwDataSize = d->pControl->dwRecordDataSize;
  f->qwBytes = s.bytes;
  f->qwCountsAt = s.countsAt;
  f->qwLostAt = s.lostAt;
  f->qwLogsAt = s.logsAt;
  f->qwAgentAt = s.agentAt;
  std::memcpy(f->NameDigest, d->pControl->NameDigest, sizeof f->NameDigest);
  f->Status.dwSize = sizeof f->Status;
  __atomic_store_n(&f->dwState, kFeedReady, __ATOMIC_RELEASE);
  d->pFeed = f;
  d->hFeed = r;
  d->dwFeedBytes = static_cast<uint32_t>(s.bytes);
  Trace(obj, kTraceNotable, "tavo\tFeed: %s made, %u buckets, %u logs of %u changes", name,
        FeedBuckets(f), f->dwLogs, f->dwLogSlots);
  return f;
}

namespace {

// How far ahead of its slot a writer takes the line it will write, in
// bytes (32 lines: a few microseconds of changes).
constexpr uint32_t kPrefetchBytes = 2048;

// Takes a line for writing (x86-64: PREFETCHW, a no-op where unknown; the
// baseline build would make a read prefetch of __builtin_prefetch, which
// leaves the store its own wait for ownership). The agent read the line a
// lap ago, and a store that waited for it would hold up the next locked
// instruction of the record path.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

// Data sizes that have a quick way of their own, which copies the data
// word by word (no call, so it needs no frame); notes of other sizes all
// go the slow way.
constexpr uint32_t kQuickDataMax = 32;
constexpr bool QuickDataSize(uint32_t size) { return size <= kQuickDataMax && (size & 7) == 0; }

// Raises the bucket's count; the change's order in its bucket.
inline uint64_t CountChange(uint64_t* count, bool shared) {
  // Under the cluster's exclusion; a shared count also counts changes of
  // other clusters, made under other locks.
  if (shared) [[unlikely]]
    return __atomic_add_fetch(count, 1, __ATOMIC_RELAXED);
  const uint64_t order = __atomic_load_n(count, __ATOMIC_RELAXED) + 1;
  __atomic_store_n(count, order, __ATOMIC_RELAXED);
  return order;
}

// Writes the change into a slot, its word last.
inline void FillSlot(uint8_t* slot, uint64_t key, uint64_t word, const void* data,
                     uint32_t dataSize) {
  auto* s = reinterpret_cast<FeedSlot*>(slot);
  __atomic_store_n(&s->qwId, key, __ATOMIC_RELAXED);
  if (data) std::memcpy(FeedSlotData(s), data, dataSize);
  __atomic_store_n(&s->qwWord, word, __ATOMIC_RELEASE);
}

void FeedNoteSlow(DatabaseObject* d, const void* id, uint32_t op, const void* data);

// The quick way of a note with kWords words of data (kShared: the bucket's
// count is shared by clusters): the object's log, its next slot and the
// line ahead in this lap of the ring, the agent's commit known to be far
// enough behind.
template <uint32_t kWords, bool kShared>
void FeedNoteQuick(DatabaseObject* d, const void* id, uint32_t op, const void* data) {
  uint8_t* slot = d->pFeedSlot;
  if (slot >= d->pFeedLimit) [[unlikely]]
    return FeedNoteSlow(d, id, op, data);
  uint64_t key;
  std::memcpy(&key, id, sizeof key);
  const uint64_t order = CountChange(d->pFeedCounts + (key >> d->dwFeedShift), kShared);
  PrefetchForWrite(slot + kPrefetchBytes);
  auto* s = reinterpret_cast<FeedSlot*>(slot);
  __atomic_store_n(&s->qwId, key, __ATOMIC_RELAXED);
  if (data) {
    const auto* in = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < kWords; ++i) std::memcpy(FeedSlotData(s) + 8 * i, in + 8 * i, 8);
  }
  __atomic_store_n(&s->qwWord, order << 8 | d->qwFeedLap | op, __ATOMIC_RELEASE);
  d->pFeedSlot = slot + sizeof(FeedSlot) + 8 * kWords;
}

using NoteFn = void (*)(DatabaseObject*, const void*, uint32_t, const void*);

NoteFn QuickWayFor(uint32_t dataSize, bool shared) {
  static constexpr NoteFn kWays[2][5] = {
      {FeedNoteQuick<0, false>, FeedNoteQuick<1, false>, FeedNoteQuick<2, false>,
       FeedNoteQuick<3, false>, FeedNoteQuick<4, false>},
      {FeedNoteQuick<0, true>, FeedNoteQuick<1, true>, FeedNoteQuick<2, true>,
       FeedNoteQuick<3, true>, FeedNoteQuick<4, true>}};
  return QuickDataSize(dataSize) ? kWays[shared][dataSize / 8] : nullptr;
}

// The position of the object's next note: where its quick run started and
// the slots it wrote since.
uint64_t SyncPos(DatabaseObject* d) {
  if (d->pFeedRunSlot && d->pFeedSlot != d->pFeedRunSlot) {
    const auto* f = static_cast<const FeedHeader*>(d->pFeed);
    d->qwFeedPos += static_cast<uint64_t>(d->pFeedSlot - d->pFeedRunSlot) / f->dwSlotBytes;
  }
  d->pFeedRunSlot = d->pFeedSlot;
  return d->qwFeedPos;
}

// The object's own log, claimed at its first change; null when every log
// is taken (the change is then counted lost in its bucket).
FeedLog* OwnLog(DatabaseObject* d, FeedHeader* f) {
  if (d->dwFeedLog) [[likely]]
    return FeedLogAt(f, d->dwFeedLog - 1);
  const uint64_t me = platform::ProcessId();
  for (uint32_t i = 0; i < f->dwLogs; ++i) {
    FeedLog* log = FeedLogAt(f, i);
    uint64_t free = 0;
    if (__atomic_load_n(&log->qwOwner, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&log->qwOwner, &free, me, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      // Its pages now, so a full memory is this failure and never a fault
      // at a later change (a log once taken keeps its pages).
      if (!platform::os()
               .CommitView(static_cast<platform::Region*>(d->hFeed), log, f->dwLogStride)
               .ok()) {
        __atomic_store_n(&log->qwOwner, 0, __ATOMIC_RELEASE);
        return nullptr;
      }
      d->dwFeedLog = i + 1;
      d->qwFeedPos = __atomic_load_n(&log->qwEnd, __ATOMIC_RELAXED);
      return log;
    }
  }
  return nullptr;
}

// The quick way for the next notes: up to the agent's commit a ring ahead
// ('done' its last look), and short of the lap's end by the prefetch's
// reach, so a quick note's slot and the line it takes for writing lie in
// this lap of the ring; none for data no quick way copies.
void OpenWay(DatabaseObject* d, FeedHeader* f, FeedLog* log, uint64_t done) {
  const uint64_t pos = d->qwFeedPos;
  const uint64_t reach = kPrefetchBytes / f->dwSlotBytes + 1;
  const uint64_t lapEnd = (pos | (f->dwLogSlots - 1)) + 1;
  uint64_t room = done + f->dwLogSlots;
  if (lapEnd - reach < room) room = lapEnd > reach ? lapEnd - reach : 0;
  d->pFeedSlot = reinterpret_cast<uint8_t*>(FeedSlotAt(f, log, pos));
  d->pFeedRunSlot = d->pFeedSlot;
  d->pFeedLimit = room > pos ? d->pFeedSlot + (room - pos) * f->dwSlotBytes : d->pFeedSlot;
  d->qwFeedLap = FeedLapOf(pos, FeedSlotBits(f));
  d->pFeedCounts = FeedCounts(f);
  d->dwFeedShift = 64 - f->dwBucketBits;
  d->pfnFeedNote = QuickWayFor(f->dwDataSize, f->bShared != 0);
}

}  // namespace

void FeedDetach(DatabaseObject* d) {
  if (d->pFeed && d->dwFeedLog) {
    // The next writer of the log starts after this one's last change.
    FeedLog* log = FeedLogAt(static_cast<FeedHeader*>(d->pFeed), d->dwFeedLog - 1);
    __atomic_store_n(&log->qwEnd, SyncPos(d), __ATOMIC_RELAXED);
    __atomic_store_n(&log->qwOwner, 0, __ATOMIC_RELEASE);
  }
  if (d->pFeed) (void)platform::os().UnmapView(d->pFeed, d->dwFeedBytes);
  if (d->hFeed)
    Unguarded([&] { platform::os().CloseRegion(static_cast<platform::Region*>(d->hFeed)); });
  d->pFeed = nullptr;
  d->hFeed = nullptr;
  d->dwFeedBytes = 0;
  d->dwFeedRetry = 0;
  d->bFeedAgent = 0;
  d->dwFeedLog = 0;
  d->qwFeedPos = 0;
  d->pfnFeedNote = nullptr;
  d->pFeedSlot = nullptr;
  d->pFeedLimit = nullptr;
  d->pFeedRunSlot = nullptr;
  d->qwFeedLap = 0;
  d->pFeedCounts = nullptr;
}

void FeedStopNotes(DatabaseObject* d) {
  SyncPos(d);
  d->pfnFeedNote = nullptr;
  d->pFeedLimit = d->pFeedSlot;
}

namespace {

// Every note the quick way cannot take: the first (the feed opened, a log
// claimed), one at a lap's end or past the agent's last commit seen, one
// the log has no room for, one of data no quick way copies, and the
// agent's own (not noted).
void FeedNoteSlow(DatabaseObject* d, const void* id, uint32_t op, const void* data) {
  if (d->bFeedAgent) return;
  FeedHeader* f = FeedOf(d);
  if (!f) return;
  uint64_t key;
  std::memcpy(&key, id, sizeof key);
  const uint32_t bucket = FeedBucketOf(f, key);
  const uint64_t order = CountChange(FeedCounts(f) + bucket, f->bShared != 0);
  FeedLog* log = OwnLog(d, f);
  if (log) [[likely]] {
    const uint64_t pos = SyncPos(d);
    // Never over a slot the agent has not committed: it may hand it out again.
    const uint64_t done = __atomic_load_n(&log->qwDone, __ATOMIC_ACQUIRE);
    if (pos - done < f->dwLogSlots) [[likely]] {
      PrefetchForWrite(FeedSlotAt(f, log, pos + kPrefetchBytes / f->dwSlotBytes));
      FillSlot(reinterpret_cast<uint8_t*>(FeedSlotAt(f, log, pos)), key,
               order << 8 | FeedLapOf(pos, FeedSlotBits(f)) | op, data, f->dwDataSize);
      d->qwFeedPos = pos + 1;
      OpenWay(d, f, log, done);
      return;
    }
    __atomic_store_n(&log->qwOverflows, log->qwOverflows + 1, __ATOMIC_RELEASE);
  }
  // No room: the agent hands the bucket's range out instead.
  uint64_t* lost = FeedLost(f) + bucket;
  if (f->bShared)
    __atomic_add_fetch(lost, 1, __ATOMIC_RELEASE);
  else
    __atomic_store_n(lost, *lost + 1, __ATOMIC_RELEASE);
}

}  // namespace

void FeedNoteOn(DatabaseObject* d, const void* id, uint32_t op, const void* data) {
  FeedNoteSlow(d, id, op, data);
}

}  // namespace tavo
