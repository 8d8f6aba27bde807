// The longest doubling: random IDs inserted into a database of one cluster
// until it has doubled into the largest size allowed; the slowest single
// UpdateRecord is the doubling into that size, which holds the lock for
// every other process. The limit is the work no doubling avoids: a fresh
// shared half as large as the clusters before it, every page of it
// written with the half of a cluster's bytes that moves there. One JSON
// line per round and contender, in milliseconds.
//
//   bench_growth [--quick] [--max-mib 1024]
#include <sys/mman.h>

#include "perf_common.h"

namespace {

using perf::NowNs;

void Line(const std::string& contender, size_t size, int round, double ms, size_t records) {
  char fields[128];
  std::snprintf(fields, sizeof fields,
                "\"round\":%d,\"value\":%.3f,\"unit\":\"ms\",\"records\":%zu", round, ms, records);
  perf::JsonLine("growth", "longest doubling", size, contender, fields);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = perf::HasArg(argc, argv, "--quick");
  const int rounds = quick ? 1 : 3;
  const uint32_t maxMib = static_cast<uint32_t>(
      std::atoi(perf::ArgValue(argc, argv, "--max-mib", quick ? "64" : "1024")));
  const uint32_t maxSize = maxMib << 20;
  perf::TavoHost host;
  uint8_t payload[perf::kDataSize] = {0xAB};
  std::vector<uint8_t> half(perf::kPage / 2, 0x5A);
  for (int r = 0; r < rounds; ++r) {
    {
      perf::TavoDb db(host.get(), perf::kPage, maxSize);
      std::mt19937_64 rng(77 + r);
      int64_t longest = 0;
      size_t at = 0;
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
          at = n;
        }
      }
      Line("tavo", maxSize, r, static_cast<double>(longest) / 1e6, at);
    }
    {
      const size_t bytes = size_t{maxSize} / 2;
      const int64_t t0 = NowNs();
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      auto* q = static_cast<uint8_t*>(p);
      for (size_t off = 0; off < bytes; off += perf::kPage)
        std::memcpy(q + off, half.data(), half.size());
      Line("limit", maxSize, r, static_cast<double>(NowNs() - t0) / 1e6, 0);
      munmap(p, bytes);
    }
  }
  return 0;
}
