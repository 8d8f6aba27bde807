// The region checker on planted faults, its repair through the
// region-check property, and the recovery's traces and bounded slices.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "module/fixture.h"
#include "tavo/storage/journal.h"
#include "tavo/records/check.h"
#include "tavo/records/recovery.h"
#include "tavo/storage/control.h"
#include "tavo/storage/crash_point.h"

namespace {

using modtest::Db;

uint64_t Spread(uint64_t k) { return (k * 0x9E3779B97F4A7C15ull) | 1; }

uint32_t RegionFaults(Db& db) { return db.GetU32(PROP_REGION_CHECK); }

void StoreId(uint8_t* rec, uint64_t id) { std::memcpy(rec, &id, 8); }

struct Plant {
  const char* name;
  // Breaks one invariant of a region with four clusters of records;
  // returns the ID the repair drops (0: none is dropped).
  std::function<uint64_t(Db&)> plant;
  const char* text;  // in the first fault's words
};

void PrintTo(const Plant& p, std::ostream* os) { *os << p.name; }

const Plant kPlants[] = {
    {"out of order",
     [](Db& db) {
       // Record 3 of cluster 1 takes an ID below record 2's.
       uint64_t id = tavo::Load64(db.Record(1, 1)) + 1;
       StoreId(db.Record(1, 3), id);
       return id;
     },
     "out of order"},
    {"second copy",
     [](Db& db) {
       uint64_t id = tavo::Load64(db.Record(2, 4));
       StoreId(db.Record(2, 5), id);
       return id;
     },
     "a second copy"},
    {"wrong cluster",
     [](Db& db) {
       // The last record of cluster 0 gets an ID of cluster 3.
       uint32_t n = db.CountIn(0);
       uint64_t id = 0xF000000000000001ull;
       StoreId(db.Record(0, n - 1), id);
       return id;
     },
     "in a cluster its ID does not select"},
    {"over-full",
     [](Db& db) {
       tavo::Store32(db.Cluster(3), db.header()->RecordsPerCluster + 5);
       return uint64_t{0};
     },
     "more than"},
};

class Checker : public modtest::HostTest, public ::testing::WithParamInterface<Plant> {};
class Recovery : public modtest::HostTest {};

TEST_P(Checker, FindsThePlantedFaultAndTheRepairDropsItAlone) {
  modtest::ScratchName name;
  Db db = host.Object(name.path);
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  for (uint64_t k = 0; k < 120; ++k) ASSERT_GE(db.PutPattern(Spread(k)), 0);
  EXPECT_EQ(RegionFaults(db), 0u);
  const uint64_t dropped = GetParam().plant(db);
  std::vector<uint64_t> kept;
  for (uint64_t k = 0; k < 120; ++k) kept.push_back(Spread(k));

  EXPECT_GE(RegionFaults(db), 1u);
  EXPECT_NE(std::string(dv_object_last_error(db.obj)).find(GetParam().text), std::string::npos)
      << dv_object_last_error(db.obj);

  host.log.Clear();
  ASSERT_EQ(db.SetU32(PROP_REGION_CHECK, 1), 0);
  if (dropped) {
    EXPECT_TRUE(host.log.ContainsAt(
        300, "tavo\tRegion check: Record " + modtest::Hex16(dropped) + " dropped"))
        << host.log.Dump();
  }
  EXPECT_EQ(RegionFaults(db), 0u);
  EXPECT_TRUE(db.Sound());
  // Every record the plant did not touch is still found with its payload.
  std::vector<uint8_t> data(16);
  size_t found = 0;
  for (uint64_t id : kept)
    if (db.Get(id, data.data()) >= 0 && data == db.Pattern(id)) ++found;
  EXPECT_GE(found, kept.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Plants, Checker, ::testing::ValuesIn(kPlants), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST_F(Recovery, CheckerRefusesAHeaderThatLeftTheRegionsShape) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  db.header()->dwRecordDataSize = 24;
  db.header()->dwRecordSize = 40;
  db.header()->RecordsPerCluster = 102;
  EXPECT_EQ(RegionFaults(db), 1u);
  EXPECT_NE(std::string(dv_object_last_error(db.obj)).find("shape"), std::string::npos);
}

TEST_F(Recovery, CheckerCountsAStrayByteInTheHeaderArea) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  db.data()->pMappingView[200] = 1;
  EXPECT_EQ(RegionFaults(db), 1u);
  EXPECT_NE(std::string(dv_object_last_error(db.obj)).find("header area"), std::string::npos);
}

TEST_F(Recovery, RegionCheckOfADetachedObjectFails) {
  Db db = host.Object();
  uint32_t v = 0;
  EXPECT_EQ(dv_property_get(db.obj, PROP_REGION_CHECK, &v, 4, nullptr), errNOT_INITIALIZED);
}

#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS

// A holder killed inside an insert: the next locker's recovery is traced
// at level 300, and a fault elsewhere in a large region is found by the
// full check, which runs a bounded slice per lock hold.
TEST_F(Recovery, RecoveryIsTracedAndTheFullCheckRunsInSlices) {
  modtest::ScratchName name;
  constexpr uint32_t kSize = 0x1000000;  // 4096 clusters
  Db db = host.Object(name.path, 0, kSize);
  ASSERT_EQ(db.InitNew(16, kSize), 0);
  const uint32_t clusters = db.header()->dwClusters;
  ASSERT_EQ(clusters, 4096u);
  for (uint64_t c = 0; c < clusters; c += 97) ASSERT_GE(db.PutPattern((c << 52) | 1), 0);
  ASSERT_GE(db.PutPattern((4000ull << 52) | 1), 0);
  ASSERT_GE(db.PutPattern((4000ull << 52) | 2), 0);
  // The stray: cluster 4000's two records swapped.
  StoreId(db.Record(4000, 0), (4000ull << 52) | 3);

  int rc = testsupport::RunChild([&] {
    modtest::ModuleHost mh;
    Db b = mh.Object(name.path, 0, kSize);
    if (b.InitNew(16, kSize) != 0) return 2;
    tavo::seam::ArmCrashPoint("insert.shifted", 1);
    // Holding the region whole, as growth and eviction do: the holder that
    // dies is the region's, and its successor checks the region whole.
    modtest::HeldLock whole(b);
    b.PutPattern(7);
    return 3;
  });
  ASSERT_EQ(rc, 128 + SIGKILL);
  EXPECT_EQ(db.data()->pControl->jr.dwOp, uint32_t{tavo::kJournalInsert});

  host.log.Clear();
  std::vector<uint8_t> data(16);
  EXPECT_EQ(db.Get(7, data.data()), errNOT_FOUND);
  EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tRecovery: insert of " +
                                           std::string(db.data()->szMappingName) +
                                           " left by a dead lock holder undone"))
      << host.log.Dump();
  // One slice per lock hold: the stray is still there after the first.
  EXPECT_EQ(db.data()->pControl->bCheckPending, 1u);
  EXPECT_EQ(db.data()->pControl->dwCheckNext, tavo::kCheckSlice);
  uint32_t holds = 1;
  while (db.data()->pControl->bCheckPending && holds < 100) {
    db.Get(7, data.data());
    ++holds;
  }
  EXPECT_EQ(holds, (clusters + tavo::kCheckSlice - 1) / tavo::kCheckSlice);
  EXPECT_TRUE(host.log.ContainsAt(
      300, "tavo\tRegion check: Record " + modtest::Hex16((4000ull << 52) | 2) + " dropped"))
      << host.log.Dump();
  EXPECT_EQ(RegionFaults(db), 0u);
}

#endif

// An op word stored into an idle journal (a stray store: no change opened
// it) opens nothing: a clear whose header copy matches the live header is
// not redone, an insert's stale image not copied back. For the region's
// journal and a cluster lock's alike; each case is closed, traced, and
// every record stays.
TEST_F(Recovery, AnOpStoredIntoAnIdleJournalOpensNoChange) {
  struct Case {
    bool clusterJournal;
    uint32_t op;
  };
  const Case cases[] = {
      {false, tavo::kJournalClear}, {false, tavo::kJournalInsert}, {false, tavo::kJournalPurge},
      {false, tavo::kJournalSave},  {false, tavo::kJournalGrow},   {true, tavo::kJournalInsert},
      {true, tavo::kJournalDelete}, {true, tavo::kJournalOverwrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.clusterJournal ? "cluster" : "region") + " journal, op " +
                 tavo::JournalOpName(c.op));
    modtest::ScratchName name;
    Db db = host.Object(name.path);
    ASSERT_EQ(db.InitNew(16, 0x4000), 0);
    // Changes of both kinds first, so each journal holds a closed change
    // whose image and header copy a redo could use.
    for (uint64_t k = 0; k < 60; ++k) ASSERT_GE(db.PutPattern(Spread(k)), 0);
    ASSERT_GE(db.Del(Spread(7)), 0);
    {
      modtest::HeldLock whole(db);  // the region's own journal
      ASSERT_GE(db.PutPattern(Spread(7)), 0);
    }
    const tavo::DatabaseObject* d = db.data();
    tavo::RegionJournal* j = &d->pControl->jr;
    if (c.clusterJournal) {
      j = &tavo::ClusterLocksOf(d->pLocks)[Spread(7) >> 62].jr;  // four clusters
      ASSERT_NE(j->dwSeqOpen, 0u);  // the delete above used it
    }
    ASSERT_FALSE(tavo::JournalIsOpen(*j));
    j->dwOp = c.op;
    host.log.Clear();
    std::vector<uint8_t> data(16);
    for (uint64_t k = 0; k < 60; ++k) {
      ASSERT_GE(db.Get(Spread(k), data.data()), 0) << k << "\n" << host.log.Dump();
      EXPECT_EQ(data, db.Pattern(Spread(k)));
    }
    EXPECT_TRUE(host.log.ContainsAt(300, "a change its sequence numbers say was closed; closed "
                                         "unapplied"))
        << host.log.Dump();
    EXPECT_EQ(j->dwOp, 0u);
    EXPECT_EQ(db.Ids().size(), 60u);
    EXPECT_EQ(RegionFaults(db), 0u);
  }
}

// A control block overwritten under attached objects is set up again,
// traced, and the whole region checked; the records stay.
TEST_F(Recovery, ADamagedControlBlockIsSetUpAgain) {
  modtest::ScratchName name;
  Db db = host.Object(name.path);
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  for (uint64_t k = 0; k < 50; ++k) ASSERT_GE(db.PutPattern(Spread(k)), 0);
  std::memset(db.data()->pControl, 0xAB, sizeof(tavo::RegionControl));
  host.log.Clear();
  std::vector<uint8_t> data(16);
  EXPECT_GE(db.Get(Spread(3), data.data()), 0);
  EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tRecovery: control block of"));
  EXPECT_EQ(db.data()->pControl->dwMagic, tavo::kControlMagic);
  EXPECT_EQ(db.Ids().size(), 50u);
  EXPECT_EQ(RegionFaults(db), 0u);
}

}  // namespace

namespace {

// A holder that died with the lock but outside any change leaves no
// journal behind; the lock's word that it was taken over still makes the
// next method check the region whole.
TEST_F(Recovery, ALockTakenOverFromTheDeadChecksTheRegion) {
  modtest::ScratchName name;
  Db db = host.Object(name.path);
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  for (uint64_t k = 0; k < 40; ++k) ASSERT_GE(db.PutPattern(Spread(k)), 0);
  const uint64_t stray = tavo::Load64(db.Record(2, 0));
  StoreId(db.Record(2, 1), stray);  // a second copy, planted while nobody looks
  int rc = testsupport::RunChild([&] {
    modtest::ModuleHost mh;
    Db b = mh.Object(name.path);
    if (b.InitNew(16, 0x4000) != 0) return 2;
    modtest::HeldLock lock(b);
    raise(SIGKILL);
    return 3;
  });
  ASSERT_EQ(rc, 128 + SIGKILL);
  host.log.Clear();
  std::vector<uint8_t> data(16);
  db.Get(Spread(1), data.data());
  EXPECT_TRUE(
      host.log.ContainsAt(300, "tavo\tRegion check: Record " + modtest::Hex16(stray) + " dropped"))
      << host.log.Dump();
  EXPECT_EQ(RegionFaults(db), 0u);
}

}  // namespace
