// The longest doubling: random IDs inserted into a database of one cluster
// until it has doubled into the largest size allowed; the slowest single
// UpdateRecord is the doubling into that size. The limit is the work no doubling avoids: a fresh
// shared half as large as the clusters before it, every page of it
// written with the half of a cluster's bytes that moves there. One JSON
// line per round and contender, in milliseconds. A round of its own grows
// the database while a second thread looks it up through another object:
// its longest wait is the longest the database's lock was held (or
// withheld by the hand-off) against a lookup ("longest lookup wait while
// doubling"). Another process looking up one ID of a growing database
// gives the hold itself ("longest hold while doubling").
//
//   bench_growth [--quick] [--max-mib 1024]
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "perf_common.h"

namespace {

using perf::NowNs;

void Line(const char* workload, const std::string& contender, size_t size, int round, double ms,
          size_t records) {
  char fields[128];
  std::snprintf(fields, sizeof fields,
                "\"round\":%d,\"value\":%.3f,\"unit\":\"ms\",\"records\":%zu", round, ms, records);
  perf::JsonLine("growth", workload, size, contender, fields);
}

// Random IDs into a database of one cluster until it has doubled into
// maxSize; the slowest single UpdateRecord, ns, and where it came.
int64_t GrowToLimit(perf::TavoDb& db, uint32_t maxSize, uint64_t seed, size_t* at) {
  std::mt19937_64 rng(seed);
  uint8_t payload[perf::kDataSize] = {0xAB};
  int64_t longest = 0;
  // More records than half the final clusters can hold: the last
  // doubling, into the largest size, must have happened.
  const size_t records = size_t{maxSize} / perf::kPage / 2 * perf::kPerPage + 1;
  for (size_t n = 0; n < records; ++n) {
    const uint64_t id = rng();
    const int64_t t0 = NowNs();
    db.put(db.obj(), &id, payload);
    const int64_t dt = NowNs() - t0;
    if (dt > longest) {
      longest = dt;
      *at = n;
    }
  }
  return longest;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = perf::HasArg(argc, argv, "--quick");
  const int rounds = quick ? 1 : 3;
  const uint32_t maxMib = static_cast<uint32_t>(
      std::atoi(perf::ArgValue(argc, argv, "--max-mib", quick ? "64" : "1024")));
  const uint32_t maxSize = maxMib << 20;
  perf::TavoHost host;
  std::vector<uint8_t> half(perf::kPage / 2, 0x5A);
  for (int r = 0; r < rounds; ++r) {
    {
      perf::TavoDb db(host.get(), perf::kPage, maxSize);
      size_t at = 0;
      const int64_t longest = GrowToLimit(db, maxSize, 77 + static_cast<uint64_t>(r), &at);
      Line("longest doubling", "tavo", maxSize, r, static_cast<double>(longest) / 1e6, at);
    }
    {
      const size_t bytes = size_t{maxSize} / 2;
      const int64_t t0 = NowNs();
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      auto* q = static_cast<uint8_t*>(p);
      for (size_t off = 0; off < bytes; off += perf::kPage)
        std::memcpy(q + off, half.data(), half.size());
      Line("longest doubling", "limit", maxSize, r, static_cast<double>(NowNs() - t0) / 1e6, 0);
      munmap(p, bytes);
    }
  }
  // The hold: one round (the growth takes seconds), a lookup thread beside.
  const std::string dir = perf::ScratchDir();
  {
    const std::string name = dir + "/grow.tavo";
    perf::TavoDb db(host.get(), perf::kPage, maxSize, name);
    perf::TavoDb reader(host.get(), perf::kPage, maxSize, name);
    std::atomic<bool> stop{false};
    int64_t waited = 0;
    std::thread t([&] {
      std::mt19937_64 rng(5);
      uint8_t out[perf::kDataSize];
      while (!stop.load(std::memory_order_relaxed)) {
        const uint64_t id = rng();
        const int64_t t0 = NowNs();
        reader.get(reader.obj(), &id, out);
        waited = std::max(waited, NowNs() - t0);
      }
    });
    size_t at = 0;
    GrowToLimit(db, maxSize, 99, &at);
    stop = true;
    t.join();
    Line("longest lookup wait while doubling", "tavo", maxSize, 0,
         static_cast<double>(waited) / 1e6, 0);
  }
  // The hold itself: another process looks up one ID of the growing
  // database, so its own share of each lookup (its re-map, its one page)
  // stays small and its longest lookup is what the lock was held against
  // it; the same while the grown database is saved and cleared, and the
  // longest InitNew and close of a small database of its own (the attach
  // lock) while the grown one is closed.
  {
    const std::string name = dir + "/hold.tavo";
    auto db = std::make_unique<perf::TavoDb>(host.get(), perf::kPage, maxSize, name);
    // [0] the phase (0 wait, 1 doubling, 2 saving, 3 clearing, 4 closing,
    // 5 stop), [1] the child is ready, [8 + phase] the longest, ns.
    auto* shared = static_cast<std::atomic<int64_t>*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    for (int i = 0; i < 16; ++i) new (&shared[i]) std::atomic<int64_t>(0);
    const pid_t child = fork();
    if (child == 0) {
      perf::TavoHost h2;
      {
        perf::TavoDb reader(h2.get(), perf::kPage, maxSize, name);
        const uint64_t id = 0x5555555555555555ull;
        uint8_t out[perf::kDataSize];
        shared[1] = 1;
        for (int64_t p; (p = shared[0].load(std::memory_order_relaxed)) < 4;) {
          const int64_t t0 = NowNs();
          reader.get(reader.obj(), &id, out);
          const int64_t dt = NowNs() - t0;
          if (dt > shared[8 + p].load(std::memory_order_relaxed)) shared[8 + p] = dt;
        }
      }
      while (shared[0].load(std::memory_order_relaxed) == 4) {
        const int64_t t0 = NowNs();
        { perf::TavoDb small(h2.get(), perf::kPage, perf::kPage); }
        const int64_t dt = NowNs() - t0;
        if (dt > shared[12].load(std::memory_order_relaxed)) shared[12] = dt;
      }
      _exit(0);
    }
    while (!shared[1].load()) usleep(1000);
    shared[0] = 1;
    size_t at = 0;
    GrowToLimit(*db, maxSize, 123, &at);
    shared[0] = 2;
    auto save = reinterpret_cast<TavoSaveFn>(dv_object_method(db->obj(), TAVO_METHOD_SAVE));
    const std::string file = dir + "/hold-saved.tavo";
    if (save(db->obj(), file.c_str()) < 0) std::fprintf(stderr, "bench_growth: Save failed\n");
    shared[0] = 3;
    auto clear = reinterpret_cast<TavoClearDatabaseFn>(
        dv_object_method(db->obj(), TAVO_METHOD_CLEAR_DATABASE));
    (void)clear(db->obj());
    // The reader's object closes first: the grown view is the last.
    shared[0] = 4;
    usleep(200000);
    db.reset();
    usleep(50000);
    shared[0] = 5;
    int status = 0;
    waitpid(child, &status, 0);
    const char* rows[] = {"longest hold while doubling", "longest hold while saving",
                          "longest hold while clearing"};
    for (int p = 1; p <= 3; ++p)
      Line(rows[p - 1], "tavo", maxSize, 0, static_cast<double>(shared[8 + p].load()) / 1e6, 0);
    Line("longest InitNew and close while closing", "tavo", maxSize, 0,
         static_cast<double>(shared[12].load()) / 1e6, 0);
    munmap(shared, 4096);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
