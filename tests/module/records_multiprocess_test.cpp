// Several processes updating, reading and deleting in one database by file
// name at once, while it grows under them; afterwards every last write is
// there and every cluster is sound.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "module/fixture.h"

namespace {

using modtest::Db;
using modtest::ModuleHost;

constexpr uint32_t kWorkers = 4;
constexpr uint32_t kOwn = 1500;    // IDs only one worker writes
constexpr uint32_t kShared = 300;  // IDs every worker writes
constexpr uint32_t kRounds = 3;

uint64_t Mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
uint64_t OwnId(uint32_t w, uint32_t i) { return Mix(uint64_t{w} << 32 | i); }
uint64_t SharedId(uint32_t k) { return Mix(uint64_t{0xFFFF} << 32 | k); }

// 16 bytes of payload that say who wrote them and check themselves.
struct Payload {
  uint32_t writer;  // worker + 1; 0 means never written
  uint32_t stamp;
  uint32_t idLow;
  uint32_t check;
  bool operator==(const Payload&) const = default;
};
Payload Make(uint32_t w, uint32_t stamp, uint64_t id) {
  uint32_t low = static_cast<uint32_t>(id);
  return {w + 1, stamp, low, (w + 1) * 0x9E3779B1u ^ stamp * 0x85EBCA77u ^ low ^ 0xA5A5A5A5u};
}
bool Valid(const Payload& p, uint64_t id) { return p == Make(p.writer - 1, p.stamp, id); }

// Written by the workers under the database lock, read by the test after.
struct SharedLog {
  Payload last[kShared];
};

// The record methods wait 500 ms for the lock; under load that may pass.
template <class F>
tERROR Retry(F&& f) {
  for (;;) {
    tERROR e = f();
    if (e != errDV_TIMEOUT) return e;
  }
}

int Worker(ModuleHost& host, const std::string& file, uint32_t w, SharedLog* log) {
  Db db = host.Object(file, 0, 0x400000);
  if (Retry([&] { return db.InitNew(16, 0); }) != 0) return 10;
  for (uint32_t round = 0; round < kRounds; ++round) {
    for (uint32_t i = 0; i < kOwn; ++i) {
      uint64_t id = OwnId(w, i);
      Payload p = Make(w, round, id);
      tERROR e = Retry([&] { return db.Put(id, &p); });
      if (e != (round == 0 ? 0 : warnRECORD_UPDATED)) return 11;

      if (i % 5 == 4) {  // read back one written earlier in this round
        uint64_t back = OwnId(w, i / 2);
        Payload got{};
        if (Retry([&] { return db.Get(back, &got); }) != 0) return 12;
        if (!(got == Make(w, round, back))) return 13;
      }
      if (i % 3 == 0) {  // a shared ID; the log is written under the same lock
        uint32_t k = (i * 7 + w * 13 + round) % kShared;
        uint64_t sid = SharedId(k);
        Payload sp = Make(w, round * kOwn + i, sid);
        while (tavo::LockSync(db.obj, 500) < 0) {
        }
        tERROR se = db.Put(sid, &sp);
        if (se >= 0) log->last[k] = sp;
        tavo::ReleaseSync(db.obj);
        if (se < 0) return 14;
      }
      if (i % 11 == 0) {  // a shared ID read without the outer lock
        uint64_t sid = SharedId((i + w) % kShared);
        Payload got{};
        tERROR e2 = Retry([&] { return db.Get(sid, &got); });
        if (e2 != errNOT_FOUND && (e2 < 0 || !Valid(got, sid))) return 15;
      }
    }
  }
  for (uint32_t i = 0; i < kOwn; i += 7)
    if (Retry([&] { return db.Del(OwnId(w, i)); }) != 0) return 16;
  return 0;
}

TEST(ManyProcesses, UpdateOneDatabaseAtOnceAndLoseNothing) {
  ModuleHost host(1, 300);  // errors only: the workers trace a lot otherwise
  modtest::ScratchName name;
  void* mem =
      mmap(nullptr, sizeof(SharedLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* log = new (mem) SharedLog{};

  // The test's own object keeps the region alive and starts it at one cluster.
  Db db = host.Object(name.path, 0, 0x400000);
  ASSERT_EQ(db.InitNew(16, 0), 0);
  std::vector<int> pids;
  for (uint32_t w = 0; w < kWorkers; ++w)
    pids.push_back(testsupport::Spawn([&, w] { return Worker(host, name.path, w, log); }));
  for (uint32_t w = 0; w < kWorkers; ++w)
    EXPECT_EQ(testsupport::Wait(pids[w]), 0) << "worker " << w;

  EXPECT_EQ(db.header()->dwClients, 1u);
  size_t expected = 0;
  for (uint32_t w = 0; w < kWorkers; ++w)
    for (uint32_t i = 0; i < kOwn; ++i) {
      uint64_t id = OwnId(w, i);
      Payload got{};
      if (i % 7 == 0) {
        ASSERT_EQ(db.Get(id, &got), errNOT_FOUND) << w << "/" << i;
        continue;
      }
      ASSERT_EQ(db.Get(id, &got), 0) << w << "/" << i;
      ASSERT_EQ(got, Make(w, kRounds - 1, id)) << w << "/" << i;
      ++expected;
    }
  for (uint32_t k = 0; k < kShared; ++k) {
    Payload got{};
    if (log->last[k].writer == 0) {
      EXPECT_EQ(db.Get(SharedId(k), &got), errNOT_FOUND) << k;
      continue;
    }
    ASSERT_EQ(db.Get(SharedId(k), &got), 0) << k;
    EXPECT_EQ(got, log->last[k]) << k;
    ++expected;
  }
  EXPECT_GE(db.header()->dwClusters, 32u);  // it grew while the workers ran
  EXPECT_TRUE(db.Sound());
  std::vector<uint64_t> ids = db.Ids();
  EXPECT_EQ(ids.size(), expected);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_FALSE(host.log.Contains("exception handled")) << host.log.Dump();
  munmap(mem, sizeof(SharedLog));
}

}  // namespace
