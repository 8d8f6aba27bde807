// 90 % get / 10 % overwrite from 1, 2, 4 and 8 processes on one database:
// Tavo (one region, the one lock), LMDB (one environment, a read
// transaction per get, a write transaction per overwrite) and the limit
// (the same binary search and copy over the same pages under a plain
// spinning lock). Per process count and contender: the total throughput,
// as nanoseconds per operation of all processes together, and the p50,
// p99 and p99.9 latency of a get. One JSON line per round and contender.
//
//   bench_mixed_procs [--quick] [--procs 1,2,4,8] [--size 100000]
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>

#include "perf_common.h"

namespace {

using perf::NowNs;

constexpr uint32_t kMaxSize = 512u << 20;
constexpr size_t kSamplesPerProc = size_t{1} << 20;  // get latencies kept per process

// What the processes of one run share: a start flag, the spinning lock of
// the limit, and each one's count and latency samples.
struct Shared {
  std::atomic<uint32_t> ready;
  std::atomic<uint32_t> go;
  std::atomic<uint32_t> spin;
  uint64_t ops[64];
  uint32_t samples[64];
  uint32_t latency[1];  // kSamplesPerProc per process
};

size_t SharedBytes(int procs) {
  return sizeof(Shared) + size_t(procs) * kSamplesPerProc * sizeof(uint32_t);
}

void SpinLock(std::atomic<uint32_t>& s) {
  for (;;) {
    if (s.exchange(1, std::memory_order_acquire) == 0) return;
    while (s.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
  }
}

void SpinUnlock(std::atomic<uint32_t>& s) { s.store(0, std::memory_order_release); }

struct Run {
  std::string contender;
  std::string tavoName;  // the database's file name: one region for all
  std::string lmdbDir;
  perf::LimitTable* limit;
  const std::vector<uint64_t>* ids;
  double seconds;
};

// One process's share: waits for the start, then runs the mix until the
// time is up. Every tenth operation overwrites; the gets are timed.
template <class Get, class Put>
void Drive(Shared* sh, int me, const Run& run, Get&& get, Put&& put) {
  uint32_t* lat = sh->latency + size_t(me) * kSamplesPerProc;
  std::mt19937_64 rng(1000 + me);
  const std::vector<uint64_t>& ids = *run.ids;
  uint8_t payload[perf::kDataSize] = {0xCD};
  uint8_t out[perf::kDataSize];
  sh->ready.fetch_add(1);
  while (sh->go.load(std::memory_order_acquire) == 0) __builtin_ia32_pause();
  const int64_t end = NowNs() + static_cast<int64_t>(run.seconds * 1e9);
  uint64_t ops = 0;
  uint32_t kept = 0;
  for (;;) {
    for (int k = 0; k < 100; ++k, ++ops) {
      const uint64_t id = ids[rng() % ids.size()];
      if (ops % 10 == 9) {
        put(id, payload);
      } else {
        const int64_t t0 = NowNs();
        get(id, out);
        const int64_t dt = NowNs() - t0;
        if (kept < kSamplesPerProc) lat[kept++] = static_cast<uint32_t>(std::min<int64_t>(dt, ~0u));
      }
    }
    if (NowNs() >= end) break;
  }
  sh->ops[me] = ops;
  sh->samples[me] = kept;
}

void Child(Shared* sh, int me, const Run& run) {
  if (run.contender == "tavo") {
    perf::TavoHost host;
    perf::TavoDb db(host.get(), perf::kPage, kMaxSize, run.tavoName);
    hOBJECT o = db.obj();
    Drive(
        sh, me, run, [&](uint64_t id, uint8_t* out) { db.get(o, &id, out); },
        [&](uint64_t id, const uint8_t* data) { db.put(o, &id, data); });
  } else if (run.contender == "lmdb") {
    perf::Lmdb db(run.lmdbDir);
    Drive(
        sh, me, run, [&](uint64_t id, uint8_t* out) { db.Get(id, out); },
        [&](uint64_t id, const uint8_t* data) { db.Put(id, data); });
  } else {
    perf::LimitTable& t = *run.limit;
    Drive(
        sh, me, run,
        [&](uint64_t id, uint8_t* out) {
          SpinLock(sh->spin);
          if (const uint8_t* rec = t.Find(id)) std::memcpy(out, rec + 8, perf::kDataSize);
          SpinUnlock(sh->spin);
        },
        [&](uint64_t id, const uint8_t* data) {
          SpinLock(sh->spin);
          if (uint8_t* rec = t.Find(id)) std::memcpy(rec + 8, data, perf::kDataSize);
          SpinUnlock(sh->spin);
        });
  }
}

void OneRound(const Run& run, int procs, size_t size, int round) {
  const size_t bytes = SharedBytes(procs);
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
    uint64_t ops = 0;
    std::vector<double> lat;
    for (int p = 0; p < procs; ++p) {
      ops += sh->ops[p];
      const uint32_t* l = sh->latency + size_t(p) * kSamplesPerProc;
      lat.insert(lat.end(), l, l + sh->samples[p]);
    }
    const double opsPerSec = static_cast<double>(ops) / run.seconds;
    char fields[160];
    std::snprintf(fields, sizeof fields,
                  "\"round\":%d,\"value\":%.2f,\"unit\":\"ns/op, all procs\",\"mops\":%.3f", round,
                  1e9 / opsPerSec, opsPerSec / 1e6);
    perf::JsonLine("mixed_procs", "90/10 total", size_t(procs), run.contender, fields);
    struct Pct {
      const char* name;
      double p;
    };
    for (const Pct& q :
         {Pct{"90/10 get p50", 0.5}, Pct{"90/10 get p99", 0.99}, Pct{"90/10 get p99.9", 0.999}}) {
      std::snprintf(fields, sizeof fields, "\"round\":%d,\"value\":%.0f,\"unit\":\"ns\"", round,
                    perf::Percentile(lat, q.p));
      perf::JsonLine("mixed_procs", q.name, size_t(procs), run.contender, fields);
    }
  } else {
    std::fprintf(stderr, "mixed_procs: a %s process failed\n", run.contender.c_str());
  }
  munmap(sh, bytes);
  (void)size;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = perf::HasArg(argc, argv, "--quick");
  const int rounds = quick ? 2 : 5;
  const auto procs =
      perf::Split(perf::ArgValue(argc, argv, "--procs", quick ? "1,2,4" : "1,2,4,8"));
  const size_t size = std::strtoull(perf::ArgValue(argc, argv, "--size", "100000"), nullptr, 10);
  const std::vector<uint64_t> ids = perf::Ids(size, 99);
  uint8_t payload[perf::kDataSize] = {0xAB};

  // The database lives as long as this process holds it; each child
  // attaches to it by its name.
  const std::string dir = perf::ScratchDir();
  Run run{"", dir + "/mixed.tavo", dir + "/lmdb", nullptr, &ids, quick ? 0.25 : 1.0};
  perf::TavoHost host;
  perf::TavoDb tavo(host.get(), perf::kPage, kMaxSize, run.tavoName);
  for (uint64_t id : ids) tavo.put(tavo.obj(), &id, payload);
  mkdir(run.lmdbDir.c_str(), 0700);
  { perf::Lmdb(run.lmdbDir).PutAll(ids, payload); }
  perf::LimitTable limit(ids);
  run.limit = &limit;

  const std::vector<std::string> contenders = {"tavo", "lmdb", "limit"};
  for (const std::string& p : procs) {
    const int n = std::atoi(p.c_str());
    for (int r = 0; r < rounds; ++r)
      for (size_t c = 0; c < contenders.size(); ++c) {
        run.contender = contenders[(c + size_t(r)) % contenders.size()];
        OneRound(run, n, size, r);
      }
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
