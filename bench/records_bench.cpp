// Cost of the record methods through the host's method table: lookup,
// overwrite, insert with growth, delete and insert, enumeration step, a
// save, and the full region check.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <dovral/dovral.h>
#include <tavo/tavo.h>

#include "tavo/module/entry.h"

namespace {

struct Bench {
  explicit Bench(uint32_t dataSize, uint32_t maxSize = 64u << 20) {
    host = dv_host_create();
    dv_host_load_entry(host, PluginEntry, &PluginMetadata, sizeof PluginMetadata);
    dv_object_create(host, IID_TAVO, &obj);
    dv_property_set(obj, PROP_MAX_SIZE, &maxSize, 4, nullptr);
    dv_object_init_done(obj);
    initNew = reinterpret_cast<TavoInitNewFn>(dv_object_method(obj, TAVO_METHOD_INIT_NEW));
    get = reinterpret_cast<TavoGetRecordFn>(dv_object_method(obj, TAVO_METHOD_GET_RECORD));
    put = reinterpret_cast<TavoUpdateRecordFn>(dv_object_method(obj, TAVO_METHOD_UPDATE_RECORD));
    del = reinterpret_cast<TavoDeleteRecordFn>(dv_object_method(obj, TAVO_METHOD_DELETE_RECORD));
    enumRecords =
        reinterpret_cast<TavoEnumRecordsFn>(dv_object_method(obj, TAVO_METHOD_ENUM_RECORDS));
    save = reinterpret_cast<TavoSaveFn>(dv_object_method(obj, TAVO_METHOD_SAVE));
    initNew(obj, 1, 8, dataSize, 4096);
    payload.assign(dataSize, 0xAB);
  }
  ~Bench() {
    dv_object_close(obj);
    dv_host_destroy(host);
  }
  // IDs spread over the whole key space, as hashes would be.
  std::vector<uint64_t> Fill(size_t n) {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> ids(n);
    for (auto& id : ids) {
      id = rng();
      put(obj, &id, payload.data());
    }
    return ids;
  }
  DvHost* host = nullptr;
  hOBJECT obj = nullptr;
  TavoInitNewFn initNew;
  TavoGetRecordFn get;
  TavoUpdateRecordFn put;
  TavoDeleteRecordFn del;
  TavoEnumRecordsFn enumRecords;
  TavoSaveFn save;
  std::vector<uint8_t> payload;
};

// Args: payload bytes, records. 1000 records stay in cache: the frame's own
// cost; 100000 spread over 3 MiB or more: a lookup that misses the cache.
void BM_GetRecord(benchmark::State& state) {
  Bench b(static_cast<uint32_t>(state.range(0)));
  auto ids = b.Fill(static_cast<size_t>(state.range(1)));
  std::vector<uint8_t> out(b.payload.size());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.get(b.obj, &ids[i], out.data()));
    if (++i == ids.size()) i = 0;
  }
}
BENCHMARK(BM_GetRecord)->Args({16, 1000})->Args({16, 100000})->Args({100, 100000});

void BM_GetRecordMissing(benchmark::State& state) {
  Bench b(16);
  b.Fill(100000);
  uint64_t id = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.get(b.obj, &id, nullptr));
    id += 0x9E3779B97F4A7C15ull;
  }
}
BENCHMARK(BM_GetRecordMissing);

void BM_Overwrite(benchmark::State& state) {
  Bench b(16);
  auto ids = b.Fill(100000);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.put(b.obj, &ids[i], b.payload.data()));
    if (++i == ids.size()) i = 0;
  }
}
BENCHMARK(BM_Overwrite);

// Inserts into a fresh database, growth by doubling included.
void BM_InsertWithGrowth(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Bench b(16);
    state.ResumeTiming();
    b.Fill(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_InsertWithGrowth)->Arg(100000)->Unit(benchmark::kMillisecond);

// A delete and the insert of the same record: two journaled changes that
// each move half a cluster of records on average.
void BM_DeleteAndInsert(benchmark::State& state) {
  Bench b(16);
  auto ids = b.Fill(100000);
  size_t i = 0;
  for (auto _ : state) {
    b.del(b.obj, &ids[i]);
    benchmark::DoNotOptimize(b.put(b.obj, &ids[i], b.payload.data()));
    if (++i == ids.size()) i = 0;
  }
}
BENCHMARK(BM_DeleteAndInsert);

// The full check of 16384 clusters of about 80 records (the region-check
// property's one lock hold); a recovery's slice covers 1024 of them.
void BM_RegionCheck(benchmark::State& state) {
  Bench b(16);
  b.Fill(1300000);
  uint32_t faults = 0;
  for (auto _ : state) {
    dv_property_get(b.obj, PROP_REGION_CHECK, &faults, 4, nullptr);
    benchmark::DoNotOptimize(faults);
  }
  state.counters["clusters"] = 16384;
}
BENCHMARK(BM_RegionCheck)->Unit(benchmark::kMillisecond);

void BM_SaveChecksumScramble(benchmark::State& state) {
  Bench b(16);
  b.Fill(100000);
  uint32_t flags = FLAG_CHECKSUM | FLAG_SCRAMBLE;
  dv_property_set(b.obj, PROP_FLAGS, &flags, 4, nullptr);
  std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/tavo-bench-" +
                     std::to_string(getpid()) + ".tavo";
  for (auto _ : state) benchmark::DoNotOptimize(b.save(b.obj, path.c_str()));
  unlink(path.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100000));
}
BENCHMARK(BM_SaveChecksumScramble)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
