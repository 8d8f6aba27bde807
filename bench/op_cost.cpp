// One record operation many times, for an instruction count: run under
// callgrind (bench/op_cost.sh), which counts only the timed loops. Needs no
// clock, so its figures are exact and the same on a loaded machine.
//
//   valgrind --tool=callgrind --collect-atstart=no bench_op_cost SIZE OPS [WORKLOADS]
//
// WORKLOADS: a comma-separated choice of get_hit, get_miss, overwrite,
// delete (with the inserts that put the records back); all by default.
// Prints, per workload, the ops it ran; callgrind's totals per loop function
// divided by OPS are the instructions per operation.
#include <valgrind/callgrind.h>

#include "perf_common.h"

namespace {

uint8_t g_payload[perf::kDataSize] = {0xAB};
uint8_t g_out[perf::kDataSize];

using Db = perf::TavoDb;

// One function per workload, so callgrind's per-function totals split them.
__attribute__((noinline, no_icf)) void LoopGetHit(Db& db, const std::vector<uint64_t>& ids, size_t ops) {
  for (size_t k = 0; k < ops; ++k) db.get(db.obj(), &ids[k % ids.size()], g_out);
}
__attribute__((noinline, no_icf)) void LoopGetMiss(Db& db, const std::vector<uint64_t>& ids, size_t ops) {
  for (size_t k = 0; k < ops; ++k) db.get(db.obj(), &ids[k % ids.size()], g_out);
}
__attribute__((noinline, no_icf)) void LoopOverwrite(Db& db, const std::vector<uint64_t>& ids, size_t ops) {
  for (size_t k = 0; k < ops; ++k) db.put(db.obj(), &ids[k % ids.size()], g_payload);
}
__attribute__((noinline, no_icf)) void LoopDelete(Db& db, const uint64_t* ids, size_t n) {
  for (size_t k = 0; k < n; ++k) db.del(db.obj(), &ids[k]);
}
__attribute__((noinline, no_icf)) void LoopInsert(Db& db, const uint64_t* ids, size_t n) {
  for (size_t k = 0; k < n; ++k) db.put(db.obj(), &ids[k], g_payload);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const size_t ops = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  const std::string only = argc > 3 ? std::string(",") + argv[3] + "," : "";
  auto wanted = [&](const char* w) { return only.empty() || only.find(std::string(",") + w + ",") != std::string::npos; };
  perf::TavoHost host;
  Db db(host.get(), perf::kPage, 512u << 20);
  const std::vector<uint64_t> ids = perf::Ids(size, 42 + size);
  std::vector<uint64_t> misses;
  for (uint64_t id : perf::Ids(std::max<size_t>(size, 1000), 7)) misses.push_back(id & ~1ull);
  for (uint64_t id : ids) db.put(db.obj(), &id, g_payload);
  // A first pass outside the count: the clock's first call, the reader
  // slot's registration, the pages' first touch.
  LoopGetHit(db, ids, ids.size());
  LoopOverwrite(db, ids, ids.size());

  CALLGRIND_TOGGLE_COLLECT;
  if (wanted("get_hit")) LoopGetHit(db, ids, ops);
  if (wanted("get_miss")) LoopGetMiss(db, misses, ops);
  if (wanted("overwrite")) LoopOverwrite(db, ids, ops);
  CALLGRIND_TOGGLE_COLLECT;
  // Deletes and their inserts in batches of a tenth of the table (at most
  // ops), each batch deleted, then put back: the table keeps its size.
  const size_t batch = std::max<size_t>(1, std::min(size / 10, ops));
  size_t done = 0;
  for (size_t start = 0; wanted("delete") && done < ops; start = (start + batch) % (size - batch + 1)) {
    CALLGRIND_TOGGLE_COLLECT;
    LoopDelete(db, &ids[start], batch);
    LoopInsert(db, &ids[start], batch);
    CALLGRIND_TOGGLE_COLLECT;
    done += batch;
  }
  std::printf("size %zu ops %zu deletes/inserts %zu\n", size, ops, done);
  return 0;
}
