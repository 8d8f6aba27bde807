// One region per file: two file names whose eight-digit mapping names
// collide never share a region; the second is refused while the first
// lives, whether it creates, attaches or loads.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include <gtest/gtest.h>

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

TEST_F(OneRegionPerFile, ANameThatSharesTheMappingNameIsRefused) {
  Db first = host.Object(names.first);
  ASSERT_EQ(first.InitNew(16, 0x4000), 0);
  ASSERT_EQ(first.PutPattern(1), 0);

  Db second = host.Object(names.second);
  host.log.Clear();
  EXPECT_EQ(second.InitNew(16, 0x4000), errFAILURE);
  EXPECT_STREQ(second.data()->szMappingName, first.data()->szMappingName);  // they do collide
  EXPECT_TRUE(host.log.ContainsAt(
      300, "tavo\tOpenMappedFile: region refused: the region of this name belongs to another file"))
      << host.log.Dump();
  EXPECT_TRUE(host.log.ContainsAt(300,
                                  "tavo\tCreateMappedFile: existing region refused: the region of "
                                  "this name belongs to another file"))
      << host.log.Dump();
  EXPECT_EQ(second.header(), nullptr);
  EXPECT_EQ(second.Put(2, std::vector<uint8_t>(16).data()), errNOT_INITIALIZED);

  // A load of the other file is refused the same way.
  ASSERT_GE(first.Save(names.second), 0);
  host.log.Clear();
  EXPECT_EQ(second.Load(names.second), errFAILURE);
  EXPECT_TRUE(host.log.Contains("belongs to another file")) << host.log.Dump();
  EXPECT_EQ(second.header(), nullptr);

  EXPECT_EQ(first.header()->dwClients, 1u);
  EXPECT_EQ(first.Ids(), std::vector<uint64_t>{1});

  // Once the first region is gone the name is free for the other file.
  first.Close();
  ASSERT_EQ(second.InitNew(16, 0x4000), 0);
  EXPECT_EQ(second.Ids(), std::vector<uint64_t>{});
  ASSERT_EQ(second.PutPattern(3), 0);
  Db again = host.Object(names.second);
  ASSERT_EQ(again.InitNew(16, 0), 0);
  EXPECT_EQ(again.Ids(), std::vector<uint64_t>{3});
}

}  // namespace
