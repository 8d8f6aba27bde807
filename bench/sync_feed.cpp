// What the fleet's change feed costs the record path: the same operations
// on a database whose feed is off and on one whose feed an agent drains
// (an agent object of this process draining and committing every 200 µs,
// as `tavo sync` does), interleaved round by round. Prints one JSON line
// per round and contender, then the medians and their ratio.
//
//   bench_sync_feed [--quick] [--rounds N] [--sizes 1000,100000] [--ops N]
#include <tavo/feed.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "perf_common.h"

namespace {

using perf::NowNs;

uint8_t g_payload[perf::kDataSize] = {0xCD};
uint8_t g_out[perf::kDataSize];

struct Agent {
  explicit Agent(hOBJECT obj) : obj(obj) {
    TavoFeedClaim c{};
    c.dwSize = sizeof c;
    c.dwPid = static_cast<uint32_t>(getpid());
    std::snprintf(c.szFleet, sizeof c.szFleet, "bench");
    if (dv_property_set(obj, PROP_FEED_AGENT, &c, sizeof c, nullptr) < 0) {
      std::fprintf(stderr, "cannot claim the feed\n");
      std::exit(2);
    }
    thread = std::thread([this] {
      std::vector<uint8_t> buf(1 << 20);
      uint32_t commit = 1;
      const bool idle = std::getenv("SYNC_FEED_NO_DRAIN") != nullptr;  // the note alone
      // The pause between two drains, as tavo sync's (SYNC_FEED_DRAIN_US).
      const char* every = std::getenv("SYNC_FEED_DRAIN_US");
      const int everyUs = every ? std::atoi(every) : 200;
      while (!stop.load(std::memory_order_relaxed)) {
        uint32_t got = 0;
        if (idle) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (dv_property_get(this->obj, PROP_FEED_CHANGES, buf.data(),
                            static_cast<uint32_t>(buf.size()), &got) >= 0) {
          TavoFeedBatch b;
          std::memcpy(&b, buf.data(), sizeof b);
          drained += b.dwCount;
          dv_property_set(this->obj, PROP_FEED_CHANGES, &commit, 4, nullptr);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(everyUs));
      }
    });
  }
  ~Agent() {
    stop = true;
    thread.join();
  }
  hOBJECT obj;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> drained{0};
  std::thread thread;
};

template <class F>
double TimeOps(size_t ops, const std::vector<uint64_t>& keys, F&& f) {
  const int64_t t0 = NowNs();
  size_t i = 0;
  for (size_t k = 0; k < ops; ++k) {
    f(keys[i]);
    if (++i == keys.size()) i = 0;
  }
  return static_cast<double>(NowNs() - t0) / static_cast<double>(ops);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int rounds = 7;
  size_t opsWanted = 0;  // operations per round and contender (0: by size)
  std::vector<size_t> sizes = {1000, 100000};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
      rounds = 3;
      sizes = {1000};
    } else if (a == "--ops" && i + 1 < argc) {
      opsWanted = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      for (char* p = std::strtok(argv[++i], ","); p; p = std::strtok(nullptr, ","))
        sizes.push_back(std::strtoull(p, nullptr, 10));
    }
  }
  const std::string dir = perf::ScratchDir();
  perf::TavoHost host;
  const char* workloads[] = {"get_hit", "overwrite", "delete_insert"};
  const char* contenders[] = {"feed_off", "feed_on"};
  for (size_t size : sizes) {
    const uint32_t maxSize = 16u << 20;  // buckets of their own per cluster
    perf::TavoDb off(host.get(), 1 << 20, maxSize, dir + "/off.tavo");
    perf::TavoDb on(host.get(), 1 << 20, maxSize, dir + "/on.tavo");
    perf::TavoDb agentObj(host.get(), 1 << 20, maxSize, dir + "/on.tavo");
    const std::vector<uint64_t> ids = perf::Ids(size, 42 + size);
    for (uint64_t id : ids) {
      off.put(off.obj(), &id, g_payload);
      on.put(on.obj(), &id, g_payload);
    }
    Agent agent(agentObj.obj());
    const size_t ops = opsWanted ? opsWanted : quick ? 100000 : std::max<size_t>(size, 400000);
    std::map<std::string, std::vector<double>> results;
    for (int round = 0; round < rounds; ++round) {
      for (const char* w : workloads) {
        for (int c = 0; c < 2; ++c) {
          // Alternate which contender goes first, round by round.
          const int which = (round + c) % 2;
          perf::TavoDb& db = which == 0 ? off : on;
          double ns = 0;
          const std::string work = w;
          if (work == "get_hit") {
            ns = TimeOps(ops, ids, [&](uint64_t id) { db.get(db.obj(), &id, g_out); });
          } else if (work == "overwrite") {
            ns = TimeOps(ops, ids, [&](uint64_t id) { db.put(db.obj(), &id, g_payload); });
          } else {
            // A delete and the insert that puts it back: two changes.
            ns = TimeOps(ops / 2, ids, [&](uint64_t id) {
                   db.del(db.obj(), &id);
                   db.put(db.obj(), &id, g_payload);
                 }) /
                 2;
          }
          std::printf(
              "{\"suite\":\"sync_feed\",\"workload\":\"%s\",\"size\":%zu,\"contender\":\"%s\","
              "\"round\":%d,\"value\":%.2f,\"unit\":\"ns/op\"}\n",
              w, size, contenders[which], round, ns);
          results[work + "/" + contenders[which]].push_back(ns);
        }
      }
    }
    for (const char* w : workloads) {
      const std::vector<double>& offs = results[std::string(w) + "/feed_off"];
      const std::vector<double>& ons = results[std::string(w) + "/feed_on"];
      const double a = perf::Median(offs);
      const double b = perf::Median(ons);
      // Each round's two contenders ran next to each other: the median of
      // their ratios cancels what the machine did from round to round.
      std::vector<double> paired;
      for (size_t r = 0; r < offs.size() && r < ons.size(); ++r) paired.push_back(ons[r] / offs[r]);
      std::printf(
          "{\"summary\":true,\"workload\":\"%s\",\"size\":%zu,\"feed_off\":%.2f,\"feed_on\":%.2f,"
          "\"ratio\":%.3f,\"paired_ratio\":%.3f,\"drained\":%llu}\n",
          w, size, a, b, b / a, perf::Median(paired),
          static_cast<unsigned long long>(agent.drained.load()));
    }
    std::fflush(stdout);
  }
  return 0;
}
