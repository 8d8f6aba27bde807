// The embedding layers' cost over the module: a lookup through the C++
// client and through the flat C API, and whole walks in ID order by the
// client's iterator (two module calls per record) against a bare ordinal
// loop (one), on a database of 4096 records of 16 bytes.
#include <benchmark/benchmark.h>
#include <tavo/tavo_db.h>
#include <tavo/client.hpp>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

constexpr int kRecords = 4096;
constexpr uint64_t kSpread = 0x9E3779B97F4A7C15ull;  // odd: distinct IDs over every cluster

std::string ScratchFile() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/tavo-lib-bench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir + "/bench.tavo";
}

tavo_db* Db() {
  static tavo_db* db = [] {
    tavo_db_options o{};
    o.struct_size = sizeof o;
    o.data_size = 16;
    o.flags = TAVO_DB_CREATE;
    o.max_size = 4 << 20;
    o.module_path = TAVO_MODULE_FILE;
    tavo_db* d = nullptr;
    if (tavo_db_open(ScratchFile().c_str(), &o, &d) < 0) std::abort();
    uint8_t data[16] = {};
    for (uint64_t k = 0; k < kRecords; ++k)
      if (tavo_db_put(d, k * kSpread, data, sizeof data) < 0) std::abort();
    return d;
  }();
  return db;
}

// A client Database attached to the same live database.
tavo::Database& Client() {
  static tavo::Host host;
  static tavo::Database db = [] {
    Db();
    if (!host.LoadModule(TAVO_MODULE_FILE)) std::abort();
    tavo::Database d;
    if (!d.Create(host) || !d.SetFileName(ScratchFile()) || !d.InitDone() || !d.Load(ScratchFile()))
      std::abort();
    return d;
  }();
  return db;
}

void BM_GetClient(benchmark::State& state) {
  tavo::Database& db = Client();
  uint8_t data[16];
  uint64_t k = 0;
  for (auto _ : state) {
    tavo::Status s = db.Get((k++ % kRecords) * kSpread, data);
    benchmark::DoNotOptimize(s.code());
  }
}
BENCHMARK(BM_GetClient);

void BM_GetFlatApi(benchmark::State& state) {
  tavo_db* db = Db();
  uint8_t data[16];
  uint64_t k = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(tavo_db_get(db, (k++ % kRecords) * kSpread, data, 16));
}
BENCHMARK(BM_GetFlatApi);

void BM_WalkIterator(benchmark::State& state) {
  tavo::Database& db = Client();
  for (auto _ : state) {
    uint64_t n = 0;
    for (const tavo::Record& r : db) n += r.id & 1;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_WalkIterator)->Unit(benchmark::kMillisecond);

void BM_WalkOrdinals(benchmark::State& state) {
  tavo::Database& db = Client();
  uint8_t data[16];
  for (auto _ : state) {
    uint64_t n = 0, id = 0;
    for (uint32_t i = 0; db.Enum(i, &id, data).ok(); ++i) n += id & 1;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_WalkOrdinals)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
