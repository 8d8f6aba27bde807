// The day clock with its 1-in-256 cache and its failures, and the age purge
// at its boundaries, through the purge itself and through a compacting save.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/fixture.h"
#include "tavo/records/records.h"

namespace {

using modtest::Db;
using modtest::g_clockCalls;
using modtest::ModuleHost;

class DayClock : public modtest::HostTest {
 protected:
  // The purge as a save runs it: under the lock, over a current view.
  tERROR Compact(Db& db) {
    modtest::HeldLock lock(db);
    EXPECT_GE(lock.result(), 0);
    return tavo::CompactDatabase(db.obj);
  }
};

TEST_F(DayClock, AsksTheHostOnTheFirstAndEvery256thCall) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0), 0);
  const int start = g_clockCalls;
  modtest::g_day = 20017;
  ASSERT_EQ(db.PutPattern(1), 0);  // call 1
  EXPECT_EQ(g_clockCalls, start + 1);
  EXPECT_EQ(db.data()->dwToday, 20017u);
  modtest::g_day = 20018;  // not seen until the cache is refreshed
  for (int i = 2; i <= 256; ++i) ASSERT_EQ(db.Get(1, nullptr), 0);
  EXPECT_EQ(g_clockCalls, start + 1);
  EXPECT_EQ(tavo::LastAccessDay(db.Record(0, 0), 32), 20017u);
  ASSERT_EQ(db.Get(1, nullptr), 0);  // call 257
  EXPECT_EQ(g_clockCalls, start + 2);
  EXPECT_EQ(tavo::LastAccessDay(db.Record(0, 0), 32), 20018u);
  for (int i = 258; i <= 512; ++i) ASSERT_EQ(db.Get(1, nullptr), 0);
  EXPECT_EQ(g_clockCalls, start + 2);
  ASSERT_EQ(db.Get(1, nullptr), 0);  // call 513
  EXPECT_EQ(g_clockCalls, start + 3);
  // A miss is no access and asks nothing.
  EXPECT_EQ(db.Get(2, nullptr), errNOT_FOUND);
  EXPECT_EQ(db.data()->dwClockCalls, 513u);
}

TEST_F(DayClock, TheCacheCountsAcrossTheWrapAround) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0), 0);
  ASSERT_EQ(db.PutPattern(1), 0);
  struct Case {
    uint32_t calls;
    bool asks;
  };
  for (Case c : {Case{0, true}, Case{1, false}, Case{255, false}, Case{256, true},
                 Case{0x1FF, false}, Case{0xFFFFFF00u, true}, Case{0xFFFFFFFFu, false}}) {
    SCOPED_TRACE(c.calls);
    db.data()->dwClockCalls = c.calls;
    const int before = g_clockCalls;
    ASSERT_EQ(db.Get(1, nullptr), 0);
    EXPECT_EQ(g_clockCalls - before, c.asks ? 1 : 0);
    EXPECT_EQ(db.data()->dwClockCalls, c.calls + 1);
  }
  EXPECT_EQ(db.data()->dwClockCalls, 0u);  // wrapped: the next call asks
  const int before = g_clockCalls;
  ASSERT_EQ(db.Get(1, nullptr), 0);
  EXPECT_EQ(g_clockCalls, before + 1);
}

TEST_F(DayClock, AFailingClockKeepsTheLastDayAndIsAskedAgainNextTime) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0), 0);
  modtest::StampDay(db, 20100);
  ASSERT_EQ(db.PutPattern(1), 0);

  modtest::StampDay(db, 20105);
  modtest::g_clockFails = true;
  int before = g_clockCalls;
  host.log.Clear();
  ASSERT_EQ(db.PutPattern(2), 0);  // the update itself succeeds
  EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tNow() failed with")) << host.log.Dump();
  EXPECT_EQ(g_clockCalls, before + 1);
  EXPECT_EQ(tavo::LastAccessDay(db.Record(0, 1), 32), 20100u);  // the last known day, not 0
  for (int i = 0; i < 3; ++i) ASSERT_EQ(db.Get(2, nullptr), 0);
  EXPECT_EQ(g_clockCalls, before + 4);  // every call asks while it fails
  EXPECT_EQ(db.data()->dwToday, 20100u);

  modtest::g_clockFails = false;
  ASSERT_EQ(db.Get(2, nullptr), 0);
  EXPECT_EQ(g_clockCalls, before + 5);
  EXPECT_EQ(tavo::LastAccessDay(db.Record(0, 1), 32), 20105u);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(db.Get(2, nullptr), 0);
  EXPECT_EQ(g_clockCalls, before + 5);  // cached again
}

TEST_F(DayClock, ThePurgeRemovesWhatIsOlderThanTheLifetime) {
  const uint32_t today = 20000;
  // Days in ID order; ages 0, 179, 180, 181, 365, 3 adjacent old ones, and
  // one stamped after today (its age wraps to a huge value).
  const std::vector<uint32_t> days = {today,       today - 179, today - 180, today - 181,
                                      today - 365, today - 400, today - 401, today - 402,
                                      today + 1,   today - 180};
  struct Case {
    uint32_t maxAge;
    tERROR result;
    std::vector<size_t> kept;
  };
  const Case cases[] = {
      {180, 0, {0, 1, 2, 9}},
      {181, 0, {0, 1, 2, 3, 9}},
      {365, 0, {0, 1, 2, 3, 4, 9}},
      {1000, 0, {0, 1, 2, 3, 4, 5, 6, 7, 9}},
      {0xFFFFFFFEu, 0, {0, 1, 2, 3, 4, 5, 6, 7, 9}},
      {0xFFFFFFFFu, errNOTHING_FOUND, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {0, errNOTHING_FOUND, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // 0 switches the purge off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxAge);
    Db db = host.Object();
    ASSERT_EQ(db.InitNew(16, 0x2000), 0);
    for (size_t k = 0; k < days.size(); ++k) {
      modtest::StampDay(db, days[k]);
      ASSERT_EQ(db.PutPattern(k + 1), 0);
    }
    ASSERT_EQ(db.PutPattern(1ull << 63), 0);  // a young record in the other cluster
    ASSERT_EQ(db.SetU32(PROP_MAX_AGE_DAYS, c.maxAge), 0);
    modtest::StampDay(db, today);
    const int before = g_clockCalls;
    EXPECT_EQ(Compact(db), c.result);
    EXPECT_EQ(g_clockCalls - before, c.maxAge == 0 ? 0 : 1);
    if (c.maxAge == 0) {
      EXPECT_EQ(db.data()->dwClockCalls, 0u);
    }
    std::vector<uint64_t> want;
    for (size_t k : c.kept) want.push_back(k + 1);
    want.push_back(1ull << 63);
    EXPECT_EQ(db.Ids(), want);
    EXPECT_TRUE(db.Sound());
  }
}

TEST_F(DayClock, ThePurgeOfAYoungOrEmptyDatabaseFindsNothing) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  EXPECT_EQ(Compact(db), errNOTHING_FOUND);
  for (uint64_t i = 0; i < 40; ++i) ASSERT_EQ(db.PutPattern(i << 58), 0);
  std::vector<uint8_t> before = modtest::ViewBytes(db);
  modtest::StampDay(db, 20180);
  EXPECT_EQ(Compact(db), errNOTHING_FOUND);
  EXPECT_EQ(modtest::ViewBytes(db), before);
}

TEST_F(DayClock, AfterAClearThePurgeWalksOnlyClusterZero) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  modtest::StampDay(db, 10000);
  for (uint64_t i = 0; i < 40; ++i) ASSERT_EQ(db.PutPattern(i << 58), 0);
  ASSERT_EQ(db.Clear(), 0);
  ASSERT_EQ(db.PutPattern(5), 0);  // old too, now in cluster 0
  std::vector<uint8_t> before = modtest::ViewBytes(db);
  modtest::StampDay(db, 20000);
  EXPECT_EQ(Compact(db), 0);
  EXPECT_EQ(db.CountIn(0), 0u);
  std::vector<uint8_t> after = modtest::ViewBytes(db);
  // Only cluster 0's count changed; the bytes of the old clusters stay.
  EXPECT_EQ(std::memcmp(after.data() + 0x2000, before.data() + 0x2000, before.size() - 0x2000), 0);
}

TEST_F(DayClock, AnOverFullClusterStopsThePurgeThere) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0x8000), 0);  // eight clusters
  modtest::StampDay(db, 10000);
  for (uint64_t j = 0; j < 8; ++j)
    for (uint64_t k = 0; k < 3; ++k) ASSERT_EQ(db.PutPattern(j << 61 | k), 0);
  tavo::Store32(db.Cluster(5), 128);
  std::vector<uint8_t> before = modtest::ViewBytes(db);
  modtest::StampDay(db, 20000);
  host.log.Clear();
  EXPECT_EQ(Compact(db), errFAILURE);
  EXPECT_TRUE(host.log.ContainsAt(
      300, "tavo\tCompactDatabase: Cluster 5 contain 128 records? (RecordsPerCluster=127)"))
      << host.log.Dump();
  for (uint32_t j = 0; j < 5; ++j) EXPECT_EQ(db.CountIn(j), 0u) << j;
  std::vector<uint8_t> after = modtest::ViewBytes(db);
  const size_t from = 4096 + 5 * 4096;
  EXPECT_EQ(std::memcmp(after.data() + from, before.data() + from, before.size() - from), 0);
}

TEST_F(DayClock, ACompactingSavePurgesTheRegion) {
  modtest::ScratchName name;
  for (uint32_t flags : {0u, uint32_t{FLAG_COMPACT_ON_SAVE}}) {
    SCOPED_TRACE(flags);
    Db db = host.Object("", flags);
    ASSERT_EQ(db.InitNew(16, 0), 0);
    modtest::StampDay(db, 20000 - 181);
    ASSERT_EQ(db.PutPattern(1), 0);
    modtest::StampDay(db, 20000 - 180);
    ASSERT_EQ(db.PutPattern(2), 0);
    modtest::StampDay(db, 20000);
    ASSERT_GE(db.Save(name.path), 0);
    EXPECT_EQ(db.Ids(), (flags ? std::vector<uint64_t>{2} : std::vector<uint64_t>{1, 2}));
  }
}

// A clock that never worked for an object leaves it no day of its own: it
// stamps with the newest day the region's records carry, so neither its
// stores nor its compacting save look ancient to the purge.
TEST_F(DayClock, AFreshObjectWhoseClockFailsStampsWithTheRegionsNewestDay) {
  modtest::ScratchName name;
  Db writer = host.Object(name.path);
  ASSERT_EQ(writer.InitNew(16, 0x2000), 0);
  modtest::StampDay(writer, 19900);
  ASSERT_EQ(writer.PutPattern(1), 0);
  modtest::StampDay(writer, 20000);
  ASSERT_EQ(writer.PutPattern(1ull << 63), 0);
  modtest::StampDay(writer, 19950);
  ASSERT_EQ(writer.PutPattern(2), 0);

  modtest::g_clockFails = true;
  Db fresh = host.Object(name.path, FLAG_COMPACT_ON_SAVE);
  ASSERT_EQ(fresh.InitNew(16, 0), 0);
  host.log.Clear();
  ASSERT_EQ(fresh.PutPattern(3), 0);
  EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tNow() failed with")) << host.log.Dump();
  ASSERT_EQ(fresh.PutPattern(4), 0);  // still failing: the same day
  const uint32_t rs = fresh.header()->dwRecordSize;
  EXPECT_EQ(tavo::LastAccessDay(fresh.Record(0, 2), rs), 20000u);
  EXPECT_EQ(tavo::LastAccessDay(fresh.Record(0, 3), rs), 20000u);

  ASSERT_GE(fresh.Save(name.path + ".saved"), 0);
  EXPECT_EQ(fresh.Ids(), (std::vector<uint64_t>{1, 2, 3, 4, 1ull << 63}));

  // The clock back: the object moves to the host's day.
  modtest::g_clockFails = false;
  modtest::g_day = 20003;
  ASSERT_EQ(fresh.PutPattern(5), 0);
  EXPECT_EQ(tavo::LastAccessDay(fresh.Record(0, 4), rs), 20003u);
}

// With no record to go by, the day comes from the last one the host gave
// any object of the module; never day 0.
TEST_F(DayClock, AFreshObjectWhoseClockFailsOnAnEmptyRegionNeverStampsDayZero) {
  Db before = host.Object();
  ASSERT_EQ(before.InitNew(16, 0), 0);
  modtest::g_day = 20011;
  ASSERT_EQ(before.PutPattern(1), 0);

  modtest::g_clockFails = true;
  Db fresh = host.Object();
  ASSERT_EQ(fresh.InitNew(16, 0), 0);
  ASSERT_EQ(fresh.PutPattern(7), 0);
  EXPECT_EQ(tavo::LastAccessDay(fresh.Record(0, 0), fresh.header()->dwRecordSize), 20011u);
}

}  // namespace
