// Soak: sixteen processes write, delete and read two databases (eight on
// each) while lock holders kill themselves inside locked changes of both
// and others are stopped and killed from outside; replacements start at
// once. Every process's
// acknowledged writes are checked while it runs and at the end, and the
// region must hold every invariant. A few seconds by default;
// TAVO_SOAK_SECONDS sets the length.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <random>
#include <vector>

#include "module/fixture.h"
#include "tavo/records/check.h"
#include "tavo/storage/crash_point.h"

namespace {

using modtest::Db;

#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS

constexpr int kWorkers = 16;
constexpr int kDatabases = 2;  // worker s works on database s % kDatabases
constexpr int kKeys = 400;               // per worker
constexpr uint32_t kMaxSize = 0x400000;  // room for every key: no eviction
constexpr uint32_t kAbsent = 0;

// Shared by the test and every worker (an anonymous shared mapping made
// before any fork). A worker writes only its own slot.
struct Slot {
  uint32_t acked[kKeys];     // the version acknowledged last; kAbsent when deleted
  uint32_t inflight[kKeys];  // the version of the call under way, else = acked
  uint32_t nextVersion;
  uint32_t inCall;  // 1 while a method call is under way
  uint32_t armed;   // 1 when this worker armed a crash point
  int32_t pid;
};
struct Ledger {
  Slot slot[kWorkers];
  uint64_t ops;
  uint64_t wrong;
  uint64_t failures;
  char firstWrong[160];
};

// The crash points of the record path a worker may die at.
const char* const kPoints[] = {
    "insert.journaled",    "insert.shifted",   "insert.keyed", "insert.counted", "update.filled",
    "overwrite.journaled", "delete.journaled", "remove.moved", "grow.journaled", "grow.header",
    "grow.step",           "grow.upper",       "grow.split",   "update.done",    "delete.done",
};

uint64_t IdOf(int slot, int key) {
  return ((static_cast<uint64_t>(slot) * kKeys + key) * 0x9E3779B97F4A7C15ull) | 1;
}

void PayloadOf(int slot, int key, uint32_t version, uint8_t out[16]) {
  uint32_t words[4] = {static_cast<uint32_t>(slot), static_cast<uint32_t>(key), version,
                       version ^ 0xA5A5A5A5u};
  std::memcpy(out, words, 16);
}

// The version the database holds for the key, kAbsent when none; ~0 when
// the payload is no version of this key at all.
uint32_t VersionIn(Db& db, int slot, int key, tERROR* e) {
  uint8_t data[16];
  *e = db.Get(IdOf(slot, key), data);
  if (*e == errNOT_FOUND) return kAbsent;
  if (*e < 0) return kAbsent;
  uint32_t words[4];
  std::memcpy(words, data, 16);
  if (words[0] != static_cast<uint32_t>(slot) || words[1] != static_cast<uint32_t>(key) ||
      words[3] != (words[2] ^ 0xA5A5A5A5u))
    return ~0u;
  return words[2];
}

void Wrong(Ledger* l, const char* what, int slot, int key, uint32_t got, uint32_t want) {
  if (__atomic_fetch_add(&l->wrong, 1, __ATOMIC_RELAXED) == 0)
    std::snprintf(l->firstWrong, sizeof l->firstWrong, "%s: slot %d key %d holds %u, expected %u",
                  what, slot, key, got, want);
}

// Settles the key whose last call may or may not have happened: the
// database must hold one of the two versions.
bool Settle(Db& db, Ledger* l, int s, int k) {
  Slot& me = l->slot[s];
  if (me.inflight[k] == me.acked[k]) return true;
  tERROR e = 0;
  uint32_t v = VersionIn(db, s, k, &e);
  if (e < 0 && e != errNOT_FOUND) return false;  // try again later
  if (v != me.acked[k] && v != me.inflight[k]) Wrong(l, "after a kill", s, k, v, me.acked[k]);
  me.acked[k] = me.inflight[k] = v;
  return true;
}

int Worker(Ledger* l, const std::string& name, int s, uint32_t seed) {
  Slot& me = l->slot[s];
  std::mt19937 rng(seed);
  modtest::ModuleHost mh(1000, 1000);  // no traces: they would only slow the soak
  Db db = mh.Object(name, 0, kMaxSize);
  me.inCall = 1;
  while (db.InitNew(16, 0x4000) < 0) usleep(1000);
  me.inCall = 0;
  for (int k = 0; k < kKeys; ++k) {
    me.inCall = 1;
    while (!Settle(db, l, s, k)) usleep(1000);
    me.inCall = 0;
  }
  // Armed at a point of the record path; a point this worker's calls do
  // not pass soon (growth ends early) gives way to another.
  me.armed = 1;
  for (uint32_t n = 0;; ++n) {
    if (n % 64 == 0) tavo::seam::ArmCrashPoint(kPoints[rng() % std::size(kPoints)], 1 + rng() % 16);
    const int k = static_cast<int>(rng() % kKeys);
    const uint32_t op = rng() % 10;
    uint8_t data[16];
    me.inCall = 1;
    if (op < 6) {
      const uint32_t v = ++me.nextVersion;
      PayloadOf(s, k, v, data);
      me.inflight[k] = v;
      tERROR e = db.Put(IdOf(s, k), data);
      if (e >= 0)
        me.acked[k] = v;
      else
        me.inflight[k] = me.acked[k], __atomic_fetch_add(&l->failures, 1, __ATOMIC_RELAXED);
    } else if (op < 8) {
      me.inflight[k] = kAbsent;
      tERROR e = db.Del(IdOf(s, k));
      if (e >= 0 || e == errNOT_FOUND) {
        if ((e == errNOT_FOUND) != (me.acked[k] == kAbsent))
          Wrong(l, "delete", s, k, e == errNOT_FOUND ? kAbsent : 1, me.acked[k]);
        me.acked[k] = kAbsent;
      } else {
        me.inflight[k] = me.acked[k];
        __atomic_fetch_add(&l->failures, 1, __ATOMIC_RELAXED);
      }
    } else {
      tERROR e = 0;
      uint32_t v = VersionIn(db, s, k, &e);
      if (e >= 0 || e == errNOT_FOUND) {
        if (v != me.acked[k]) Wrong(l, "read", s, k, v, me.acked[k]);
      } else {
        __atomic_fetch_add(&l->failures, 1, __ATOMIC_RELAXED);
      }
    }
    me.inCall = 0;
    __atomic_fetch_add(&l->ops, 1, __ATOMIC_RELAXED);
  }
}

struct Figures {
  int selfKills = 0;     // died at an armed crash point: inside a locked change
  int selfKillsIn[kDatabases] = {};
  int stoppedKills = 0;  // stopped inside a call, then killed from outside
  int otherDeaths = 0;
  int rounds = 0;
};

TEST(Soak, KilledLockHoldersLoseNoAcknowledgedWriteAndDamageNothing) {
  const char* env = std::getenv("TAVO_SOAK_SECONDS");
  const double seconds = env ? std::atof(env) : 3.0;
  auto* l = static_cast<Ledger*>(
      mmap(nullptr, sizeof(Ledger), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(l, MAP_FAILED);
  std::mt19937 rng(12345);
  Figures f;
  uint64_t totalOps = 0, totalFailures = 0;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  // Rounds of about a second each on a fresh database, so every round
  // grows its region from four clusters while it is being killed.
  // A slow machine runs on past the length until it has killed enough
  // holders, within a hard limit.
  constexpr int kMinHolderKills = 100;
  const Clock::time_point hardEnd = end + std::chrono::seconds(30);
  auto goOn = [&] {
    const Clock::time_point now = Clock::now();
    const bool few = f.selfKills < kMinHolderKills ||
                     *std::min_element(std::begin(f.selfKillsIn), std::end(f.selfKillsIn)) <
                         kMinHolderKills / 4;
    return now < end || (few && now < hardEnd);
  };
  while (goOn()) {
    SCOPED_TRACE("round " + std::to_string(f.rounds));
    ++f.rounds;
    std::memset(l, 0, sizeof *l);
    modtest::ModuleHost host;
    modtest::ScratchName names[kDatabases];
    std::vector<Db> keepers;
    for (int b = 0; b < kDatabases; ++b) {
      keepers.push_back(host.Object(names[b].path, 0, kMaxSize));
      ASSERT_EQ(keepers.back().InitNew(16, 0x4000), 0);
    }
    auto spawn = [&](int s) {
      l->slot[s].armed = 0;
      l->slot[s].inCall = 0;
      const uint32_t seed = static_cast<uint32_t>(rng());
      const std::string& name = names[s % kDatabases].path;
      l->slot[s].pid = testsupport::Spawn([&, s, seed] { return Worker(l, name, s, seed); });
    };
    for (int s = 0; s < kWorkers; ++s) spawn(s);
    const Clock::time_point roundEnd =
        std::max(std::min(end, Clock::now() + std::chrono::seconds(1)),
                 Clock::now() + std::chrono::milliseconds(250));
    while (std::chrono::steady_clock::now() < roundEnd) {
      for (int s = 0; s < kWorkers; ++s) {
        int status = 0;
        if (waitpid(l->slot[s].pid, &status, WNOHANG) != l->slot[s].pid) continue;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && l->slot[s].armed) {
          ++f.selfKills;
          ++f.selfKillsIn[s % kDatabases];
        } else
          ++f.otherDeaths;
        spawn(s);
      }
      // Now and then a worker inside a call is stopped, left stopped a
      // while (others wait on the lock it may hold), and killed.
      if (rng() % 8 == 0) {
        const int s = static_cast<int>(rng() % kWorkers);
        if (l->slot[s].inCall) {
          kill(l->slot[s].pid, SIGSTOP);
          // Now and then longer than the record methods' 500 ms lock
          // time-out: the others' calls then fail, and must have changed
          // nothing.
          usleep(rng() % 32 == 0 ? 600000u : static_cast<useconds_t>(1000 + rng() % 20000));
          kill(l->slot[s].pid, SIGKILL);
          testsupport::Wait(l->slot[s].pid);
          ++f.stoppedKills;
          spawn(s);
        }
      }
      usleep(2000);
    }
    for (int s = 0; s < kWorkers; ++s) {
      kill(l->slot[s].pid, SIGKILL);
      testsupport::Wait(l->slot[s].pid);
    }
    // Every acknowledged write is there; a call cut short by a kill took
    // effect wholly or not at all.
    for (int s = 0; s < kWorkers; ++s)
      for (int k = 0; k < kKeys; ++k)
        ASSERT_TRUE(Settle(keepers[s % kDatabases], l, s, k)) << host.log.Dump();
    for (int s = 0; s < kWorkers; ++s)
      for (int k = 0; k < kKeys; ++k) {
        tERROR e = 0;
        uint32_t v = VersionIn(keepers[s % kDatabases], s, k, &e);
        if (v != l->slot[s].acked[k]) Wrong(l, "at the end", s, k, v, l->slot[s].acked[k]);
      }
    for (Db& keeper : keepers) {
      modtest::HeldLock lock(keeper);
      tavo::CheckReport r;
      EXPECT_EQ(tavo::CheckRegion(keeper.obj, false, &r), 0u) << r.first;
    }
    EXPECT_EQ(l->wrong, 0u) << l->firstWrong;
    totalOps += l->ops;
    totalFailures += l->failures;
  }
  std::printf(
      "soak: %.1f s, %d rounds, %llu operations (%llu failed calls), %d lock holders killed at "
      "crash points (%d and %d in the two databases), %d stopped and killed inside a call, %d "
      "other deaths\n",
      std::chrono::duration<double>(Clock::now() - start).count(), f.rounds,
      static_cast<unsigned long long>(totalOps), static_cast<unsigned long long>(totalFailures),
      f.selfKills, f.selfKillsIn[0], f.selfKillsIn[1], f.stoppedKills, f.otherDeaths);
  RecordProperty("operations", static_cast<int>(totalOps));
  RecordProperty("holder_kills", f.selfKills);
  RecordProperty("stopped_kills", f.stoppedKills);
  EXPECT_GE(f.selfKills, kMinHolderKills);
  for (int b = 0; b < kDatabases; ++b) EXPECT_GE(f.selfKillsIn[b], kMinHolderKills / 4) << b;
  munmap(l, sizeof(Ledger));
}

#else

TEST(Soak, NeedsTheTestSeams) { GTEST_SKIP() << "built without TAVO_TEST_SEAMS"; }

#endif

}  // namespace
