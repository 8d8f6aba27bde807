// A process killed at every crash point of every locked change: after the
// next locker's recovery the region holds every invariant, every other
// record is intact, and the killed change happened wholly or not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "module/fixture.h"
#include "tavo/records/check.h"
#include "tavo/records/day_clock.h"
#include "tavo/storage/control.h"
#include "tavo/storage/crash_point.h"
#include "tavo/storage/expand.h"

namespace {

using modtest::Db;

#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS

constexpr int kKilled = 128 + 9;  // the child's exit status after SIGKILL

// Every record, whole (payload, day and access count too), by ID: what
// enumeration hands out, and the bytes behind it in the region.
using Snapshot = std::map<uint64_t, std::vector<uint8_t>>;

Snapshot Take(Db& db) {
  Snapshot s;
  std::vector<uint8_t> data(db.DataSize());
  uint64_t id = 0;
  for (uint32_t i = 0; db.Enum(i, &id, data.data()) >= 0; ++i) s[id] = data;
  const uint32_t rs = db.header()->dwRecordSize;
  size_t walked = 0;
  for (uint32_t c = 0; c < db.header()->dwClusters; ++c)
    for (uint32_t k = 0; k < db.CountIn(c); ++k, ++walked) {
      const uint8_t* rec = db.Record(c, k);
      auto it = s.find(tavo::Load64(rec));
      if (it == s.end()) continue;
      it->second.assign(rec + 8, rec + rs);  // payload, day, access count
    }
  EXPECT_EQ(walked, s.size());
  return s;
}

std::string Describe(const Snapshot& s) {
  std::ostringstream o;
  o << s.size() << " records";
  return o.str();
}

struct Scenario {
  const char* name;
  uint32_t flags;
  uint32_t maxSize;
  uint32_t requested;
  std::function<void(Db&)> fill;
  std::function<tERROR(Db&, const std::string& file)> op;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Payload salt for overwrites, so an overwritten record tells apart.
constexpr uint32_t kNewSalt = 0x5A;

// IDs spread over the top bits, so clusters fill evenly.
uint64_t Spread(uint64_t k) { return (k * 0x9E3779B97F4A7C15ull) | 1; }

// 200 records spread over every cluster.
void Fill200(Db& db) {
  for (uint64_t k = 0; k < 200; ++k) ASSERT_GE(db.PutPattern(Spread(k)), 0);
}

const Scenario kScenarios[] = {
    {"insert", 0, 0x100000, 0x4000, Fill200,
     [](Db& db, const std::string&) { return db.PutPattern(Spread(1000)); }},
    {"overwrite", 0, 0x100000, 0x4000, Fill200,
     [](Db& db, const std::string&) { return db.PutPattern(Spread(17), kNewSalt); }},
    {"delete", 0, 0x100000, 0x4000, Fill200,
     [](Db& db, const std::string&) { return db.Del(Spread(3)); }},
    // Four clusters, the last one full: the insert doubles to eight and
    // every source cluster splits.
    {"growth", 0, 0x100000, 0x4000,
     [](Db& db) {
       const uint32_t per = db.header()->RecordsPerCluster;
       for (uint64_t c = 0; c < 3; ++c)
         for (uint64_t k = 0; k < 40; ++k) ASSERT_GE(db.PutPattern((c << 62) | (k << 20)), 0);
       for (uint64_t k = 0; k < per; ++k)
         ASSERT_GE(db.PutPattern((3ull << 62) | ((k & 1) << 61) | (k << 30)), 0);
       ASSERT_EQ(db.header()->dwClusters, 4u);
     },
     [](Db& db, const std::string&) { return db.PutPattern((3ull << 62) | 12345); }},
    // The same, with every cluster's records going to both halves: a split
    // step skipped (cluster 0's, whose upper half still holds what cluster
    // 1 moved out) would lose records.
    {"growth_both_ways", 0, 0x100000, 0x4000,
     [](Db& db) {
       const uint32_t per = db.header()->RecordsPerCluster;
       for (uint64_t c = 0; c < 3; ++c)
         for (uint64_t k = 0; k < 40; ++k)
           ASSERT_GE(db.PutPattern((c << 62) | ((k & 1) << 61) | (k << 20)), 0);
       for (uint64_t k = 0; k < per; ++k)
         ASSERT_GE(db.PutPattern((3ull << 62) | ((k & 1) << 61) | (k << 30)), 0);
       ASSERT_EQ(db.header()->dwClusters, 4u);
     },
     [](Db& db, const std::string&) { return db.PutPattern((3ull << 62) | 12345); }},
    // One cluster at the size limit, full: the insert evicts.
    {"eviction", 0, 0x1000, 0,
     [](Db& db) {
       const uint32_t per = db.header()->RecordsPerCluster;
       for (uint64_t k = 0; k < per; ++k) ASSERT_GE(db.PutPattern(Spread(k)), 0);
     },
     [](Db& db, const std::string&) { return db.PutPattern(Spread(5000)); }},
    // Half the records 300 days old: the purge removes them.
    {"purge", 0, 0x100000, 0x4000,
     [](Db& db) {
       for (uint64_t k = 0; k < 200; ++k) {
         modtest::StampDay(db, k % 2 ? 20000 : 20300);
         ASSERT_GE(db.PutPattern(Spread(k)), 0);
       }
     },
     [](Db& db, const std::string&) {
       modtest::StampDay(db, 20300);
       modtest::HeldLock lock(db);
       return tavo::CompactDatabase(db.obj);
     }},
    // The save resets every access count in the region.
    {"save", FLAG_CHECKSUM, 0x100000, 0x4000, Fill200,
     [](Db& db, const std::string& file) { return db.Save(file); }},
    {"clear", 0, 0x100000, 0x4000, Fill200, [](Db& db, const std::string&) { return db.Clear(); }},
    // 32 clusters, the last one full: the doubling to 64 splits each level
    // of four sources or more with a crew of four threads at once, so a
    // kill at a point of one thread finds the others anywhere in theirs.
    {"growth_by_crew", 0, 0x100000, 0x20000,
     [](Db& db) {
       const uint32_t per = db.header()->RecordsPerCluster;
       for (uint64_t c = 0; c < 31; ++c)
         for (uint64_t k = 0; k < 6; ++k)
           ASSERT_GE(db.PutPattern((c << 59) | ((k & 1) << 58) | (k << 20)), 0);
       for (uint64_t k = 0; k < per; ++k)
         ASSERT_GE(db.PutPattern((31ull << 59) | ((k & 1) << 58) | (k << 30)), 0);
       ASSERT_EQ(db.header()->dwClusters, 32u);
     },
     [](Db& db, const std::string&) {
       tavo::seam::SetSplitCrew(4, 4);
       const tERROR e = db.PutPattern((31ull << 59) | 12345);
       tavo::seam::SetSplitCrew(0, 0);
       return e;
     }},
};

// (point, pass) for every crash point the operation passes.
std::vector<std::pair<std::string, uint32_t>> PointsOf(const std::string& recorded) {
  std::vector<std::pair<std::string, uint32_t>> out;
  std::map<std::string, uint32_t> passes;
  std::istringstream in(recorded);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.emplace_back(line, ++passes[line]);
  return out;
}

::testing::AssertionResult RegionSound(Db& db) {
  modtest::HeldLock lock(db);
  tavo::CheckReport r;
  if (tavo::CheckRegion(db.obj, false, &r) != 0)
    return ::testing::AssertionFailure() << r.faults << " faults, first: " << r.first;
  if (modtest::JournalOpen(db)) return ::testing::AssertionFailure() << "journal open";
  return ::testing::AssertionSuccess();
}

class CrashPoints : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override { modtest::g_day = 20000; }
  modtest::ModuleHost host;
};

TEST_P(CrashPoints, EveryPointLeavesTheChangeWholeOrUndone) {
  const Scenario& s = GetParam();
  testsupport::ScratchDir dir;

  // The operation done once without a kill, on a private region, gives
  // the state after it and the points it passes.
  Snapshot before, after;
  std::vector<std::pair<std::string, uint32_t>> points;
  {
    Db ref = host.Object("", s.flags, s.maxSize);
    ASSERT_EQ(ref.InitNew(16, s.requested), 0);
    s.fill(ref);
    before = Take(ref);
    tavo::seam::RecordCrashPoints(true);
    tERROR e = s.op(ref, dir.file("reference.tavo"));
    tavo::seam::RecordCrashPoints(false);
    ASSERT_GE(e, 0) << host.log.Dump();
    points = PointsOf(tavo::seam::RecordedCrashPoints());
    modtest::g_day = 20000;
    after = Take(ref);
  }
  ASSERT_FALSE(points.empty());
  ASSERT_NE(before, after);

  int killedOpen = 0;
  std::set<std::string> seen;
  for (const auto& [point, pass] : points) {
    SCOPED_TRACE(point + " #" + std::to_string(pass));
    seen.insert(point);
    modtest::ScratchName name;
    Db a = host.Object(name.path, s.flags, s.maxSize);
    ASSERT_EQ(a.InitNew(16, s.requested), 0);
    s.fill(a);
    ASSERT_EQ(Take(a), before);
    const std::string file = dir.file("killed.tavo");
    int rc = testsupport::RunChild([&] {
      modtest::ModuleHost mh;
      Db b = mh.Object(name.path, s.flags, s.maxSize);
      if (b.InitNew(16, s.requested) != 0) return 2;
      tavo::seam::ArmCrashPoint(point.c_str(), pass);
      s.op(b, file);
      return 3;  // the point was never reached
    });
    ASSERT_EQ(rc, kKilled);
    if (modtest::JournalOpen(a)) ++killedOpen;
    host.log.Clear();
    modtest::g_day = 20000;
    const Snapshot now = Take(a);
    EXPECT_TRUE(now == before || now == after)
        << "before " << Describe(before) << ", after " << Describe(after) << ", now "
        << Describe(now) << "\n"
        << host.log.Dump();
    EXPECT_TRUE(RegionSound(a));
    // The region works on: a new record goes in and comes back.
    ASSERT_GE(a.PutPattern(0x0123456789ABCDEFull), 0);
    std::vector<uint8_t> back(16);
    EXPECT_GE(a.Get(0x0123456789ABCDEFull, back.data()), 0);
    EXPECT_EQ(back, a.Pattern(0x0123456789ABCDEFull));
  }
  // Most kills leave a change under way for the recovery to settle.
  EXPECT_GT(killedOpen, 0);
  RecordProperty("kill_points", static_cast<int>(points.size()));
  std::printf("%s: %zu kills at %zu distinct points, %d with a change under way\n", s.name,
              points.size(), seen.size(), killedOpen);
}

INSTANTIATE_TEST_SUITE_P(Changes, CrashPoints, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A holder killed while it recovers another's change leaves the journal
// as it found it: the next locker settles the change all the same.
TEST(CrashPointsRecovery, ARecoveryKilledInTurnIsSettledByTheNext) {
  struct Case {
    const Scenario* s;
    const char* first;  // where the change's holder dies
    uint32_t firstPass;
    const char* second;  // where the recovering holder dies
    uint32_t secondPass;
  };
  const Case cases[] = {
      {&kScenarios[0], "insert.shifted", 1, "recovery.rolled", 1},
      {&kScenarios[3], "grow.split", 2, "grow.step", 1},
      {&kScenarios[3], "grow.split", 2, "recovery.rolled", 1},
      {&kScenarios[6], "remove.moved", 3, "purge.imaged", 1},
      {&kScenarios[9], "grow.upper", 20, "grow.split", 5},
  };
  modtest::g_day = 20000;
  modtest::ModuleHost host;
  testsupport::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s->name) + " " + c.first + " then " + c.second);
    const Scenario& s = *c.s;
    Snapshot before, after;
    {
      Db ref = host.Object("", s.flags, s.maxSize);
      ASSERT_EQ(ref.InitNew(16, s.requested), 0);
      s.fill(ref);
      before = Take(ref);
      ASSERT_GE(s.op(ref, dir.file("reference.tavo")), 0);
      modtest::g_day = 20000;
      after = Take(ref);
    }
    modtest::ScratchName name;
    Db a = host.Object(name.path, s.flags, s.maxSize);
    ASSERT_EQ(a.InitNew(16, s.requested), 0);
    s.fill(a);
    const std::string file = dir.file("killed.tavo");
    ASSERT_EQ(testsupport::RunChild([&] {
                modtest::ModuleHost mh;
                Db b = mh.Object(name.path, s.flags, s.maxSize);
                if (b.InitNew(16, s.requested) != 0) return 2;
                tavo::seam::ArmCrashPoint(c.first, c.firstPass);
                s.op(b, file);
                return 3;
              }),
              kKilled);
    ASSERT_TRUE(modtest::JournalOpen(a));
    ASSERT_EQ(testsupport::RunChild([&] {
                modtest::ModuleHost mh;
                Db b = mh.Object(name.path, s.flags, s.maxSize);
                if (b.InitNew(16, s.requested) != 0) return 2;
                tavo::seam::ArmCrashPoint(c.second, c.secondPass);
                b.Ids();  // the first method recovers
                return 3;
              }),
              kKilled);
    EXPECT_TRUE(modtest::JournalOpen(a));
    modtest::g_day = 20000;
    const Snapshot now = Take(a);
    EXPECT_TRUE(now == before || now == after) << host.log.Dump();
    EXPECT_TRUE(RegionSound(a));
  }
}

// A change killed at each of its points while another process is stopped
// in the middle of its own change in another cluster: the next holder of
// the killed change's cluster settles it (wholly or not at all) while the
// stopped change still holds its cluster, and that one, let go, completes.
TEST(CrashPointsClusters, AChangeKilledBesideAnotherClustersChangeIsSettledAlone) {
  modtest::g_day = 20000;
  modtest::ModuleHost host;
  constexpr uint32_t kMax = 0x100000, kRequested = 0x4000;  // four clusters
  constexpr uint64_t kParkedId = 777;                      // cluster 0
  constexpr uint64_t kNewId = (2ull << 62) | 12345;        // cluster 2
  uint64_t existing = 0;                                   // a record of cluster 2
  for (uint64_t k = 0; k < 200 && !existing; ++k)
    if (Spread(k) >> 62 == 2) existing = Spread(k);
  ASSERT_NE(existing, 0u);
  struct Op {
    const char* name;
    uint64_t key;  // what the killed change touches, read back at once
    std::function<tERROR(Db&)> run;
  };
  const Op ops[] = {
      {"insert", kNewId, [](Db& db) { return db.PutPattern(kNewId); }},
      {"overwrite", existing, [existing](Db& db) { return db.PutPattern(existing, kNewSalt); }},
      {"delete", existing, [existing](Db& db) { return db.Del(existing); }},
  };
  auto fresh = [&](const std::string& path) {
    Db db = host.Object(path, 0, kMax);
    EXPECT_EQ(db.InitNew(16, kRequested), 0);
    Fill200(db);
    EXPECT_EQ(db.header()->dwClusters, 4u);
    return db;
  };
  std::vector<uint8_t> data(16);
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    // The two outcomes: the stopped change done, the killed one done or not;
    // then the key read once, as below.
    Snapshot without, with;
    std::vector<std::pair<std::string, uint32_t>> points;
    {
      Db ref = fresh("");
      ASSERT_GE(ref.PutPattern(kParkedId), 0);
      Db both = fresh("");
      ASSERT_GE(both.PutPattern(kParkedId), 0);
      tavo::seam::RecordCrashPoints(true);
      ASSERT_GE(op.run(both), 0);
      tavo::seam::RecordCrashPoints(false);
      points = PointsOf(tavo::seam::RecordedCrashPoints());
      modtest::g_day = 20000;
      ref.Get(op.key, data.data());
      both.Get(op.key, data.data());
      without = Take(ref);
      with = Take(both);
    }
    ASSERT_FALSE(points.empty());
    for (const auto& [point, pass] : points) {
      SCOPED_TRACE(point + " #" + std::to_string(pass));
      modtest::ScratchName name;
      Db a = fresh(name.path);
      // The one to be killed attaches first (an attach holds the region
      // whole, which waits for the stopped change), then waits for 'go'.
      int ready[2], go[2];
      ASSERT_EQ(pipe(ready), 0);
      ASSERT_EQ(pipe(go), 0);
      const int killed = testsupport::Spawn([&] {
        close(ready[0]);
        close(go[1]);
        modtest::ModuleHost mh;
        Db b = mh.Object(name.path, 0, kMax);
        if (b.InitNew(16, kRequested) != 0) return 2;
        char c = 1;
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) return 4;
        tavo::seam::ArmCrashPoint(point.c_str(), pass);
        op.run(b);
        return 3;  // the point was never reached
      });
      close(ready[1]);
      close(go[0]);
      char c = 0;
      ASSERT_EQ(read(ready[0], &c, 1), 1);
      const int parked = testsupport::Spawn([&] {
        modtest::ModuleHost mh;
        Db b = mh.Object(name.path, 0, kMax);
        if (b.InitNew(16, kRequested) != 0) return 2;
        tavo::seam::ArmParkPoint("insert.shifted", 1);
        return b.PutPattern(kParkedId) >= 0 ? 0 : 5;
      });
      int status = 0;
      ASSERT_EQ(waitpid(parked, &status, WUNTRACED), parked);
      ASSERT_TRUE(WIFSTOPPED(status));
      ASSERT_EQ(write(go[1], &c, 1), 1);
      EXPECT_EQ(testsupport::Wait(killed), kKilled);
      // Settled by this lookup alone: the stopped change still holds its
      // cluster (and the region's shape), so nothing here waits for it.
      const tERROR e = a.Get(op.key, data.data());
      EXPECT_TRUE(e >= 0 || e == errNOT_FOUND) << dv_error_name(e) << "\n" << host.log.Dump();
      if (waitpid(parked, &status, WNOHANG) == parked) {
        // Killed from outside while stopped (nothing here sends it more
        // than SIGCONT): say by what, the rest of the case means nothing.
        ADD_FAILURE() << "the stopped change ended: "
                      << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exited");
        close(ready[0]);
        close(go[1]);
        continue;
      }
      kill(parked, SIGCONT);
      EXPECT_EQ(testsupport::Wait(parked), 0);
      close(ready[0]);
      close(go[1]);
      modtest::g_day = 20000;
      const Snapshot now = Take(a);
      EXPECT_TRUE(now == without || now == with)
          << "without " << Describe(without) << ", with " << Describe(with) << ", now "
          << Describe(now) << "\n"
          << host.log.Dump();
      EXPECT_TRUE(RegionSound(a));
    }
  }
}

// A load or a creation killed before its region was whole leaves nothing
// anyone joins: the next load reads the whole file, the next creation
// starts empty.
TEST(CrashPointsBuild, AKilledLoadOrCreationIsNeverJoined) {
  modtest::g_day = 20000;
  modtest::ModuleHost host;
  testsupport::ScratchDir dir;
  const std::string file = dir.file("full.tavo");
  Snapshot saved;
  std::vector<std::pair<std::string, uint32_t>> points;
  {
    Db src = host.Object("", FLAG_CHECKSUM);
    ASSERT_EQ(src.InitNew(16, 0x4000), 0);
    for (uint64_t k = 0; k < 300; ++k) ASSERT_GE(src.PutPattern(Spread(k)), 0);
    ASSERT_EQ(src.Save(file), 0);
    saved = Take(src);
    modtest::ScratchName probe;
    Db l = host.Object(probe.path);
    tavo::seam::RecordCrashPoints(true);
    ASSERT_EQ(l.Load(file), 0);
    l.Close();
    Db n = host.Object(probe.path);
    ASSERT_EQ(n.InitNew(16, 0x4000), 0);
    n.Close();
    tavo::seam::RecordCrashPoints(false);
    points = PointsOf(tavo::seam::RecordedCrashPoints());
  }
  ASSERT_FALSE(points.empty());
  for (const auto& [point, pass] : points) {
    SCOPED_TRACE(point + " #" + std::to_string(pass));
    modtest::ScratchName name;
    const bool creating = point.rfind("initnew.", 0) == 0;
    int rc = testsupport::RunChild([&] {
      modtest::ModuleHost mh;
      Db b = mh.Object(name.path);
      tavo::seam::ArmCrashPoint(point.c_str(), pass);
      if (creating)
        b.InitNew(16, 0x4000);
      else
        b.Load(file);
      return 3;
    });
    ASSERT_EQ(rc, kKilled);
    Db a = host.Object(name.path);
    ASSERT_EQ(a.Load(file), 0) << host.log.Dump();
    EXPECT_EQ(Take(a), saved);
    EXPECT_TRUE(RegionSound(a));
    a.Close();
    Db c = host.Object(name.path);
    ASSERT_EQ(c.InitNew(16, 0x4000), 0);
    EXPECT_TRUE(Take(c).empty());
  }
}

#else

TEST(CrashPoints, NeedTheTestSeams) { GTEST_SKIP() << "built without TAVO_TEST_SEAMS"; }

#endif

}  // namespace
