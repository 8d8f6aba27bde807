// ExpandDatabase: doubles the clusters and splits each one in place, from
// the last cluster down, so no cluster is overwritten before it was moved.
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/fault_guard.h"
#include "platform/platform.h"
#include "tavo/core/fail.h"
#include "tavo/core/host_calls.h"
#include "tavo/core/trace.h"
#include "tavo/storage/crash_point.h"
#include "tavo/storage/expand.h"
#include "tavo/storage/journal.h"
#include "tavo/storage/mapped_file.h"

namespace tavo {

// The leading records of a source cluster that stay in the lower target:
// those whose new index (the cluster rule of the grown header) ends in bit
// 0; the scan stops at the first record whose bit is 1, as the split has it.
uint32_t LowerRecords(const DatabaseHeader* h, const uint8_t* src, uint32_t count) {
  const uint32_t rs = h->dwRecordSize;
  const uint8_t* rec = src + kCountSize;
  uint32_t k = 0;
  while (k < count && (ClusterOfId(h, rec + size_t{k} * rs) & 1u) == 0) ++k;
  return k;
}

namespace {

// The crew's size: the machine's processors, at most 8 (the split is bound
// by memory bandwidth, which a few threads already fill), and a level that
// is worth it: below 512 sources (2 MiB at 4 KiB clusters) one thread moves
// a level in well under a millisecond, less than waking the crew costs.
constexpr uint32_t kCrewMax = 8;
constexpr uint32_t kCrewMinSources = 512;
constexpr uint32_t kCrewChunk = 64;  // sources a thread claims at a time

#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS
uint32_t g_crewThreads = 0;     // 0: the machine's choice
uint32_t g_crewMinSources = 0;  // 0: kCrewMinSources
#endif

uint32_t CrewThreads() {
#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS
  if (g_crewThreads) return g_crewThreads < kCrewMax ? g_crewThreads : kCrewMax;
#endif
  const uint32_t n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n < kCrewMax ? n : kCrewMax;
}

uint32_t CrewMinSources() {
#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS
  if (g_crewMinSources) return g_crewMinSources;
#endif
  return kCrewMinSources;
}

}  // namespace

#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS
void seam::SetSplitCrew(uint32_t threads, uint32_t minSources) {
  g_crewThreads = threads;
  g_crewMinSources = minSources;
}
#endif

// Threads beside the caller that share the parts of one run of work: the
// caller and every helper claim chunks of [0, n) until none are left. Each
// chunk runs under the claiming thread's own fault guard (a guard is a
// thread's); the first fault ends the run and is its result. Only the
// chunks touch the view, so no fault ever jumps over the crew: whoever
// holds it stops and joins it when it ends, after the caller's guard.
class SplitCrew {
 public:
  using Work = std::function<void(uint32_t begin, uint32_t end)>;

  SplitCrew() = default;
  SplitCrew(const SplitCrew&) = delete;
  SplitCrew& operator=(const SplitCrew&) = delete;
  ~SplitCrew() {
    if (started_ == 0) return;
    stop_ = true;
    gen_.fetch_add(1, std::memory_order_release);
    gen_.notify_all();
    for (uint32_t t = 0; t < started_; ++t) helpers_[t].join();
  }

  // Up to 'threads' - 1 helpers; as many as the system gives (none is
  // fine: the caller then does all the work).
  void Start(uint32_t threads) {
    while (started_ + 1 < threads && started_ < kCrewMax) {
      try {
        helpers_[started_] = std::thread([this] { Loop(); });
      } catch (...) {
        break;
      }
      ++started_;
    }
  }
  uint32_t threads() const { return started_ + 1; }

  // work(begin, end) over [0, n) in chunks of 'chunk'; the first fault's
  // code, 0 when every chunk ran.
  uint32_t Run(uint32_t n, uint32_t chunk, const Work& work) {
    n_ = n;
    chunk_ = chunk;
    work_ = &work;
    next_.store(0, std::memory_order_relaxed);
    fault_.store(0, std::memory_order_relaxed);
    busy_.store(started_, std::memory_order_relaxed);
    if (started_) {
      gen_.fetch_add(1, std::memory_order_release);
      gen_.notify_all();
    }
    Claim();
    for (uint32_t b; (b = busy_.load(std::memory_order_acquire)) != 0;)
      busy_.wait(b, std::memory_order_acquire);
    return fault_.load(std::memory_order_relaxed);
  }

 private:
  void Claim() {
    while (fault_.load(std::memory_order_relaxed) == 0) {
      const uint32_t b = next_.fetch_add(chunk_, std::memory_order_relaxed);
      if (b >= n_) return;
      const uint32_t e = n_ - b < chunk_ ? n_ : b + chunk_;
      const Work* w = work_;
      if (uint32_t code = platform::Guarded([w, b, e] { (*w)(b, e); })) {
        uint32_t none = 0;
        fault_.compare_exchange_strong(none, code, std::memory_order_relaxed);
        return;
      }
    }
  }
  void Loop() {
    uint32_t seen = 0;
    for (;;) {
      gen_.wait(seen, std::memory_order_acquire);
      const uint32_t g = gen_.load(std::memory_order_acquire);
      if (g == seen) continue;
      seen = g;
      if (stop_) return;
      Claim();
      if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
    }
  }

  std::thread helpers_[kCrewMax];
  uint32_t started_ = 0;
  bool stop_ = false;  // read by helpers after the raise of gen_ that follows it
  uint32_t n_ = 0;
  uint32_t chunk_ = 1;
  const Work* work_ = nullptr;
  std::atomic<uint32_t> gen_{0};   // raised once for each run, and to stop
  std::atomic<uint32_t> busy_{0};  // helpers not done with the run
  std::atomic<uint32_t> next_{0};  // the next unclaimed item
  std::atomic<uint32_t> fault_{0};
};

namespace {

// One source's split: the upper part first, then the lower part. The
// source's records and its count ('count', read before) are read before
// anything of the source is overwritten, which matters only for source 0,
// its own lower target.
void SplitSource(const DatabaseObject* d, const DatabaseHeader* h, uint32_t i, uint32_t count) {
  const uint32_t rs = h->dwRecordSize;
  uint8_t* src = ClusterAt(d, h, i);
  uint8_t* lower = ClusterAt(d, h, 2 * i);
  uint8_t* upper = ClusterAt(d, h, 2 * i + 1);
  if (count == 0) {
    Store32(upper, 0);
    Store32(lower, 0);
    return;
  }
  const uint32_t k = LowerRecords(h, src, count);
  Store32(upper, count - k);
  std::memmove(RecordAt(upper, rs, 0), RecordAt(src, rs, k), size_t{count - k} * rs);
  TAVO_CRASH_POINT("grow.upper");
  Store32(lower, k);
  if (lower != src) std::memmove(RecordAt(lower, rs, 0), RecordAt(src, rs, 0), size_t{k} * rs);
  TAVO_CRASH_POINT("grow.split");
}

// The highest power of two not above i (i >= 1).
uint32_t LevelFloor(uint32_t i) { return uint32_t{1} << (31 - __builtin_clz(i)); }

}  // namespace

// The split goes by levels: the sources [2^j, 2^(j+1)) have their targets
// in [2^(j+1), 2^(j+2)), which no source of that level or below is, and
// whose old clusters the levels above have already split. So the sources
// of one level split in any order, at once, and a level cut short is made
// again whole from its sources, which nothing of the level wrote. The
// journal names the level by its highest source and that source's count
// before the split (a redo starts from there, as a step of a split made
// one source at a time would); source 0, its own lower target, is a level
// of its own, and its journaled count is what makes its redo sound.
uint32_t SplitClusters(hOBJECT obj, const DatabaseHeader* h, uint32_t first, uint32_t firstCount,
                       SplitCrew* crew) {
  DatabaseObject* d = Data(obj);
  RegionControl* c = d->pControl;
  const uint32_t minSources = CrewMinSources();
  SplitCrew own;
  if (!crew) {
    crew = &own;
    if (first + 1 >= 2 * minSources) own.Start(CrewThreads());
  }
  // Every store into the region and its control block is made under a
  // guard of the thread making it: a fault returns here, never past the crew.
  for (uint32_t hi = first;;) {
    const uint32_t lo = hi == 0 ? 0 : LevelFloor(hi);
    uint32_t count = firstCount;
    if (uint32_t fault = platform::Guarded([&] {
          if (hi != first) count = Load32(ClusterAt(d, h, hi));
          JournalStore(&c->jr.qwSplit, (uint64_t{count} << 32) | hi);
          TAVO_CRASH_POINT("grow.step");
          if (hi - lo + 1 >= minSources && crew->threads() > 1) return;
          for (uint32_t i = hi + 1; i-- > lo;)
            SplitSource(d, h, i, i == hi ? count : Load32(ClusterAt(d, h, i)));
        }))
      return fault;
    if (hi - lo + 1 >= minSources && crew->threads() > 1) {
      const uint32_t top = hi, topCount = count;
      if (uint32_t fault =
              crew->Run(hi - lo + 1, kCrewChunk, [d, h, lo, top, topCount](uint32_t b, uint32_t e) {
                for (uint32_t i = lo + b; i < lo + e; ++i)
                  SplitSource(d, h, i, i == top ? topCount : Load32(ClusterAt(d, h, i)));
              }))
        return fault;
      TAVO_CRASH_POINT("grow.level");
    }
    if (lo == 0) return 0;
    hi = lo - 1;
  }
}

namespace {

// How long a growth refused for want of memory stays refused.
constexpr uint64_t kGrowthRetryNs = 1'000'000'000;

uint64_t MonotonicNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

// A failure that more memory would have avoided, as opposed to one that
// is the region's fault.
bool ForWantOfMemory(uint32_t err) { return err == ENOSPC || err == ENOMEM || err == EFBIG; }

// The largest database size a doubling may reach: the object's own
// maximum, and never beyond the capacity the region was made with, which
// a joiner with a larger maximum cannot map.
uint64_t GrowthLimit(const DatabaseObject* d, const DatabaseHeader* h) {
  const uint64_t own = uint64_t{d->dwMaxSize} + h->dwHeaderSize;
  const uint64_t region = d->pControl ? d->pControl->dwCapacity : own;
  return own < region ? own : region;
}

// The header of the next doubling of the object's region, if the limit
// allows one.
bool NextHeader(const DatabaseObject* d, DatabaseHeader* h) {
  std::memcpy(h, d->pHeader, sizeof *h);
  return GrowHeader(h) && h->dwDatabaseSize <= GrowthLimit(d, d->pHeader);
}

// The doubling to 'size' cannot have its memory: the pages it took go back
// (beyond the database nobody uses them), every holder of the region
// evicts instead for a while, and the trace says why. Caller holds the lock.
void RefuseGrowth(hOBJECT obj, uint32_t size, uint32_t err) {
  DatabaseObject* d = Data(obj);
  RegionControl* c = d->pControl;
  DropGrownView(d);
  const uint32_t live = d->pHeader->dwDatabaseSize;
  if (size > live)
    (void)platform::os().ReleasePages(static_cast<platform::Region*>(d->hMapping), live,
                                      size - live);
  c->dwGrowthRefusedSize = size;
  c->dwGrowthRefusedErrno = err;
  c->qwGrowthRefusedNs = MonotonicNs();
  char text[128];
  const char* why = strerror_r(static_cast<int>(err), text, sizeof text);
  Trace(obj, kTraceNotable,
        "tavo\tExpandDatabase: the database cannot grow to %u bytes (%s): the oldest records of "
        "the full cluster are evicted instead",
        size, why);
}

bool GrowthRefused(const RegionControl* c, uint32_t size) {
  return c->dwGrowthRefusedSize == size && MonotonicNs() - c->qwGrowthRefusedNs < kGrowthRetryNs;
}

}  // namespace

bool GrowthWouldEvict(hOBJECT obj) {
  const DatabaseObject* d = Data(obj);
  DatabaseHeader h;
  return !NextHeader(d, &h) || GrowthRefused(d->pControl, h.dwDatabaseSize);
}

void PrepareGrowth(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  if (!d->pHeader || !d->hMapping || !d->pControl) return;
  // Read without the lock: only a hint of the size to prepare, which the
  // doubling checks again under the lock before it uses the view.
  uint32_t size = 0;
  if (platform::Guarded([&] {
        DatabaseHeader h;
        if (NextHeader(d, &h) && !GrowthRefused(d->pControl, h.dwDatabaseSize))
          size = h.dwDatabaseSize;
      }) ||
      size == 0)
    return;
  PrepareView(obj, size);
}

namespace {

// The first old cluster whose count is more than a cluster holds, or
// ~0u; a fault's code in *fault. Split among the crew when it has one.
uint32_t FirstBrokenCount(const DatabaseObject* d, const DatabaseHeader* old, SplitCrew* crew,
                          uint32_t* fault) {
  std::atomic<uint32_t> first{~0u};
  auto look = [d, old, &first](uint32_t b, uint32_t e) {
    for (uint32_t i = b; i < e; ++i) {
      if (Load32(ClusterAt(d, old, i)) <= old->RecordsPerCluster) continue;
      for (uint32_t seen = first.load(std::memory_order_relaxed);
           i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed);) {
      }
      return;
    }
  };
  *fault = crew->threads() > 1 ? crew->Run(old->dwClusters, 1024, look)
                               : platform::Guarded([&] { look(0, old->dwClusters); });
  return first.load(std::memory_order_relaxed);
}

}  // namespace

tERROR ExpandDatabase(hOBJECT obj, bool mayGiveBack) {
  DatabaseObject* d = Data(obj);
  if (!d->pHeader) {
    Trace(obj, kTraceError, "tavo\tExpandDatabase: database not initialized");
    return errNOT_INITIALIZED;
  }
  TAVO_ASSERT_LOCKED(obj);
  Trace(obj, kTraceProgress, "tavo\tEnter ExpandDatabase method");
  tERROR result = 0;
  // Started inside the guard once the doubling is sure to split, joined
  // when this call ends, after the guard: its threads never outlive the hold.
  SplitCrew crew;
  uint32_t crewFault = 0;  // a fault of the crew's, or of the caller's part of its work
  uint32_t fault = platform::Guarded([&] {
    uint32_t oldSize = d->pHeader->dwDatabaseSize;
    DatabaseHeader h;
    if (!NextHeader(d, &h)) {
      result = errSIZE_LIMIT;
      return;
    }
    const DatabaseHeader* old = d->pHeader;
    if (old->dwHeaderSize + uint64_t{old->dwClusters} * old->dwClusterSize > d->dwMappedSize) {
      Trace(obj, kTraceError, "tavo\tExpandDatabase: the clusters lie outside the view");
      result = errFAILURE;
      return;
    }
    RegionControl* c = d->pControl;
    if (GrowthRefused(c, h.dwDatabaseSize)) {
      result = errSIZE_LIMIT;
      return;
    }
    const bool prepared = d->pGrownView && d->dwGrownSize == h.dwDatabaseSize;
    // A preparation that failed is only a hint: the doubling tries under
    // the lock, and that attempt decides whether memory is short.
    if (!prepared && mayGiveBack && d->dwGrownSize != h.dwDatabaseSize) {
      result = kGrowthUnprepared;
      return;
    }
    if (old->dwClusters >= 2 * CrewMinSources()) crew.Start(CrewThreads());
    // Every count is checked before anything changes, so a broken one
    // leaves the region as it was and never moves bytes beyond a cluster.
    if (const uint32_t i = FirstBrokenCount(d, old, &crew, &crewFault); crewFault) {
      return;
    } else if (i != ~0u) {
      Trace(obj, kTraceError,
            "tavo\tExpandDatabase: Cluster %d contain %d records? (RecordsPerCluster=%d)", i,
            Load32(ClusterAt(d, old, i)), old->RecordsPerCluster);
      result = errFAILURE;
      return;
    }
    tERROR e = RemapViewOfFile(obj, h.dwDatabaseSize);
    if (e < 0) {
      Trace(obj, kTraceError, "tavo\tExpandDatabase: RemapViewOfFile failed with %terr", e);
      if (ForWantOfMemory(d->dwFailErrno)) {
        RefuseGrowth(obj, h.dwDatabaseSize, d->dwFailErrno);
        ClearFailure(obj);
        result = errSIZE_LIMIT;
        return;
      }
      result = e;
      return;
    }
    if (d->bClearNewPages && h.dwDatabaseSize > oldSize)
      std::memset(d->pMappingView + oldSize, 0, h.dwDatabaseSize - oldSize);
    TAVO_CRASH_POINT("grow.begin");
    JournalOpenHeader(c, kJournalGrow, d->pHeader, true);
    TAVO_CRASH_POINT("grow.journaled");
    std::memcpy(d->pHeader, &h, sizeof h);
    TAVO_CRASH_POINT("grow.header");
    // From here the journal's old header is only the source of the split.
    JournalStore(&c->jr.dwPhase, 1u);
    const uint32_t first = h.dwClusters / 2 - 1;
    // A fault leaves the journal open: the next holder makes the split again.
    crewFault = SplitClusters(obj, &h, first, Load32(ClusterAt(d, &h, first)), &crew);
    if (crewFault) return;
    JournalClose(c);
    TAVO_CRASH_POINT("grow.done");
    Trace(obj, kTraceProgress, "tavo\tLeave ExpandDatabase method, ret tERROR = 0x%08x", 0u);
  });
  if (!fault) fault = crewFault;
  if (fault) {
    Trace(obj, kTraceError, "tavo\tExpandDatabase: exception handled 0x%08X", fault);
    result = errFAILURE;
  }
  return result;
}

}  // namespace tavo
