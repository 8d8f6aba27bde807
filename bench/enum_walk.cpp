// A full walk of every record in ID order: Tavo by ordinals 0, 1, 2, ...
// through EnumRecords (as the tool's list and export walk), LMDB by a
// cursor in one read transaction, and the limit copying each record's ID
// and payload out of the sorted pages. Milliseconds per whole walk; one
// JSON line per round and contender. A walk that would outlast its time
// budget (an enumeration that restarts from cluster 0 on every call grows
// with the square of the count) is stopped and its time extrapolated from
// the ordinals it reached, marked "partial".
//
//   bench_enum_walk [--quick] [--sizes 100000,1000000]
#include <memory>

#include "perf_common.h"

namespace {

using perf::NowNs;

constexpr uint32_t kMaxSize = 512u << 20;

void Line(const std::string& contender, size_t size, int round, double ms, bool partial) {
  char fields[128];
  std::snprintf(fields, sizeof fields, "\"round\":%d,\"value\":%.3f,\"unit\":\"ms\"%s", round, ms,
                partial ? ",\"partial\":true" : "");
  perf::JsonLine("enum_walk", "full enumeration", size, contender, fields);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = perf::HasArg(argc, argv, "--quick");
  const int rounds = quick ? 3 : 7;
  const double budgetNs = (quick ? 2.0 : 5.0) * 1e9;
  const auto sizes =
      perf::Split(perf::ArgValue(argc, argv, "--sizes", quick ? "100000" : "100000,1000000"));
  perf::TavoHost host;
  uint8_t payload[perf::kDataSize] = {0xAB};
  for (const std::string& s : sizes) {
    const size_t size = std::strtoull(s.c_str(), nullptr, 10);
    const std::vector<uint64_t> ids = perf::Ids(size, 5 + size);
    perf::TavoDb tavo(host.get(), perf::kPage, kMaxSize);
    for (uint64_t id : ids) tavo.put(tavo.obj(), &id, payload);
    const std::string dir = perf::ScratchDir();
    auto lmdb = std::make_unique<perf::Lmdb>(dir);
    lmdb->PutAll(ids, payload);
    perf::LimitTable limit(ids);
    const size_t pages = size_t{1} << limit.Bits();
    uint64_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
      for (int c = 0; c < 3; ++c) {
        const int who = (c + r) % 3;
        uint64_t id = 0;
        uint8_t out[perf::kDataSize];
        const int64_t t0 = NowNs();
        if (who == 0) {
          size_t done = 0;
          for (; done < size; ++done) {
            if (tavo.enumRecords(tavo.obj(), static_cast<uint32_t>(done), &id, out) < 0) break;
            sink += id;
            if ((done & 1023) == 1023 && static_cast<double>(NowNs() - t0) > budgetNs) {
              ++done;
              break;
            }
          }
          const double ms = static_cast<double>(NowNs() - t0) / 1e6;
          Line("tavo", size, r, done ? ms * static_cast<double>(size) / done : ms, done < size);
        } else if (who == 1) {
          lmdb->Walk([&](uint64_t k, const void* v) {
            std::memcpy(out, v, perf::kDataSize);
            sink += k;
          });
          Line("lmdb", size, r, static_cast<double>(NowNs() - t0) / 1e6, false);
        } else {
          for (size_t p = 0; p < pages; ++p) {
            const uint8_t* page = limit.PageAt(p);
            uint32_t n;
            std::memcpy(&n, page, 4);
            for (uint32_t k = 0; k < n; ++k) {
              const uint8_t* rec = page + 4 + size_t{k} * perf::kRecordSize;
              std::memcpy(&id, rec, 8);
              std::memcpy(out, rec + 8, perf::kDataSize);
              sink += id + out[0];
            }
          }
          Line("limit", size, r, static_cast<double>(NowNs() - t0) / 1e6, false);
        }
      }
    }
    lmdb.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
    if (sink == 42) std::fprintf(stderr, "\n");  // keeps the walks from being optimised away
  }
  return 0;
}
