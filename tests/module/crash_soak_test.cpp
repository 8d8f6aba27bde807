// Soak: sixteen processes write, delete and read two databases (eight on
// each) while lock holders kill themselves inside locked changes of both
// and others are stopped and killed from outside; replacements start at
// once. Every process's
// acknowledged writes are checked while it runs and at the end, and the
// region must hold every invariant. A few seconds by default;
// TAVO_SOAK_SECONDS sets the length; TAVO_SOAK_POINT=name kills holders at
// that crash point only. A wrong answer is reported with the kills that
// came before it in its database: who died, at which point, in which call.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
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

// The call a worker is in, for the report of a kill.
enum Call : uint32_t { kNoCall, kInit, kSettle, kPut, kDelete, kRead };
const char* const kCallNames[] = {"no call", "InitNew",  "a settling read",
                                  "a put",   "a delete", "a read"};

// Shared by the test and every worker (an anonymous shared mapping made
// before any fork). A worker writes only its own slot.
struct Slot {
  uint32_t acked[kKeys];     // the version acknowledged last; kAbsent when deleted
  uint32_t inflight[kKeys];  // the version of the call under way, else = acked
  uint32_t nextVersion;
  uint32_t inCall;  // 1 while a method call is under way
  uint32_t armed;   // 1 when this worker armed a crash point
  int32_t pid;
  uint32_t point;  // the armed point (index into kPoints) and its pass
  uint32_t hit;
  uint32_t call;  // the call under way (Call), its key and when it began
  uint32_t key;
  uint32_t callMs;
};
// A worker killed, as the test saw it: the last ones of a database are
// shown beside a wrong answer found in it.
struct Kill {
  uint32_t ms;  // when its last call began, since the round began
  int32_t slot, pid;
  uint32_t point, hit;  // the armed point; kStopped: stopped and killed from outside
  uint32_t call, key;
};
constexpr uint32_t kStopped = ~0u;
constexpr int kKillRing = 4096;  // a round's kills on a fast machine
struct Ledger {
  Slot slot[kWorkers];
  uint64_t ops;
  uint64_t wrong;
  uint64_t failures;
  char firstWrong[160];
  uint32_t wrongMs;  // when the first wrong answer was seen, since the round began
  int32_t wrongSlot;
  uint64_t roundStartNs;
  Kill kills[kDatabases][kKillRing];  // written by the test only, each a ring
  uint32_t killCount[kDatabases];
};

// The crash points of the record path a worker may die at.
const char* const kPoints[] = {
    "insert.journaled",    "insert.shifted",   "insert.keyed", "insert.counted", "update.filled",
    "overwrite.journaled", "delete.journaled", "remove.moved", "grow.journaled", "grow.header",
    "grow.step",           "grow.upper",       "grow.split",   "update.done",    "delete.done",
};

uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

uint32_t MsInRound(const Ledger* l) {
  return static_cast<uint32_t>((NowNs() - l->roundStartNs) / 1000000u);
}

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
  if (__atomic_fetch_add(&l->wrong, 1, __ATOMIC_RELAXED) == 0) {
    l->wrongMs = MsInRound(l);
    l->wrongSlot = slot;
    std::snprintf(l->firstWrong, sizeof l->firstWrong,
                  "%s: slot %d key %d (ID %016llX) holds %u, expected %u", what, slot, key,
                  static_cast<unsigned long long>(IdOf(slot, key)), got, want);
  }
}

// The last kills in the database of the first wrong answer whose calls
// began before it was seen (a dead holder's change is settled by the next
// locker, which may be before the test has reaped it).
std::string KillsBeforeWrong(const Ledger* l) {
  const int b = l->wrongSlot % kDatabases;
  const uint32_t n = l->killCount[b];
  std::string out = "last kills in its database before it (" + std::to_string(l->wrongMs) +
                    " ms into the round):\n";
  std::vector<Kill> before;
  for (uint32_t i = n; i-- > 0 && n - i <= kKillRing;)
    if (l->kills[b][i % kKillRing].ms <= l->wrongMs) before.push_back(l->kills[b][i % kKillRing]);
  std::sort(before.begin(), before.end(), [](const Kill& x, const Kill& y) { return x.ms > y.ms; });
  int shown = 0;
  for (const Kill& k : before) {
    if (shown++ == 12) break;
    char at[80] = "stopped and killed";
    if (k.point != kStopped)
      std::snprintf(at, sizeof at, "killed at %s (pass %u)", kPoints[k.point], k.hit);
    char line[200];
    std::snprintf(line, sizeof line, "  %u ms: slot %d (pid %d) %s, in %s of key %u\n", k.ms,
                  k.slot, k.pid, at, kCallNames[k.call], k.key);
    out += line;
  }
  return out;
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
  me.call = kInit;
  me.callMs = MsInRound(l);
  me.inCall = 1;
  while (db.InitNew(16, 0x4000) < 0) usleep(1000);
  me.inCall = 0;
  for (int k = 0; k < kKeys; ++k) {
    me.call = kSettle;
    me.key = static_cast<uint32_t>(k);
    me.callMs = MsInRound(l);
    me.inCall = 1;
    while (!Settle(db, l, s, k)) usleep(1000);
    me.inCall = 0;
  }
  // Armed at a point of the record path; a point this worker's calls do
  // not pass soon (growth ends early) gives way to another.
  const char* only = std::getenv("TAVO_SOAK_POINT");
  uint32_t onlyPoint = ~0u;
  for (uint32_t i = 0; only && i < std::size(kPoints); ++i)
    if (std::strcmp(kPoints[i], only) == 0) onlyPoint = i;
  me.armed = 1;
  for (uint32_t n = 0;; ++n) {
    if (n % 64 == 0) {
      const uint32_t point = onlyPoint != ~0u ? onlyPoint : rng() % std::size(kPoints);
      me.hit = 1 + rng() % 16;
      me.point = point;
      tavo::seam::ArmCrashPoint(kPoints[point], me.hit);
    }
    const int k = static_cast<int>(rng() % kKeys);
    const uint32_t op = rng() % 10;
    uint8_t data[16];
    me.call = op < 6 ? kPut : op < 8 ? kDelete : kRead;
    me.key = static_cast<uint32_t>(k);
    me.callMs = MsInRound(l);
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
  // Holders killed at one point only (TAVO_SOAK_POINT, to find which point
  // loses a write) are as few as that point's passes: no minimum then.
  const char* only = std::getenv("TAVO_SOAK_POINT");
  const bool onePoint = only != nullptr;
  if (only) {
    ASSERT_NE(std::find_if(std::begin(kPoints), std::end(kPoints),
                           [&](const char* p) { return std::strcmp(p, only) == 0; }),
              std::end(kPoints))
        << "TAVO_SOAK_POINT names no point of the record path: " << only;
  }
  const int minHolderKills = onePoint ? 0 : 100;
  const Clock::time_point hardEnd = end + std::chrono::seconds(30);
  auto goOn = [&] {
    const Clock::time_point now = Clock::now();
    const bool few =
        f.selfKills < minHolderKills ||
        *std::min_element(std::begin(f.selfKillsIn), std::end(f.selfKillsIn)) < minHolderKills / 4;
    return now < end || (few && now < hardEnd);
  };
  while (goOn()) {
    SCOPED_TRACE("round " + std::to_string(f.rounds));
    ++f.rounds;
    std::memset(l, 0, sizeof *l);
    l->roundStartNs = NowNs();
    modtest::ModuleHost host;
    modtest::ScratchName names[kDatabases];
    std::vector<Db> keepers;
    for (int b = 0; b < kDatabases; ++b) {
      keepers.push_back(host.Object(names[b].path, 0, kMaxSize));
      // The second database reads without the lock (every worker follows
      // it): the soak kills holders under both kinds of lookup.
      if (b == 1) {
        ASSERT_GE(keepers.back().SetU32(PROP_SHARED_READS, 1), 0);
      }
      ASSERT_EQ(keepers.back().InitNew(16, 0x4000), 0);
    }
    auto spawn = [&](int s) {
      l->slot[s].armed = 0;
      l->slot[s].inCall = 0;
      const uint32_t seed = static_cast<uint32_t>(rng());
      const std::string& name = names[s % kDatabases].path;
      l->slot[s].pid = testsupport::Spawn([&, s, seed] { return Worker(l, name, s, seed); });
    };
    // What the worker in slot s was doing when it was killed.
    auto noteKill = [&](int s, bool atPoint) {
      const Slot& w = l->slot[s];
      const int b = s % kDatabases;
      l->kills[b][l->killCount[b]++ % kKillRing] =
          Kill{w.callMs, s, w.pid, atPoint ? w.point : kStopped, w.hit, w.call, w.key};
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
          noteKill(s, true);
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
          noteKill(s, false);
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
        // A read that failed is told apart from a record that is gone.
        if (e < 0 && e != errNOT_FOUND)
          Wrong(l, "at the end, the read failed", s, k, v, l->slot[s].acked[k]);
        else if (v != l->slot[s].acked[k])
          Wrong(l, "at the end", s, k, v, l->slot[s].acked[k]);
      }
    for (Db& keeper : keepers) {
      modtest::HeldLock lock(keeper);
      tavo::CheckReport r;
      EXPECT_EQ(tavo::CheckRegion(keeper.obj, false, &r), 0u) << r.first;
    }
    EXPECT_EQ(l->wrong, 0u) << l->firstWrong << "\n" << (l->wrong ? KillsBeforeWrong(l) : "");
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
  EXPECT_GE(f.selfKills, minHolderKills);
  for (int b = 0; b < kDatabases; ++b) EXPECT_GE(f.selfKillsIn[b], minHolderKills / 4) << b;
  munmap(l, sizeof(Ledger));
}

#else

TEST(Soak, NeedsTheTestSeams) { GTEST_SKIP() << "built without TAVO_TEST_SEAMS"; }

#endif

}  // namespace
