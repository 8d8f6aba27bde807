// One record operation at a time in one process, Tavo against LMDB and
// the limit, interleaved round by round: get hit, get miss, overwrite,
// delete, insert from one cluster (growth included) and into a pre-grown
// database. Prints one JSON line per round and contender, then medians.
//
//   bench_record_ops [--quick] [--rounds N] [--sizes 1000,100000,1000000]
//                    [--workloads get_hit,get_miss,overwrite,delete,insert_grow,insert_pregrown]
//                    [--contenders tavo,lmdb,lmdb_batched,limit[,tavo_b]]
// tavo_b: the module file named by $TAVO_MODULE_B (an A/B run of two builds).
#include <map>
#include <memory>
#include <tuple>

#include "perf_common.h"

namespace {

using perf::NowNs;

// 512 MiB, the maximum size given to each Tavo database here, both the long-lived ones and those
// of the insert workloads.
constexpr uint32_t kMaxSize = 512u << 20;

// One table size's databases, shared by all rounds. A pointer stays null unless its contender was
// asked for, and RunOne dereferences it unchecked, so both must be given the same contender list.
// Each workload has to leave exactly the IDs of ids stored, or the next one would measure another
// table.
struct Fixture {
  size_t size;
  std::vector<uint64_t> ids;     // stored, in random order
  std::vector<uint64_t> misses;  // never stored
  std::unique_ptr<perf::TavoDb> tavo;
  std::unique_ptr<perf::TavoDb> tavoB;  // the module of $TAVO_MODULE_B
  std::unique_ptr<perf::Lmdb> lmdb;
  std::unique_ptr<perf::LimitTable> limit;
  std::string lmdbDir;
};

constexpr size_t kLmdbBatch = 1000;  // operations per transaction of the batched peer

// Only the first byte is 0xAB, the rest are zero. Loads and overwrites store this same payload, so
// an overwrite changes no stored contents.
uint8_t g_payload[perf::kDataSize] = {0xAB};
uint8_t g_out[perf::kDataSize];

// Operations per timed round: enough for a steady state, few enough that
// the large sizes finish.
size_t OpsFor(size_t size, bool quick) { return quick ? 100000 : std::max<size_t>(size, 300000); }

// Calls f on the keys in turn, starting over at the end, and returns the mean ns per call, loop
// included. 300000 operations on 1000 keys make 300 passes; 100000 on a million keys touch only
// the first tenth. Neither keys nor ops may be empty or zero.
template <class F>
double TimeOps(size_t ops, const std::vector<uint64_t>& keys, F&& f) {
  const size_t n = keys.size();
  const int64_t t0 = NowNs();
  size_t i = 0;
  for (size_t k = 0; k < ops; ++k) {
    f(keys[i]);
    // A compare and reset is cheaper than a division for k % n, whose cost would be added to every
    // timed operation.
    if (++i == n) i = 0;
  }
  return static_cast<double>(NowNs() - t0) / static_cast<double>(ops);
}

// Deletes a batch (timed) and puts it back (not timed), so every batch
// starts from the same size; batches until kMinDeletes were timed, so a
// small table's round is not a hundred operations read off the clock.
constexpr size_t kMinDeletes = 20000;

// put must restore exactly what del removed. batch has to be at least 1, as it is a divisor, and
// no larger than ids, or a batch would name the same record twice.
template <class Del, class Put>
double TimeDeletes(const std::vector<uint64_t>& ids, size_t batch, size_t round, Del&& del,
                   Put&& put) {
  // Rounds up: a batch of 100 gives 200 cycles, 10000 gives 2, and 20000 gives 1.
  const size_t cycles = (kMinDeletes + batch - 1) / batch;
  std::vector<uint64_t> victims(batch);
  int64_t total = 0;
  for (size_t c = 0; c < cycles; ++c) {
    // Goes on where the round before stopped. With 100000 IDs and batches of 10000, round 0 starts
    // at 0 and 10000, round 1 at 20000 and 30000.
    const size_t start = ((round * cycles + c) * batch) % ids.size();
    // The victims are copied out before the clock starts, so neither the modulo nor the reads of
    // ids count as delete time.
    for (size_t k = 0; k < batch; ++k) victims[k] = ids[(start + k) % ids.size()];
    const int64_t t0 = NowNs();
    for (uint64_t id : victims) del(id);
    total += NowNs() - t0;
    for (uint64_t id : victims) put(id);
  }
  return static_cast<double>(total) / static_cast<double>(cycles * batch);
}

// Loads every wanted contender with the same IDs in the same order, outside any timing.
std::unique_ptr<Fixture> MakeFixture(DvHost* host, DvHost* hostB, size_t size,
                                     const std::vector<std::string>& contenders) {
  auto f = std::make_unique<Fixture>();
  f->size = size;
  f->ids = perf::Ids(size, 42 + size);
  // Clearing the low bit makes these keys even, so they cannot equal an odd stored ID. There are
  // at least 100000 of them, so a table of 1000 is not probed with the same thousand misses over
  // and over.
  for (uint64_t id : perf::Ids(std::max<size_t>(size, 100000), 7)) f->misses.push_back(id & ~1ull);
  if (perf::Wanted(contenders, "tavo")) {
    f->tavo = std::make_unique<perf::TavoDb>(host, perf::kPage, kMaxSize);
    for (uint64_t id : f->ids) f->tavo->put(f->tavo->obj(), &id, g_payload);
  }
  if (perf::Wanted(contenders, "tavo_b")) {
    f->tavoB = std::make_unique<perf::TavoDb>(hostB, perf::kPage, kMaxSize);
    for (uint64_t id : f->ids) f->tavoB->put(f->tavoB->obj(), &id, g_payload);
  }
  // Both LMDB contenders work on this one environment, so each must leave it as the other expects
  // it.
  if (perf::Wanted(contenders, "lmdb") || perf::Wanted(contenders, "lmdb_batched")) {
    f->lmdbDir = perf::ScratchDir();
    f->lmdb = std::make_unique<perf::Lmdb>(f->lmdbDir);
    f->lmdb->PutAll(f->ids, g_payload);
  }
  if (perf::Wanted(contenders, "limit")) f->limit = std::make_unique<perf::LimitTable>(f->ids);
  return f;
}

void DropFixture(std::unique_ptr<Fixture>& f) {
  // The path is copied first because reset destroys the string along with the fixture. The
  // environment is closed before its directory is removed; the path is empty if no LMDB contender
  // ran.
  const std::string dir = f->lmdbDir;
  f.reset();
  if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

// One round of one workload for one contender: ns per operation.
double RunOne(DvHost* host, DvHost* hostB, Fixture& f, const std::string& w, const std::string& c,
              size_t ops, size_t round) {
  // A tenth of the table, at most 20000: 100 for 1000 records, 10000 for 100000, 20000 for a
  // million.
  const size_t batch = std::min<size_t>(f.size / 10, 20000);
  if (c == "tavo" || c == "tavo_b") {
    perf::TavoDb& db = c == "tavo" ? *f.tavo : *f.tavoB;
    // The insert workloads create a database of their own, which must come from the second module
    // too.
    if (c == "tavo_b") host = hostB;
    hOBJECT o = db.obj();
    if (w == "get_hit") return TimeOps(ops, f.ids, [&](uint64_t id) { db.get(o, &id, g_out); });
    if (w == "get_miss") return TimeOps(ops, f.misses, [&](uint64_t id) { db.get(o, &id, g_out); });
    if (w == "overwrite")
      return TimeOps(ops, f.ids, [&](uint64_t id) { db.put(o, &id, g_payload); });
    if (w == "delete")
      return TimeDeletes(
          f.ids, batch, round, [&](uint64_t id) { db.del(o, &id); },
          [&](uint64_t id) { db.put(o, &id, g_payload); });
    if (w == "insert_grow" || w == "insert_pregrown") {
      // Pre-grown: as many bytes of clusters as the grown one ends with.
      const uint32_t clusters = w == "insert_grow" ? 1 : 1u << perf::LimitTable(f.ids).Bits();
      // Built before the clock starts and destroyed after the result is computed, so neither setup
      // nor teardown is timed.
      perf::TavoDb fresh(host, clusters * perf::kPage, kMaxSize);
      hOBJECT fo = fresh.obj();
      const int64_t t0 = NowNs();
      for (uint64_t id : f.ids) fresh.put(fo, &id, g_payload);
      return static_cast<double>(NowNs() - t0) / static_cast<double>(f.size);
    }
  } else if (c == "lmdb") {
    perf::Lmdb& db = *f.lmdb;
    if (w == "get_hit") return TimeOps(ops, f.ids, [&](uint64_t id) { db.Get(id, g_out); });
    if (w == "get_miss") return TimeOps(ops, f.misses, [&](uint64_t id) { db.Get(id, g_out); });
    if (w == "overwrite") {
      // Each Put is a transaction of its own, so small tables get fewer operations: 50000 instead
      // of 300000 for 1000 records.
      const size_t n = std::min(ops, std::max<size_t>(f.size, 50000));
      return TimeOps(n, f.ids, [&](uint64_t id) { db.Put(id, g_payload); });
    }
    if (w == "delete")
      return TimeDeletes(
          f.ids, batch, round, [&](uint64_t id) { db.Del(id); },
          [&](uint64_t id) { db.Put(id, g_payload); });
    // LMDB has no pre-grown variant here; both workloads run the same inserts into a new
    // environment.
    if (w == "insert_grow" || w == "insert_pregrown") {
      const std::string dir = perf::ScratchDir();
      double ns = 0;
      {
        // The inner scope closes the environment before its directory is removed.
        perf::Lmdb fresh(dir);
        const int64_t t0 = NowNs();
        for (uint64_t id : f.ids) fresh.Put(id, g_payload);
        ns = static_cast<double>(NowNs() - t0) / static_cast<double>(f.size);
      }
      std::system(("rm -rf '" + dir + "'").c_str());
      return ns;
    }
  } else if (c == "lmdb_batched") {
    // One transaction per kLmdbBatch operations instead of one each.
    perf::Lmdb& db = *f.lmdb;
    const bool write = w != "get_hit" && w != "get_miss";
    size_t inTxn = 0;
    MDB_txn* t = nullptr;
    // Returns the open transaction, or commits it and begins another once it is full. The call
    // that begins one leaves inTxn at 0 and the next 999 raise it to 999; the call after that
    // reaches 1000 and starts anew, so each transaction holds exactly 1000 operations.
    auto next = [&](perf::Lmdb& e) {
      if (t && ++inTxn < kLmdbBatch) return t;
      if (t) e.Commit(t);
      inTxn = 0;
      return t = e.Begin(write);
    };
    // Commits a partly filled batch. Clearing t makes a second call harmless and lets the next
    // operation begin a new transaction.
    auto done = [&](perf::Lmdb& e) {
      if (t) e.Commit(t);
      t = nullptr;
    };
    double ns = -1;
    if (w == "get_hit" || w == "get_miss") {
      ns = TimeOps(ops, w == "get_hit" ? f.ids : f.misses,
                   [&](uint64_t id) { db.GetIn(next(db), id, g_out); });
      done(db);
    } else if (w == "overwrite") {
      ns = TimeOps(ops, f.ids, [&](uint64_t id) { db.PutIn(next(db), id, g_payload); });
      done(db);
    } else if (w == "delete") {
      ns = TimeDeletes(
          f.ids, batch, round, [&](uint64_t id) { db.DelIn(next(db), id); },
          [&](uint64_t id) {
            // LMDB allows one write transaction at a time, so the open batch must end before Put
            // writes outside it. From the second put on, t is null and this does nothing.
            done(db);
            db.Put(id, g_payload);
          });
      done(db);
    } else if (w == "insert_grow" || w == "insert_pregrown") {
      const std::string dir = perf::ScratchDir();
      {
        perf::Lmdb fresh(dir);
        const int64_t t0 = NowNs();
        for (uint64_t id : f.ids) fresh.PutIn(next(fresh), id, g_payload);
        // Commits the last batch before the clock is read, so its cost counts as well.
        done(fresh);
        ns = static_cast<double>(NowNs() - t0) / static_cast<double>(f.size);
      }
      std::system(("rm -rf '" + dir + "'").c_str());
    }
    return ns;
  } else if (c == "limit") {
    perf::LimitTable& t = *f.limit;
    if (w == "get_hit") return TimeOps(ops, f.ids, [&](uint64_t id) { t.Get(id, g_out); });
    if (w == "get_miss") return TimeOps(ops, f.misses, [&](uint64_t id) { t.Get(id, g_out); });
    if (w == "overwrite")
      return TimeOps(ops, f.ids, [&](uint64_t id) { t.Overwrite(id, g_payload); });
    if (w == "delete")
      return TimeDeletes(
          f.ids, batch, round, [&](uint64_t id) { t.Delete(id); },
          [&](uint64_t id) { t.Insert(id, g_payload); });
    if (w == "insert_grow" || w == "insert_pregrown") {
      // The fixture's own table is emptied and refilled with the same IDs, which leaves it
      // complete for the workloads that follow.
      t.Clear();
      const int64_t t0 = NowNs();
      for (uint64_t id : f.ids) t.Insert(id, g_payload);
      return static_cast<double>(NowNs() - t0) / static_cast<double>(f.size);
    }
  }
  // An unknown contender or workload name ends here; main drops negative results.
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = perf::HasArg(argc, argv, "--quick");
  const int rounds = std::atoi(perf::ArgValue(argc, argv, "--rounds", quick ? "3" : "7"));
  const auto sizes = perf::Split(
      perf::ArgValue(argc, argv, "--sizes", quick ? "1000,100000" : "1000,100000,1000000"));
  const auto workloads = perf::Split(perf::ArgValue(
      argc, argv, "--workloads", "get_hit,get_miss,overwrite,delete,insert_grow,insert_pregrown"));
  const auto contenders =
      perf::Split(perf::ArgValue(argc, argv, "--contenders", "tavo,lmdb,lmdb_batched,limit"));
  // The hosts are declared outside the loop because they must outlive every fixture's databases.
  perf::TavoHost host;
  const char* moduleB = std::getenv("TAVO_MODULE_B");
  perf::TavoHost hostB(moduleB && *moduleB ? moduleB : nullptr);
  for (const std::string& sizeText : sizes) {
    const size_t size = std::strtoull(sizeText.c_str(), nullptr, 10);
    auto f = MakeFixture(host.get(), hostB.get(), size, contenders);
    const size_t ops = OpsFor(size, quick);
    std::map<std::pair<std::string, std::string>, std::vector<double>> samples;
    // The contenders' order turns round by round: none always runs first,
    // right after another program's or workload's caches.
    for (int r = 0; r < rounds; ++r)
      for (const std::string& w : workloads)
        for (size_t i = 0; i < contenders.size(); ++i) {
          // Round r starts with contender r modulo their number: of four, round 1 starts with the
          // second and round 4 with the first again.
          const std::string& c = contenders[(i + static_cast<size_t>(r)) % contenders.size()];
          // One transaction per insert takes too long for a quick run at this size. No sample is
          // stored, so the summary leaves the pair out.
          if (size >= 1000000 && c == "lmdb" && w.rfind("insert", 0) == 0 && quick) continue;
          const double ns = RunOne(host.get(), hostB.get(), *f, w, c, ops, static_cast<size_t>(r));
          if (ns < 0) continue;
          samples[{w, c}].push_back(ns);
          char fields[96];
          std::snprintf(fields, sizeof fields, "\"round\":%d,\"ns_per_op\":%.2f", r, ns);
          perf::JsonLine("record_ops", w, size, c, fields);
        }
    for (const std::string& w : workloads) {
      // The numerator of tavo_ratio: at 50 ns against a contender's 200 ns the ratio is 0.250, so
      // below 1 means tavo was faster.
      const double tavo = perf::Median(samples[{w, "tavo"}]);
      for (const std::string& c : contenders) {
        const auto& s = samples[{w, c}];
        if (s.empty()) continue;
        const double med = perf::Median(s);
        char fields[160];
        std::snprintf(fields, sizeof fields,
                      "\"summary\":true,\"rounds\":%zu,\"median_ns_per_op\":%.2f,"
                      "\"tavo_ratio\":%.3f",
                      s.size(), med, med > 0 ? tavo / med : 0.0);
        perf::JsonLine("record_ops", w, size, c, fields);
      }
    }
    DropFixture(f);
  }
  return 0;
}
