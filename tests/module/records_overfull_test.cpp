// A region whose cluster counts break their bound: every method that reads a
// count refuses the cluster before it reads or writes past it.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/fixture.h"

namespace {

using modtest::Db;
using modtest::ModuleHost;

// Damages the record counts and header fields of an attached region by writing into its mapped
// view, then checks that the record methods refuse to follow them. The fixture fills four clusters
// with 0, 3, 127 and 3 records, and the tests choose IDs and ordinals to reach a particular
// cluster. A refusal needs the error code, the log line and unchanged bytes, and mostly also that
// no exception was handled on the way.
constexpr uint64_t kBad = 0xC000000000000000ull;   // cluster 3, the last one of the view
constexpr uint64_t kFull = 0x8000000000000000ull;  // cluster 2, full

class OverFull : public testing::Test {
 protected:
  void SetUp() override {
    // A 16-byte payload makes 32-byte records, and (4096 - 4) / 32 gives 127 of them per cluster
    // after the 4-byte count.
    ASSERT_EQ(db.InitNew(16, 0x4000), 0);
    for (uint64_t k = 1; k <= 3; ++k) ASSERT_EQ(db.PutPattern(0x4000000000000000ull | k), 0);
    for (uint64_t k = 0; k < 127; ++k) ASSERT_EQ(db.PutPattern(kFull | k << 8), 0);
    for (uint64_t k = 1; k <= 3; ++k) ASSERT_EQ(db.PutPattern(kBad | k), 0);
    // Filling cluster 2 exactly to its limit must not have grown the region, or kBad would no
    // longer select cluster 3.
    ASSERT_EQ(db.header()->dwClusters, 4u);
  }

  // The error code alone would not tell a check made in advance from an access that faulted and
  // was caught.
  bool NoFault() const { return !host.log.Contains("exception handled"); }

  ModuleHost host;
  // Members are initialized in order of declaration, so the host has to stand above the object it
  // creates.
  Db db = host.Object();
};

TEST_F(OverFull, EveryMethodRefusesTheClusterAndTouchesNothing) {
  uint8_t payload[16] = {1, 2, 3};
  struct Call {
    const char* op;
    std::function<tERROR()> call;
  };
  // ID 2 is stored and ID 9 is not, yet both must be refused, so the count is checked before the
  // search result matters. Ordinal 130 is the first one in cluster 3, after 0 + 3 + 127 records.
  const Call calls[] = {
      {"GetRecord", [&] { return db.Get(kBad | 2, payload); }},
      {"GetRecord", [&] { return db.Get(kBad | 9, nullptr); }},
      {"UpdateRecord", [&] { return db.Put(kBad | 2, payload); }},
      {"UpdateRecord", [&] { return db.Put(kBad | 9, payload); }},
      {"DeleteRecord", [&] { return db.Del(kBad | 3); }},
      {"EnumRecords", [&] { return db.Enum(130, nullptr, payload); }},
      {"EnumRecords", [&] { return db.Enum(0xFFFFFFFFu, nullptr, nullptr); }},
  };
  // One above the limit, far above it, and a value that is negative when read as signed: the log
  // shows the last as -1.
  for (uint32_t count : {128u, 1000u, 0xFFFFFFFFu}) {
    tavo::Store32(db.Cluster(3), count);
    std::vector<uint8_t> before = modtest::ViewBytes(db);
    const std::string text = "Cluster 3 contain " + std::to_string(static_cast<int32_t>(count)) +
                             " records? (RecordsPerCluster=127)";
    for (const Call& c : calls) {
      SCOPED_TRACE(testing::Message() << c.op << " with count " << count);
      host.log.Clear();
      EXPECT_EQ(c.call(), errFAILURE);
      EXPECT_TRUE(host.log.ContainsAt(300, std::string("tavo\t") + c.op + ": " + text))
          << host.log.Dump();
      EXPECT_TRUE(NoFault());
      EXPECT_EQ(modtest::ViewBytes(db), before);
    }
    // The sound clusters still work, including the ordinals before it.
    for (uint32_t n = 0; n < 130; ++n) ASSERT_EQ(db.Enum(n, nullptr, nullptr), 0) << n;
    EXPECT_EQ(db.Get(0x4000000000000002ull, nullptr), 0);
    EXPECT_EQ(db.PutPattern(0x10), 0);
    // Removing the record again matters for the next round: with one record in cluster 0, ordinal
    // 130 would fall into cluster 2 and be found.
    EXPECT_EQ(db.Del(0x10), 0);
  }
}

// Growth for another cluster checks every count before the header changes.
TEST_F(OverFull, AGrowthIsRefusedBeforeItChangesAnything) {
  tavo::Store32(db.Cluster(3), 128);
  std::vector<uint8_t> before = modtest::ViewBytes(db);
  host.log.Clear();
  // The ID belongs to the full cluster 2, so storing it needs growth, and that is refused because
  // of the bad count in cluster 3.
  EXPECT_EQ(db.PutPattern(kFull | 0xFFFFFF), errFAILURE);
  EXPECT_TRUE(host.log.ContainsAt(
      300, "tavo\tExpandDatabase: Cluster 3 contain 128 records? (RecordsPerCluster=127)"))
      << host.log.Dump();
  EXPECT_TRUE(NoFault());
  // The view may already have been mapped for the larger size; the region
  // itself is as it was.
  ASSERT_GE(db.data()->dwMappedSize, before.size());
  EXPECT_EQ(std::memcmp(db.data()->pMappingView, before.data(), before.size()), 0);
  EXPECT_EQ(db.header()->dwClusters, 4u);
}

// A header changed under an attached object (by a faulty or hostile peer)
// steers no method outside the view or outside a cluster.
TEST_F(OverFull, AHeaderChangedUnderAnAttachedObjectIsNotFollowedOutOfTheView) {
  tavo::Store32(db.Cluster(3), 3);
  const tavo::DatabaseHeader good = *db.header();
  struct Case {
    const char* what;
    std::function<void(tavo::DatabaseHeader&)> corrupt;
    const char* trace;
  };
  const Case cases[] = {
      {"more clusters than the view",
       [](tavo::DatabaseHeader& h) {
         // These three fields agree with each other, so only a comparison with the mapped size can
         // expose them: 256 clusters are claimed where four exist.
         h.dwIndexBits = 8, h.dwIndexMask = 0xFF000000u, h.dwClusters = 256;
       },
       "lies outside the region"},
      {"a header area beyond the view", [](tavo::DatabaseHeader& h) { h.dwHeaderSize = 0x100000; },
       "lies outside the region"},
      {"records that do not fit a cluster",
       [](tavo::DatabaseHeader& h) { h.RecordsPerCluster = 1000; }, "lies outside the region"},
      {"a record size beyond the cluster", [](tavo::DatabaseHeader& h) { h.dwRecordSize = 4096; },
       "lies outside the region"},
  };
  uint8_t payload[16] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *db.header() = good;
    c.corrupt(*db.header());
    std::vector<uint8_t> before = modtest::ViewBytes(db);
    host.log.Clear();
    // All bits set selects the last cluster whatever the index width: 3 with two bits, 255 with
    // eight.
    EXPECT_EQ(db.Get(~0ull, payload), errFAILURE);
    EXPECT_EQ(db.Put(~0ull, payload), errFAILURE);
    EXPECT_EQ(db.Del(~0ull), errFAILURE);
    // Ordinal 200 is past the 133 stored records, so the walk can't end early on a valid record.
    EXPECT_EQ(db.Enum(200, nullptr, nullptr), errFAILURE);
    EXPECT_TRUE(host.log.ContainsAt(300, c.trace)) << host.log.Dump();
    EXPECT_TRUE(NoFault()) << host.log.Dump();
    EXPECT_EQ(modtest::ViewBytes(db), before);
  }
  *db.header() = good;
  // Once the header is restored the same object works again, so the refusals left nothing behind
  // in it.
  EXPECT_EQ(db.Get(kBad | 1, nullptr), 0);
}

TEST_F(OverFull, ARegionWithoutRoomInAClusterTakesNoRecord) {
  Db empty = host.Object();
  ASSERT_EQ(empty.InitNew(16, 0x2000), 0);
  empty.header()->RecordsPerCluster = 0;
  std::vector<uint8_t> before = modtest::ViewBytes(empty);
  host.log.Clear();
  EXPECT_EQ(empty.PutPattern(1), errFAILURE);
  // The two IDs differ in the top bit and so try both clusters.
  EXPECT_EQ(empty.PutPattern(1ull << 63), errFAILURE);
  EXPECT_TRUE(host.log.ContainsAt(
      300, "tavo\tUpdateRecord: no record fits a cluster (RecordsPerCluster=0)"))
      << host.log.Dump();
  EXPECT_EQ(modtest::ViewBytes(empty), before);
  // An empty cluster does not exceed a limit of 0, so the lookup is an ordinary miss and not a
  // failure.
  EXPECT_EQ(empty.Get(1, nullptr), errNOT_FOUND);
}

}  // namespace
