// Save's own rules: an attached object only, a region re-mapped when
// another object grew it, the purge before writing, the client count kept
// out of the digest, and an inconsistent region refused before the file.
#include <string>

#include "module/fixture.h"
#include "module/persistence_image.h"

namespace {

// Members are built in declaration order: path needs dir to exist already, and mh, declared last,
// is torn down before the directory goes.
class SaveRules : public testing::Test {
 protected:
  testsupport::ScratchDir dir;
  const std::string path = dir.file("db.tavo");
  image::DayGuard days;
  modtest::ModuleHost mh;
};

TEST_F(SaveRules, NeedsADatabase) {
  modtest::Db db = mh.Object();
  mh.log.Clear();
  EXPECT_EQ(db.Save(path), errNOT_INITIALIZED);
  EXPECT_TRUE(mh.log.ContainsAt(300, "tavo\tSave: database not initialized")) << mh.log.Dump();
  // An empty directory shows that the refusal came before Save created any file, even a temporary
  // one.
  EXPECT_TRUE(image::ListDir(dir.path()).empty());
}

TEST_F(SaveRules, RegionGrownByAnotherObjectIsSavedWhole) {
  const std::string shared = dir.file("shared.tavo");
  modtest::Db stale = mh.Object(shared);
  ASSERT_EQ(stale.InitNew(16, 0x1000), 0);
  modtest::Db grower = mh.Object(shared);
  ASSERT_EQ(grower.InitNew(16, 0x1000), 0);
  // The odd multiplier keeps all 600 IDs distinct and spreads them over the 64-bit range. One
  // cluster holds 127 records at this size, so the region has to grow.
  for (uint64_t i = 0; i < 600; ++i) ASSERT_GE(grower.PutPattern(i * 0x9E3779B97F4A7C15ull), 0);
  // The header is shared but each object has its own mapping, so stale now sees a size beyond what
  // it has mapped. Without this gap the save would need no re-map.
  ASSERT_GT(grower.header()->dwDatabaseSize, stale.data()->dwMappedSize);

  ASSERT_GE(stale.Save(path), 0) << mh.log.Dump();
  EXPECT_EQ(stale.data()->dwMappedSize, stale.header()->dwDatabaseSize);
  const image::Clusters all = image::Snapshot(grower);
  stale.Close();
  grower.Close();
  modtest::Db back = mh.Object();
  ASSERT_EQ(back.Load(path), 0);
  EXPECT_EQ(image::RecordCount(image::Snapshot(back)), 600u);
  EXPECT_EQ(image::Snapshot(back), all);
}

TEST_F(SaveRules, CompactOnSavePurgesAgedRecordsFromRegionAndFile) {
  modtest::Db db = mh.Object("", FLAG_COMPACT_ON_SAVE);
  ASSERT_EQ(db.SetU32(PROP_MAX_AGE_DAYS, 30), 0);
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  const std::vector<uint8_t> data(16, 0x33);
  // Ages 0, 30 (kept: not past the lifetime) and 31, 100 (purged).
  ASSERT_GE(image::PutOnDay(db, {1, data, 20000}), 0);
  ASSERT_GE(image::PutOnDay(db, {2, data, 19970}), 0);
  ASSERT_GE(image::PutOnDay(db, {3, data, 19969}), 0);
  // The top two bits are 11, which puts this ID in cluster 3 of 4, so the purge has to go past
  // cluster 0 to find it.
  ASSERT_GE(image::PutOnDay(db, {0xC000000000000004ull, data, 19900}), 0);
  modtest::g_day = 20000;
  // The host is asked for the day only when this count is a multiple of 256. Zero makes the save
  // ask, so ages are taken from 20000 and not from a cached day.
  db.data()->dwClockCalls = 0;
  ASSERT_GE(db.Save(path), 0);
  EXPECT_EQ(db.Ids(), (std::vector<uint64_t>{1, 2}));
  db.Close();
  modtest::Db back = mh.Object();
  ASSERT_EQ(back.Load(path), 0);
  EXPECT_EQ(back.Ids(), (std::vector<uint64_t>{1, 2}));
}

TEST_F(SaveRules, ClientCountIsInTheFileButNotInTheDigest) {
  const std::string shared = dir.file("shared.tavo");
  modtest::Db one = mh.Object(shared, FLAG_CHECKSUM | FLAG_SCRAMBLE);
  ASSERT_EQ(one.InitNew(16, 0x2000), 0);
  for (uint64_t id = 1; id <= 20; ++id) ASSERT_GE(one.PutPattern(id << 40), 0);
  ASSERT_GE(one.Save(path), 0);
  const image::Bytes alone = testsupport::ReadFileBytes(path);

  modtest::Db two = mh.Object(shared);
  // InitNew on a region already in use joins it: the 20 records stay and the client count goes to
  // 2.
  ASSERT_EQ(two.InitNew(16, 0x2000), 0);
  ASSERT_EQ(one.header()->dwClients, 2u);
  const std::string second = dir.file("second.tavo");
  ASSERT_GE(one.Save(second), 0);
  EXPECT_EQ(one.header()->dwClients, 2u);
  image::Bytes together = testsupport::ReadFileBytes(second);
  EXPECT_EQ(image::Get32(together, 0x48), 2u);
  // With the count put back to 1 the files must match byte for byte. A digest that covered the
  // count would still differ here.
  image::Set32(together, 0x48, 1);
  EXPECT_EQ(together, alone);
  // And the file with two clients verifies.
  one.Close();
  two.Close();
  modtest::Db back = mh.Object();
  EXPECT_EQ(back.Load(second), 0) << mh.log.Dump();
  // The loaded object counts itself as the one client; the 2 in the file is not carried over.
  EXPECT_EQ(back.header()->dwClients, 1u);
}

TEST_F(SaveRules, OverfullClusterInTheRegionIsRefusedAndTheFileKept) {
  testsupport::WriteFileBytes(path, "the previous file");
  modtest::Db db = mh.Object();
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  ASSERT_GE(db.PutPattern(1), 0);
  // The first word of a cluster is its record count; 127 + 1 = 128 is one more than fits.
  tavo::Store32(db.Cluster(2), db.header()->RecordsPerCluster + 1);
  mh.log.Clear();
  EXPECT_EQ(db.Save(path), errFAILURE);
  EXPECT_TRUE(
      mh.log.ContainsAt(300, "tavo\tSave: Cluster 2 contain 128 records? (RecordsPerCluster=127)"))
      << mh.log.Dump();
  EXPECT_EQ(testsupport::ReadFileBytes(path), "the previous file");
  // The listing also shows that the refused save left no extra file behind.
  EXPECT_EQ(image::ListDir(dir.path()), std::vector<std::string>{"db.tavo"});
  // ID 1 went to cluster 0, so 0 is the true count of cluster 2.
  tavo::Store32(db.Cluster(2), 0);
}

}  // namespace
