// Many processes on one table, each in a tight loop over random IDs:
// 90 % lookups and 10 % overwrites ("90/10"), or lookups only ("100/0"),
// at 1, 2, 4 and 8 processes, on 100 000 and 1 000 000 records of 16 bytes.
//
// Contenders, alternating round by round:
//   tavo       one database shared by all the processes
//   tavo_each  each process its own database (same records)
//   tavo_shared  one database with shared reads (lookups without the lock)
//   stripes    the same binary search and copy over the same pages under
//              256 spinning locks chosen by page, each on its own cache line
//   spin       the same under one spinning lock
//   lmdb       one environment, a read transaction per lookup, a write
//              transaction per overwrite
// Per round and contender one JSON line: the total throughput of all the
// processes, the p50/p99/p99.9 of a lookup's latency over all of them, the
// longest any process waited for one operation, the time-outs, and the
// share of the round the processes spent runnable but off a CPU (on a
// machine with fewer free cores than processes the longest wait is the
// scheduler's, not the lock's).
//
//   bench_mixed_procs [--quick] [--procs 1,2,4,8] [--sizes 100000,1000000]
//                     [--workloads 90/10,100/0] [--seconds S] [--rounds N]
//                     [--contenders tavo,tavo_each,tavo_shared,stripes,spin,lmdb]
#include <sys/stat.h>
#include <sys/wait.h>

#include <x86intrin.h>

#include <atomic>
#include <memory>

#include "perf_common.h"

namespace {

using perf::NowNs;

constexpr uint32_t kMaxSize = 512u << 20;
constexpr int kMaxProcs = 64;
constexpr int kStripes = 256;

// Latencies in a log-linear histogram: exact below 128 ns, then 64 steps
// per power of two (under 1.6 % wide). Merging the processes' histograms
// gives the percentiles of all their lookups, however many there were.
constexpr uint32_t kLinear = 128;
constexpr uint32_t kSteps = 64;
constexpr uint32_t kBuckets = kLinear + (32 - 7) * kSteps;

inline uint32_t Bucket(uint64_t ns) {
  if (ns < kLinear) return static_cast<uint32_t>(ns);
  if (ns > 0xFFFFFFFFu) ns = 0xFFFFFFFFu;
  const uint32_t e = 63 - static_cast<uint32_t>(__builtin_clzll(ns));  // 7..31
  const uint32_t m = static_cast<uint32_t>(ns >> (e - 6)) & (kSteps - 1);
  return kLinear + (e - 7) * kSteps + m;
}

// The middle of a bucket, in ns.
inline double BucketValue(uint32_t b) {
  if (b < kLinear) return b;
  const uint32_t e = (b - kLinear) / kSteps + 7;
  const uint32_t m = (b - kLinear) % kSteps;
  const double lo = static_cast<double>((uint64_t{kSteps} + m) << (e - 6));
  return lo + static_cast<double>(uint64_t{1} << (e - 6)) / 2;
}

struct alignas(64) SpinWord {
  std::atomic<uint32_t> v;
};

struct alignas(64) ProcResult {
  uint64_t ops;
  uint64_t maxWaitNs;  // the longest single operation, lookups and changes
  uint64_t timeouts;
  uint64_t runQueueNs;  // time runnable but not running (the machine's share of the waits)
  uint64_t hist[kBuckets];
};

// What the processes of one run share, in an anonymous shared mapping.
struct Shared {
  std::atomic<uint32_t> ready;
  std::atomic<uint32_t> go;
  SpinWord spin;
  SpinWord stripes[kStripes];
  ProcResult results[kMaxProcs];
};

void SpinLock(std::atomic<uint32_t>& s) {
  for (;;) {
    if (s.exchange(1, std::memory_order_acquire) == 0) return;
    while (s.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
  }
}

void SpinUnlock(std::atomic<uint32_t>& s) { s.store(0, std::memory_order_release); }

struct Run {
  std::string contender;
  int writeEvery;  // every n-th operation overwrites; 0: lookups only
  std::string oneName;   // the shared database's file name
  std::string sharedName;  // the one with shared reads
  std::string eachBase;  // per-process databases: eachBase + index
  std::string lmdbDir;
  perf::LimitTable* limit;
  const std::vector<uint64_t>* ids;
  double seconds;
};

// Ticks of the time-stamp counter per ns, measured once against the
// monotonic clock (the counter is the system's clock source here, so it is
// invariant and the same on every core). One tick read costs a few ns where
// clock_gettime costs tens: it would dilute every contender's throughput.
double TicksPerNs() {
  const int64_t t0 = NowNs();
  const uint64_t c0 = __rdtsc();
  while (NowNs() - t0 < 50000000) {
  }
  const uint64_t c1 = __rdtsc();
  return static_cast<double>(c1 - c0) / static_cast<double>(NowNs() - t0);
}

const double g_ticksPerNs = TicksPerNs();

// The calling thread's time spent waiting for a CPU so far, ns (the second
// field of its schedstat; 0 where the kernel keeps none).
uint64_t RunQueueNs() {
  FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (!f) return 0;
  unsigned long long run = 0, wait = 0;
  const int n = std::fscanf(f, "%llu %llu", &run, &wait);
  std::fclose(f);
  return n == 2 ? wait : 0;
}

// One process's share: waits for the start, then runs the mix until the
// time is up. One counter read per operation: the gap since the previous
// one is the operation's latency (the loop's own few ns included, alike
// for every contender).
template <class Get, class Put>
void Drive(Shared* sh, int me, const Run& run, Get&& get, Put&& put) {
  ProcResult& res = sh->results[me];
  std::mt19937_64 rng(1000 + static_cast<uint64_t>(me));
  const std::vector<uint64_t>& ids = *run.ids;
  const uint64_t n = ids.size();
  uint8_t payload[perf::kDataSize] = {0xCD};
  uint8_t out[perf::kDataSize];
  const int every = run.writeEvery;
  sh->ready.fetch_add(1);
  while (sh->go.load(std::memory_order_acquire) == 0) __builtin_ia32_pause();
  const uint64_t queued = RunQueueNs();
  const double nsPerTick = 1 / g_ticksPerNs;
  uint64_t t = __rdtsc();
  const uint64_t end = t + static_cast<uint64_t>(run.seconds * 1e9 * g_ticksPerNs);
  uint64_t ops = 0, maxWait = 0, timeouts = 0;
  int k = 0;
  while (t < end) {
    const uint64_t id = ids[rng() % n];
    const bool write = every && ++k == every;
    if (write) {
      k = 0;
      timeouts += put(id, payload);
    } else {
      timeouts += get(id, out);
    }
    const uint64_t now = __rdtsc();
    const uint64_t dt = static_cast<uint64_t>(static_cast<double>(now - t) * nsPerTick);
    t = now;
    if (!write) ++res.hist[Bucket(dt)];
    if (dt > maxWait) maxWait = dt;
    ++ops;
  }
  res.ops = ops;
  res.maxWaitNs = maxWait;
  res.timeouts = timeouts;
  res.runQueueNs = RunQueueNs() - queued;
}

// get/put return 1 for a time-out, else 0.
void Child(Shared* sh, int me, const Run& run) {
  const std::string& c = run.contender;
  if (c == "tavo" || c == "tavo_each" || c == "tavo_shared") {
    perf::TavoHost host;
    const std::string name = c == "tavo"          ? run.oneName
                             : c == "tavo_shared" ? run.sharedName
                                                  : run.eachBase + std::to_string(me);
    perf::TavoDb db(host.get(), perf::kPage, kMaxSize, name);
    hOBJECT o = db.obj();
    Drive(
        sh, me, run,
        [&](uint64_t id, uint8_t* out) -> int { return db.get(o, &id, out) == errDV_TIMEOUT; },
        [&](uint64_t id, const uint8_t* data) -> int {
          return db.put(o, &id, data) == errDV_TIMEOUT;
        });
  } else if (c == "lmdb") {
    perf::Lmdb db(run.lmdbDir);
    Drive(
        sh, me, run,
        [&](uint64_t id, uint8_t* out) -> int {
          db.Get(id, out);
          return 0;
        },
        [&](uint64_t id, const uint8_t* data) -> int {
          db.Put(id, data);
          return 0;
        });
  } else {
    perf::LimitTable& t = *run.limit;
    const bool striped = c == "stripes";
    auto lockOf = [&](uint64_t id) -> std::atomic<uint32_t>& {
      if (!striped) return sh->spin.v;
      const size_t page = static_cast<size_t>(t.Page(id) - t.PageAt(0)) / perf::kPage;
      return sh->stripes[page % kStripes].v;
    };
    Drive(
        sh, me, run,
        [&](uint64_t id, uint8_t* out) -> int {
          std::atomic<uint32_t>& l = lockOf(id);
          SpinLock(l);
          if (const uint8_t* rec = t.Find(id)) std::memcpy(out, rec + 8, perf::kDataSize);
          SpinUnlock(l);
          return 0;
        },
        [&](uint64_t id, const uint8_t* data) -> int {
          std::atomic<uint32_t>& l = lockOf(id);
          SpinLock(l);
          if (uint8_t* rec = t.Find(id)) std::memcpy(rec + 8, data, perf::kDataSize);
          SpinUnlock(l);
          return 0;
        });
  }
}

void OneRound(const Run& run, const std::string& workload, int procs, size_t size, int round) {
  const size_t bytes = sizeof(Shared);
  auto* sh = static_cast<Shared*>(
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED) {
    std::perror("mmap");
    std::exit(2);
  }
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      Child(sh, p, run);
      _exit(0);
    }
    kids.push_back(pid);
  }
  while (sh->ready.load() < static_cast<uint32_t>(procs)) usleep(1000);
  sh->go.store(1, std::memory_order_release);
  bool ok = true;
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (ok) {
    uint64_t ops = 0, maxWait = 0, timeouts = 0, lookups = 0, queued = 0;
    std::vector<uint64_t> hist(kBuckets);
    for (int p = 0; p < procs; ++p) {
      const ProcResult& r = sh->results[p];
      ops += r.ops;
      maxWait = std::max(maxWait, r.maxWaitNs);
      timeouts += r.timeouts;
      queued += r.runQueueNs;
      for (uint32_t b = 0; b < kBuckets; ++b) hist[b] += r.hist[b];
    }
    for (uint64_t h : hist) lookups += h;
    auto pct = [&](double q) {
      const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(lookups));
      uint64_t seen = 0;
      for (uint32_t b = 0; b < kBuckets; ++b) {
        seen += hist[b];
        if (seen > rank) return BucketValue(b);
      }
      return 0.0;
    };
    const double mops = static_cast<double>(ops) / run.seconds / 1e6;
    char fields[320];
    std::snprintf(fields, sizeof fields,
                  "\"procs\":%d,\"round\":%d,\"mops\":%.3f,\"p50\":%.0f,\"p99\":%.0f,"
                  "\"p999\":%.0f,\"max_wait_ns\":%llu,\"timeouts\":%llu,"
                  "\"runq_share\":%.4f",
                  procs, round, mops, pct(0.5), pct(0.99), pct(0.999),
                  static_cast<unsigned long long>(maxWait),
                  static_cast<unsigned long long>(timeouts),
                  static_cast<double>(queued) / (run.seconds * 1e9 * procs));
    perf::JsonLine("procs", workload, size, run.contender, fields);
  } else {
    std::fprintf(stderr, "mixed_procs: a %s process failed\n", run.contender.c_str());
  }
  munmap(sh, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = perf::HasArg(argc, argv, "--quick");
  const int rounds =
      std::atoi(perf::ArgValue(argc, argv, "--rounds", quick ? "2" : "5"));
  const double seconds =
      std::atof(perf::ArgValue(argc, argv, "--seconds", quick ? "0.1" : "0.4"));
  std::vector<int> procs;
  for (const std::string& p :
       perf::Split(perf::ArgValue(argc, argv, "--procs", quick ? "1,2,4" : "1,2,4,8")))
    procs.push_back(std::min(kMaxProcs, std::max(1, std::atoi(p.c_str()))));
  const int maxProcs = *std::max_element(procs.begin(), procs.end());
  const auto sizes =
      perf::Split(perf::ArgValue(argc, argv, "--sizes", quick ? "100000" : "100000,1000000"));
  const auto workloads = perf::Split(perf::ArgValue(argc, argv, "--workloads", "90/10,100/0"));
  const auto contenders = perf::Split(
      perf::ArgValue(argc, argv, "--contenders", "tavo,tavo_each,tavo_shared,stripes,spin,lmdb"));
  uint8_t payload[perf::kDataSize] = {0xAB};

  const std::string dir = perf::ScratchDir();
  for (const std::string& sizeText : sizes) {
    const size_t size = std::strtoull(sizeText.c_str(), nullptr, 10);
    const std::vector<uint64_t> ids = perf::Ids(size, 99);
    const std::string sub = dir + "/" + sizeText;
    mkdir(sub.c_str(), 0700);
    Run run{"", 0, sub + "/one.tavo", sub + "/shared.tavo", sub + "/each-", sub + "/lmdb",
            nullptr, &ids, seconds};
    // The databases live as long as this process holds them; each child
    // attaches to its own by name.
    perf::TavoHost host;
    std::vector<std::unique_ptr<perf::TavoDb>> dbs;
    for (int p = -2; p < maxProcs; ++p) {
      const std::string name = p == -2  ? run.sharedName
                               : p < 0 ? run.oneName
                                       : run.eachBase + std::to_string(p);
      dbs.push_back(
          std::make_unique<perf::TavoDb>(host.get(), perf::kPage, kMaxSize, name, p == -2 ? 1 : 0));
      for (uint64_t id : ids) dbs.back()->put(dbs.back()->obj(), &id, payload);
    }
    mkdir(run.lmdbDir.c_str(), 0700);
    { perf::Lmdb(run.lmdbDir).PutAll(ids, payload); }
    perf::LimitTable limit(ids);
    run.limit = &limit;

    for (const std::string& w : workloads) {
      run.writeEvery = w == "100/0" ? 0 : 10;
      for (int n : procs)
        for (int r = 0; r < rounds; ++r)
          for (size_t c = 0; c < contenders.size(); ++c) {
            run.contender = contenders[(c + size_t(r)) % contenders.size()];
            OneRound(run, w, n, size, r);
          }
    }
    dbs.clear();
    std::system(("rm -rf '" + sub + "'").c_str());
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
