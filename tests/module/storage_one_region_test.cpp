// One region per file: two file names whose eight-digit mapping names
// collide have regions of their own, live at once; a region an earlier
// build named by the eight digits is still joined by its own file, never
// by the other, and goes with its last holder.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>

#include <gtest/gtest.h>
#include <unistd.h>

#include "module/fixture.h"
#include "tavo/storage/mapping_name.h"

namespace {

using modtest::Db;

// Two names in 'dir' with one mapping name, by a birthday search over
// numbered names (about 65 000 tries for 32 bits).
std::pair<std::string, std::string> CollidingNames(const std::string& dir) {
  std::unordered_map<uint32_t, uint32_t> seen;
  seen.reserve(1u << 19);
  auto name = [&](uint32_t i) { return dir + "/db" + std::to_string(i) + ".tavo"; };
  for (uint32_t i = 0;; ++i) {
    const std::string n = name(i);
    uint8_t digest[16];
    tavo::Md5Of(reinterpret_cast<const uint8_t*>(n.data()), n.size(), digest);
    auto [it, fresh] = seen.emplace(tavo::Md5Fold(digest), i);
    if (!fresh) return {name(it->second), n};
  }
}

class OneRegionPerFile : public modtest::HostTest {
 protected:
  testsupport::ScratchDir dir;
  std::pair<std::string, std::string> names = CollidingNames(dir.path());
};

TEST_F(OneRegionPerFile, TwoNamesWhoseMappingNamesMeetLiveAtOnce) {
  Db first = host.Object(names.first);
  ASSERT_EQ(first.InitNew(16, 0x4000), 0);
  ASSERT_EQ(first.PutPattern(1), 0);
  Db second = host.Object(names.second);
  ASSERT_EQ(second.InitNew(16, 0x4000), 0);
  ASSERT_EQ(second.PutPattern(2), 0);
  EXPECT_STREQ(second.data()->szMappingName, first.data()->szMappingName);  // they do collide
  EXPECT_STRNE(second.data()->szRegionName, first.data()->szRegionName);
  EXPECT_EQ(first.Ids(), std::vector<uint64_t>{1});
  EXPECT_EQ(second.Ids(), std::vector<uint64_t>{2});

  // Each file's objects meet its own region, by attach and by load.
  Db joiner = host.Object(names.second);
  ASSERT_EQ(joiner.InitNew(16, 0x4000), 0);
  EXPECT_EQ(joiner.Ids(), std::vector<uint64_t>{2});
  ASSERT_EQ(first.Save(names.first), 0);
  Db loader = host.Object(names.first);
  ASSERT_EQ(loader.Load(names.first), 0);
  EXPECT_EQ(loader.Ids(), std::vector<uint64_t>{1});
  EXPECT_EQ(first.header()->dwClients, 2u);
  EXPECT_EQ(second.header()->dwClients, 2u);
}

TEST_F(OneRegionPerFile, ARegionOfTheEarlierNamingIsFoundByItsFileOnlyAndReclaimed) {
  Db first = host.Object(names.first);
  ASSERT_EQ(first.InitNew(16, 0x4000), 0);
  ASSERT_EQ(first.PutPattern(1), 0);
  // An earlier build named the region by the eight digits.
  std::string legacy;
  ASSERT_TRUE(tavo::platform::NamedObjectPath(tavo::platform::kRegionKind,
                                              first.data()->szMappingName, &legacy)
                  .ok());
  ASSERT_EQ(std::rename(modtest::ShmPath(first).c_str(), legacy.c_str()), 0);

  Db same = host.Object(names.first);
  ASSERT_EQ(same.InitNew(16, 0x4000), 0);
  EXPECT_EQ(same.Ids(), std::vector<uint64_t>{1});
  EXPECT_EQ(first.header()->dwClients, 2u);
  // The other file's object passes it by and makes its own.
  Db other = host.Object(names.second);
  ASSERT_EQ(other.InitNew(16, 0x4000), 0);
  EXPECT_EQ(other.Ids(), std::vector<uint64_t>{});
  EXPECT_EQ(first.header()->dwClients, 2u);

  first.Close();
  same.Close();
  other.Close();
  tavo::platform::os().ReclaimDeadRegions();
  EXPECT_NE(access(legacy.c_str(), F_OK), 0) << legacy << " outlived its holders";
}

}  // namespace
