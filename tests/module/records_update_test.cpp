// UpdateRecord: insertion at the sorted place with its stamps, overwrite in
// place (also of a full cluster at the limit), and growth while it works.
#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/fixture.h"

namespace {

using modtest::Db;
using modtest::Hex16;
using modtest::ModuleHost;

// Counter for a host message subscription: ctx carries the instance, so the static callback can
// count without globals, and the message's own arguments are ignored.
struct MessageCount {
  int calls = 0;
  static void On(void* ctx, hOBJECT, uint32_t, uint32_t, void*, uint32_t) {
    static_cast<MessageCount*>(ctx)->calls++;
  }
};

class Updates : public modtest::HostTest {};

TEST_F(Updates, InsertionKeepsEveryClusterSortedWhateverTheOrder) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  // The fixed IDs are the edges of the four clusters that the top two bits select: 0x3FFF... is
  // the last ID of cluster 0, 0x4000... the first of cluster 1, 0x7FFF... its last.
  std::vector<uint64_t> ids = {0,
                               ~0ull,
                               0x3FFFFFFFFFFFFFFFull,
                               0x4000000000000000ull,
                               0x7FFFFFFFFFFFFFFFull,
                               0x8000000000000000ull};
  std::mt19937_64 rng(7);
  while (ids.size() < 300) ids.push_back(rng());
  std::vector<uint64_t> order = ids;
  std::shuffle(order.begin(), order.end(), rng);
  modtest::StampDay(db, 20001);
  for (uint64_t id : order) {
    // Cleared for each ID, so both lines must come from this one call.
    host.log.Clear();
    ASSERT_EQ(db.PutPattern(id), 0) << std::hex << id;
    ASSERT_TRUE(host.log.ContainsAt(500, "tavo\tUpdateRecord " + Hex16(id)));
    ASSERT_TRUE(host.log.ContainsAt(600, "tavo\tUpdateRecord " + Hex16(id) + " - added"));
  }
  ASSERT_EQ(db.header()->dwClusters, 4u);  // 300 records fit without growth
  std::sort(ids.begin(), ids.end());
  // The IDs match as one sorted list only if the clusters, too, follow ID order.
  EXPECT_EQ(db.Ids(), ids);
  EXPECT_TRUE(db.Sound());
  for (uint32_t j = 0; j < 4; ++j)
    for (uint32_t k = 0; k < db.CountIn(j); ++k) {
      const uint8_t* rec = db.Record(j, k);
      EXPECT_EQ(tavo::AccessCount(rec, 32), 1u);
      EXPECT_EQ(tavo::LastAccessDay(rec, 32), 20001u);
    }

  // An ID below everything of its cluster goes first, one above goes last.
  const uint32_t n = db.CountIn(1);
  const uint64_t low = 0x4000000000000000ull, high = 0x7FFFFFFFFFFFFFFFull;
  ASSERT_EQ(tavo::Load64(db.Record(1, 0)), low);
  ASSERT_EQ(tavo::Load64(db.Record(1, n - 1)), high);
  // Both ends go, leaving n - 2 records. The high ID put back therefore lands at index n - 2, and
  // the low one then shifts every record up by one.
  ASSERT_EQ(db.Del(low), 0);
  ASSERT_EQ(db.Del(high), 0);
  ASSERT_EQ(db.PutPattern(high), 0);
  EXPECT_EQ(tavo::Load64(db.Record(1, n - 2)), high);
  ASSERT_EQ(db.PutPattern(low), 0);
  EXPECT_EQ(tavo::Load64(db.Record(1, 0)), low);
  EXPECT_EQ(db.CountIn(1), n);
  EXPECT_TRUE(db.Sound());
}

TEST_F(Updates, AnOverwriteReplacesThePayloadOnly) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0), 0);
  modtest::StampDay(db, 20000);
  for (uint64_t id : {1ull, 2ull, 3ull}) ASSERT_EQ(db.PutPattern(id), 0);
  // Copies of the whole 32 bytes, so restamping a neighbour with the new day would show as well as
  // a changed payload.
  std::vector<uint8_t> neighbours(db.Record(0, 0), db.Record(0, 0) + 32);
  std::vector<uint8_t> after(db.Record(0, 2), db.Record(0, 2) + 32);

  modtest::StampDay(db, 20009);
  host.log.Clear();
  EXPECT_EQ(db.PutPattern(2, 77), warnRECORD_UPDATED);
  EXPECT_TRUE(host.log.ContainsAt(600, "tavo\tUpdateRecord 0000000000000002 - updated"));
  EXPECT_FALSE(host.log.Contains("- added"));
  EXPECT_EQ(db.CountIn(0), 3u);
  const uint8_t* rec = db.Record(0, 1);
  EXPECT_EQ(tavo::Load64(rec), 2u);
  std::vector<uint8_t> want = db.Pattern(2, 77);
  // The ID fills bytes 0 to 7 and the payload bytes 8 to 23. The overwrite also moves this
  // record's own stamps: count 1 to 2, day 20000 to 20009.
  EXPECT_EQ(std::memcmp(rec + 8, want.data(), 16), 0);
  EXPECT_EQ(tavo::AccessCount(rec, 32), 2u);
  EXPECT_EQ(tavo::LastAccessDay(rec, 32), 20009u);
  EXPECT_EQ(std::memcmp(db.Record(0, 0), neighbours.data(), 32), 0);
  EXPECT_EQ(std::memcmp(db.Record(0, 2), after.data(), 32), 0);
}

// A full cluster, whether or not the region could still grow: an overwrite
// neither grows nor evicts.
TEST_F(Updates, AnOverwriteOfAFullClusterNeitherGrowsNorEvicts) {
  MessageCount messages;
  dv_host_subscribe(host.host, TAVO_MSG_CLASS_CLUSTER_FULL, TAVO_MSG_ID_CLUSTER_FULL,
                    MessageCount::On, &messages);
  // The smaller limit leaves no room to grow, the larger one does.
  for (uint32_t maxSize : {0x1000u, 0x100000u}) {
    SCOPED_TRACE(maxSize);
    Db db = host.Object("", 0, maxSize);
    ASSERT_EQ(db.InitNew(16, 0), 0);
    // Odd i sets the top bit, so 64 IDs lie in the lower half and 63 in the upper; i = 63 gives
    // 0x800000000000003F. A doubling would split them over two clusters.
    for (uint64_t i = 0; i < 127; ++i) ASSERT_EQ(db.PutPattern((i % 2) << 63 | i), 0);
    ASSERT_EQ(db.CountIn(0), 127u);
    // Dropping the log of the filling leaves only what the overwrites write.
    host.log.Clear();
    for (uint64_t i : {0ull, 63ull, 126ull})
      EXPECT_EQ(db.PutPattern((i % 2) << 63 | i, 1), warnRECORD_UPDATED) << i;
    EXPECT_EQ(db.header()->dwClusters, 1u);
    EXPECT_EQ(db.header()->dwDatabaseSize, 0x2000u);
    EXPECT_EQ(db.CountIn(0), 127u);
    EXPECT_FALSE(host.log.Contains("tavo\tEnter ExpandDatabase method"));
    EXPECT_FALSE(host.log.Contains("discarded"));
    std::vector<uint8_t> out(16);
    ASSERT_EQ(db.Get(1ull << 63 | 63, out.data()), 0);
    EXPECT_EQ(out, db.Pattern(1ull << 63 | 63, 1));
  }
  // Subscribed before the loop, so this covers filling to exactly 127 records as well as
  // overwriting, under both limits.
  EXPECT_EQ(messages.calls, 0);
}

// While the region grows under it, every stored record stays found with
// its latest payload, also the ones overwritten before the growth.
TEST_F(Updates, RecordsSurviveSeveralDoublingsWithTheirLatestPayloads) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0), 0);
  std::mt19937_64 rng(11);
  std::vector<uint64_t> ids;
  // Runs parallel to ids: salt[k] belongs to the payload last stored for ids[k], and 0 matches a
  // put without a salt.
  std::vector<uint32_t> salt;
  uint32_t lastClusters = 1, doublings = 0;
  for (int i = 0; i < 4000; ++i) {
    // Every third step but the first overwrites a random earlier record: 1333 overwrites and 2667
    // insertions in all.
    if (!ids.empty() && i % 3 == 0) {
      size_t k = rng() % ids.size();
      // Raised before the call, so each overwrite stores a new payload and a stale one is noticed
      // at the end.
      ASSERT_EQ(db.PutPattern(ids[k], ++salt[k]), warnRECORD_UPDATED);
    } else {
      ids.push_back(rng());
      salt.push_back(0);
      ASSERT_EQ(db.PutPattern(ids.back()), 0);
    }
    if (db.header()->dwClusters != lastClusters) {
      ++doublings;
      lastClusters = db.header()->dwClusters;
      ASSERT_TRUE(db.Sound());
    }
  }
  // 16 clusters of 127 hold 2032 records, fewer than the 2667 inserted, so the region must double
  // past that size.
  EXPECT_GE(doublings, 4u);
  std::vector<uint8_t> out(16);
  for (size_t k = 0; k < ids.size(); ++k) {
    ASSERT_EQ(db.Get(ids[k], out.data()), 0);
    ASSERT_EQ(out, db.Pattern(ids[k], salt[k])) << k;
  }
  std::vector<uint64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  // Equality also rules out a record lost or kept twice when clusters split.
  EXPECT_EQ(db.Ids(), sorted);
}

}  // namespace
