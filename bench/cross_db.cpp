// One database's lookups while another process works on another database:
// a reader looks up random IDs of a database of 1 000 records in a tight
// loop while a busy process, back to back, loads a database of 1 000 000
// records from its file, saves it (checksum and scramble on), and doubles
// it (inserts into one cluster until it grows). Rows: the reader's lookups,
// their time-outs, p50/p99.9 and the longest one; the busy process's cycles
// and its longest Load, Save and doubling; and the longest wait of a lookup
// of the busy database itself, by a thread of the busy process, while a
// Save and while a doubling ran: the longest the lock of that database was
// held (or withheld by the hand-off) against a lookup. The "idle"
// contender is the same reader beside a busy process that only sleeps.
//
//   bench_cross_db [--quick] [--records N] [--seconds S] [--rounds N]
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "perf_common.h"

namespace {

using perf::NowNs;

constexpr uint32_t kMaxSize = 1024u << 20;
constexpr uint32_t kFlags = FLAG_CHECKSUM | FLAG_SCRAMBLE;
constexpr size_t kReaderRecords = 1000;

struct Shared {
  std::atomic<uint32_t> ready;
  std::atomic<uint32_t> go;
  std::atomic<uint32_t> stop;
  // The reader's.
  uint64_t lookups, timeouts, maxNs;
  double p50, p999;
  // The busy process's, in ms.
  uint64_t cycles;
  double saveMs, loadMs, doubleMs;
  // The same-database lookups' longest waits, ns, by what ran meanwhile.
  uint64_t sameSaveNs, sameDoubleNs;
  bool failed;
};

enum Phase : uint32_t { kOther, kSaving, kDoubling };

// Looks up the busy database through an object of its own until told to
// stop, keeping the longest wait by the phase the busy thread was in when
// the lookup began.
void SameDbReader(Shared* sh, const std::string& file, const std::vector<uint64_t>& ids,
                  const std::atomic<uint32_t>& phase, const std::atomic<bool>& stop) {
  perf::TavoHost host;
  perf::TavoDb db(host.get(), perf::kPage, kMaxSize, file);
  hOBJECT o = db.obj();
  std::mt19937_64 rng(11);
  uint8_t out[perf::kDataSize];
  while (!stop.load(std::memory_order_relaxed)) {
    const uint64_t id = ids[rng() % ids.size()];
    const uint32_t p = phase.load(std::memory_order_relaxed);
    const int64_t t0 = NowNs();
    db.get(o, &id, out);
    const uint64_t dt = static_cast<uint64_t>(NowNs() - t0);
    if (p == kSaving) sh->sameSaveNs = std::max(sh->sameSaveNs, dt);
    if (p == kDoubling) sh->sameDoubleNs = std::max(sh->sameDoubleNs, dt);
  }
}

hOBJECT OpenObject(DvHost* host, const std::string& fileName) {
  hOBJECT obj = nullptr;
  dv_object_create(host, IID_TAVO, &obj);
  const uint32_t maxSize = kMaxSize, flags = kFlags;
  dv_property_set(obj, PROP_MAX_SIZE, &maxSize, 4, nullptr);
  dv_property_set(obj, PROP_FLAGS, &flags, 4, nullptr);
  if (!fileName.empty())
    dv_property_set(obj, PROP_FILE_NAME, fileName.c_str(),
                    static_cast<uint32_t>(fileName.size() + 1), nullptr);
  dv_object_init_done(obj);
  return obj;
}

template <class Fn>
Fn Method(hOBJECT obj, uint32_t n) {
  return reinterpret_cast<Fn>(dv_object_method(obj, n));
}

double MsSince(int64_t t0) { return static_cast<double>(NowNs() - t0) / 1e6; }

// The busy process: Load, Save, a doubling, over and over until told to
// stop. A fresh object for each Load, so each Load builds a new region.
void Busy(Shared* sh, const std::string& file, const std::vector<uint64_t>& ids, bool idle,
          bool withSame) {
  perf::TavoHost host;
  sh->ready.fetch_add(1);
  while (sh->go.load(std::memory_order_acquire) == 0) usleep(100);
  std::mt19937_64 rng(4242);
  uint8_t payload[perf::kDataSize] = {0x77};
  while (!sh->stop.load(std::memory_order_acquire)) {
    if (idle) {
      usleep(1000);
      continue;
    }
    hOBJECT obj = OpenObject(host.get(), "");
    int64_t t0 = NowNs();
    if (Method<TavoLoadFn>(obj, TAVO_METHOD_LOAD)(obj, file.c_str()) < 0) sh->failed = true;
    sh->loadMs = std::max(sh->loadMs, MsSince(t0));
    std::atomic<uint32_t> phase{kOther};
    std::atomic<bool> stopReader{false};
    std::thread same;
    if (withSame) {
      same = std::thread(SameDbReader, sh, std::cref(file), std::cref(ids), std::cref(phase),
                         std::cref(stopReader));
      usleep(2000);  // the thread attached and looks up
    }
    phase = kSaving;
    t0 = NowNs();
    if (Method<TavoSaveFn>(obj, TAVO_METHOD_SAVE)(obj, file.c_str()) < 0) sh->failed = true;
    sh->saveMs = std::max(sh->saveMs, MsSince(t0));
    phase = kDoubling;
    // IDs that share their top 40 bits fall into one cluster at every
    // size, so one cluster's worth of them forces a doubling. The first
    // insert slower than 2 ms is taken for it (a lookup or a plain insert
    // takes microseconds; a doubling of even 4 MiB takes longer): going on
    // would double again and again, since these IDs never split.
    auto put = Method<TavoUpdateRecordFn>(obj, TAVO_METHOD_UPDATE_RECORD);
    const uint64_t prefix = rng() & ~uint64_t{0xFFFFFF};
    double longest = 0;
    for (uint32_t i = 0; i < perf::kPerPage && !sh->stop.load() && longest < 2; ++i) {
      const uint64_t id = prefix | (uint64_t{i} << 1) | 1;
      t0 = NowNs();
      if (put(obj, &id, payload) < 0) sh->failed = true;
      longest = std::max(longest, MsSince(t0));
    }
    sh->doubleMs = std::max(sh->doubleMs, longest);
    phase = kOther;
    stopReader = true;
    if (same.joinable()) same.join();
    dv_object_close(obj);
    ++sh->cycles;
  }
}

void Reader(Shared* sh, const std::string& name, const std::vector<uint64_t>& ids,
            double seconds) {
  perf::TavoHost host;
  perf::TavoDb db(host.get(), perf::kPage, kMaxSize, name);
  hOBJECT o = db.obj();
  std::vector<double> lat;
  lat.reserve(size_t{1} << 22);
  std::mt19937_64 rng(7);
  uint8_t out[perf::kDataSize];
  sh->ready.fetch_add(1);
  while (sh->go.load(std::memory_order_acquire) == 0) usleep(100);
  const int64_t end = NowNs() + static_cast<int64_t>(seconds * 1e9);
  uint64_t timeouts = 0, maxNs = 0, n = 0;
  while (NowNs() < end) {
    for (int k = 0; k < 64; ++k) {
      const uint64_t id = ids[rng() % ids.size()];
      const int64_t t0 = NowNs();
      const tERROR e = db.get(o, &id, out);
      const uint64_t dt = static_cast<uint64_t>(NowNs() - t0);
      timeouts += e == errDV_TIMEOUT;
      maxNs = std::max(maxNs, dt);
      if (lat.size() < lat.capacity()) lat.push_back(static_cast<double>(dt));
      ++n;
    }
  }
  sh->lookups = n;
  sh->timeouts = timeouts;
  sh->maxNs = maxNs;
  sh->p50 = perf::Percentile(lat, 0.5);
  sh->p999 = perf::Percentile(lat, 0.999);
}

void Line(const Shared& sh, const char* contender, size_t records, int round) {
  char fields[480];
  std::snprintf(fields, sizeof fields,
                "\"round\":%d,\"lookups\":%llu,\"timeouts\":%llu,\"p50\":%.0f,\"p999\":%.0f,"
                "\"max_wait_ns\":%llu,\"cycles\":%llu,\"save_ms\":%.2f,\"load_ms\":%.2f,"
                "\"double_ms\":%.2f,\"hold_save_ms\":%.2f,\"hold_double_ms\":%.2f",
                round, static_cast<unsigned long long>(sh.lookups),
                static_cast<unsigned long long>(sh.timeouts), sh.p50, sh.p999,
                static_cast<unsigned long long>(sh.maxNs),
                static_cast<unsigned long long>(sh.cycles), sh.saveMs, sh.loadMs, sh.doubleMs,
                static_cast<double>(sh.sameSaveNs) / 1e6, static_cast<double>(sh.sameDoubleNs) / 1e6);
  perf::JsonLine("crossdb", "lookups beside save/load/double", records, contender, fields);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = perf::HasArg(argc, argv, "--quick");
  const size_t records = std::strtoull(
      perf::ArgValue(argc, argv, "--records", quick ? "100000" : "1000000"), nullptr, 10);
  const double seconds = std::atof(perf::ArgValue(argc, argv, "--seconds", quick ? "1" : "4"));
  const int rounds = std::atoi(perf::ArgValue(argc, argv, "--rounds", quick ? "1" : "3"));
  const std::string dir = perf::ScratchDir();
  const std::string bigFile = dir + "/big.tavo", smallName = dir + "/small.tavo";

  // The busy process's file: the records saved once.
  const std::vector<uint64_t> bigIds = perf::Ids(records, 5);
  perf::TavoHost host;
  {
    hOBJECT obj = OpenObject(host.get(), "");
    if (Method<TavoInitNewFn>(obj, TAVO_METHOD_INIT_NEW)(obj, 1, 8, perf::kDataSize,
                                                         perf::kPage) < 0) {
      std::fprintf(stderr, "cross_db: InitNew failed\n");
      return 2;
    }
    auto put = Method<TavoUpdateRecordFn>(obj, TAVO_METHOD_UPDATE_RECORD);
    uint8_t payload[perf::kDataSize] = {0xAB};
    for (uint64_t id : bigIds) put(obj, &id, payload);
    if (Method<TavoSaveFn>(obj, TAVO_METHOD_SAVE)(obj, bigFile.c_str()) < 0) {
      std::fprintf(stderr, "cross_db: Save failed\n");
      return 2;
    }
    dv_object_close(obj);
  }
  // The reader's database, held here for the whole run.
  const std::vector<uint64_t> smallIds = perf::Ids(kReaderRecords, 6);
  perf::TavoDb small(host.get(), perf::kPage, kMaxSize, smallName);
  uint8_t payload[perf::kDataSize] = {0xAB};
  for (uint64_t id : smallIds) small.put(small.obj(), &id, payload);

  // "tavo": the reader beside the busy process; "hold": the same with a
  // thread of the busy process looking up its own database too (its waits
  // are the holds; it would load the lock that databases share, where they
  // share one, so the cross-database figures come from "tavo" alone);
  // "idle": the reader's floor.
  const char* const contenders[] = {"tavo", "hold", "idle"};
  for (int r = 0; r < rounds; ++r)
    for (int turn = 0; turn < 3; ++turn) {
      const char* contender = contenders[(turn + r) % 3];
      const bool idle = contender[0] == 'i', withSame = contender[0] == 'h';
      auto* sh = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
      const pid_t busy = fork();
      if (busy == 0) {
        Busy(sh, bigFile, bigIds, idle, withSame);
        _exit(0);
      }
      const pid_t reader = fork();
      if (reader == 0) {
        Reader(sh, smallName, smallIds, seconds);
        _exit(0);
      }
      while (sh->ready.load() < 2) usleep(1000);
      sh->go.store(1, std::memory_order_release);
      int status = 0;
      waitpid(reader, &status, 0);
      bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      sh->stop.store(1, std::memory_order_release);
      waitpid(busy, &status, 0);
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !sh->failed;
      if (ok)
        Line(*sh, contender, records, r);
      else
        std::fprintf(stderr, "cross_db: a process failed\n");
      munmap(sh, sizeof(Shared));
    }
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
