// Save and load round trips for every checksum and scramble combination,
// payloads that are and are not whole words, after growth and after a
// clear: every record comes back in its cluster, in order, with its day.
#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include "module/fixture.h"
#include "module/persistence_image.h"

namespace {

class RoundTrip : public testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {
 protected:
  uint32_t Flags() const { return std::get<0>(GetParam()); }
  uint32_t DataSize() const { return std::get<1>(GetParam()); }

  std::vector<uint8_t> Payload(std::mt19937_64& rng) const {
    std::vector<uint8_t> v(DataSize());
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }

  // Saves 'a', closes it, loads the file into a fresh object without flags
  // and checks it holds what 'a' held; then saves that one again with the
  // same flags, which must give the same file.
  void SaveCloseLoadCompare(modtest::Db& a, uint32_t expectClusters) {
    ASSERT_GE(a.Save(path), 0) << mh.log.Dump();
    const image::Clusters before = image::Snapshot(a);
    const tavo::DatabaseHeader* ha = a.header();
    ASSERT_EQ(ha->dwClusters, expectClusters);
    EXPECT_EQ(image::NonZeroAccessCounts(a), 0u);  // a save resets them in the region
    tavo::DatabaseHeader headerAfterSave;
    std::memcpy(&headerAfterSave, ha, sizeof headerAfterSave);
    const size_t L = ha->dwRecordSize - 4;
    const std::string file = testsupport::ReadFileBytes(path);
    EXPECT_EQ(file.size(), 80 + 4 * size_t{ha->dwClusters} + L * image::RecordCount(before));
    a.Close();

    // With every trace level and without the per-record ones: the load
    // takes another road when nobody reads those.
    for (uint16_t maxLevel : {uint16_t{0xFFFF}, uint16_t{500}}) {
      SCOPED_TRACE(testing::Message() << "levels up to " << maxLevel);
      dv_host_set_default_trace_levels(mh.host, 1, maxLevel);
      modtest::Db b = mh.Object();
      ASSERT_EQ(b.Load(path), 0) << mh.log.Dump();
      EXPECT_EQ(std::memcmp(b.header(), &headerAfterSave, sizeof headerAfterSave), 0);
      EXPECT_EQ(image::Snapshot(b), before);
      EXPECT_EQ(image::NonZeroAccessCounts(b), 0u);
      EXPECT_TRUE(b.Sound());

      ASSERT_EQ(b.SetU32(PROP_FLAGS, Flags()), 0);
      const std::string again = dir.file("again.tavo");
      ASSERT_GE(b.Save(again), 0);
      EXPECT_EQ(testsupport::ReadFileBytes(again), file);
    }
  }

  testsupport::ScratchDir dir;
  const std::string path = dir.file("db.tavo");
  image::DayGuard days;
  modtest::ModuleHost mh;
};

TEST_P(RoundTrip, AfterGrowth) {
  modtest::Db a = mh.Object("", Flags());
  ASSERT_EQ(a.InitNew(DataSize(), 0x1000), 0);
  ASSERT_EQ(a.header()->dwClusters, 1u);
  std::mt19937_64 rng(DataSize() * 131 + Flags());
  std::vector<uint64_t> ids;
  for (int i = 0; i < 900; ++i) {
    image::Rec r{rng(), Payload(rng), static_cast<uint32_t>(20000 - i / 60)};
    ASSERT_GE(image::PutOnDay(a, r), 0);
    ids.push_back(r.id);
  }
  // Raise some access counts and stamp a later day on a few records.
  modtest::g_day = 20010;
  a.data()->dwClockCalls = 0;
  std::vector<uint8_t> out(DataSize() + 1);
  for (size_t i = 0; i < ids.size(); i += 7) ASSERT_EQ(a.Get(ids[i], out.data()), 0);
  ASSERT_NE(image::NonZeroAccessCounts(a), 0u);
  const uint32_t clusters = a.header()->dwClusters;
  ASSERT_GE(clusters, 8u);
  SaveCloseLoadCompare(a, clusters);
}

TEST_P(RoundTrip, AfterClearOneClusterImage) {
  modtest::Db a = mh.Object("", Flags());
  ASSERT_EQ(a.InitNew(DataSize(), 0x4000), 0);
  std::mt19937_64 rng(DataSize() + Flags() * 17);
  for (int i = 0; i < 40; ++i) ASSERT_GE(a.Put(rng(), Payload(rng).data()), 0);
  ASSERT_EQ(a.Clear(), 0);
  ASSERT_EQ(a.header()->dwClusters, 1u);
  ASSERT_EQ(a.header()->dwDatabaseSize, 0x5000u);
  for (int i = 0; i < 25; ++i) {
    image::Rec r{rng(), Payload(rng), static_cast<uint32_t>(19990 + i)};
    ASSERT_GE(image::PutOnDay(a, r), 0);
  }
  SaveCloseLoadCompare(a, 1);
}

TEST_P(RoundTrip, EmptyDatabase) {
  modtest::Db a = mh.Object("", Flags());
  ASSERT_EQ(a.InitNew(DataSize(), 0x8000), 0);
  SaveCloseLoadCompare(a, 8);
}

std::string FlagName(uint32_t f) {
  std::string n;
  if (f & FLAG_CHECKSUM) n += "Checksum";
  if (f & FLAG_SCRAMBLE) n += "Scramble";
  return n.empty() ? "Plain" : n;
}

INSTANTIATE_TEST_SUITE_P(FlagsAndPayloads, RoundTrip,
                         testing::Combine(testing::Values(0u, FLAG_CHECKSUM, FLAG_SCRAMBLE,
                                                          FLAG_CHECKSUM | FLAG_SCRAMBLE),
                                          testing::Values(16u, 7u, 2u)),
                         [](const auto& info) {
                           return FlagName(std::get<0>(info.param)) + "Data" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
