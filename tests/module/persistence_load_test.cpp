// Load joining the live database of a file name without opening the file,
// in this process and from another one, the length limit of the name, and
// the progress lines of a load at the detail level.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "module/fixture.h"
#include "module/persistence_image.h"

namespace {

class LoadJoins : public testing::Test {
 protected:
  testsupport::ScratchDir dir;
  const std::string path = dir.file("live.tavo");
  modtest::ModuleHost mh;
};

TEST_F(LoadJoins, LiveRegionEvenWithoutAFile) {
  modtest::Db owner = mh.Object(path);
  ASSERT_EQ(owner.InitNew(16, 0x2000), 0);
  ASSERT_GE(owner.PutPattern(11), 0);
  ASSERT_FALSE(image::Exists(path));

  modtest::Db joiner = mh.Object();
  mh.log.Clear();
  EXPECT_EQ(joiner.Load(path), 0) << mh.log.Dump();
  EXPECT_TRUE(mh.log.ContainsAt(500, "tavo\tLoad: connected to existing MMF, clients: 2"))
      << mh.log.Dump();
  EXPECT_FALSE(mh.log.Contains("tavo\tLoad: CreateFile")) << mh.log.Dump();
  EXPECT_FALSE(image::Exists(path));
  std::vector<uint8_t> out(16);
  EXPECT_EQ(joiner.Get(11, out.data()), 0);
  EXPECT_EQ(out, joiner.Pattern(11));
  // One region: a write through one shows through the other.
  ASSERT_GE(joiner.PutPattern(12), 0);
  EXPECT_EQ(owner.Get(12, out.data()), 0);
}

TEST_F(LoadJoins, LiveRegionRatherThanTheFile) {
  const std::string junk = "TAVO but not a database" + std::string(100, '\0');
  testsupport::WriteFileBytes(path, junk);
  modtest::Db owner = mh.Object(path);
  ASSERT_EQ(owner.InitNew(16, 0x2000), 0);
  ASSERT_GE(owner.PutPattern(11), 0);
  modtest::Db joiner = mh.Object();
  EXPECT_EQ(joiner.Load(path), 0) << mh.log.Dump();
  EXPECT_EQ(joiner.Ids(), std::vector<uint64_t>{11});
  EXPECT_EQ(testsupport::ReadFileBytes(path), junk);
}

TEST_F(LoadJoins, RegionOfAnotherProcess) {
  testsupport::Gate ready, done;
  const int child = testsupport::Spawn([&] {
    modtest::ModuleHost other;
    modtest::Db owner = other.Object(path);
    if (owner.InitNew(16, 0x2000) != 0) return 1;
    for (uint64_t id = 100; id < 110; ++id)
      if (owner.PutPattern(id) < 0) return 2;
    ready.Open();
    done.WaitOpen(30000);
    std::vector<uint8_t> out(16);
    return owner.Get(200, out.data()) == 0 ? 0 : 3;  // written by the parent
  });
  ASSERT_TRUE(ready.WaitOpen(30000));
  modtest::Db joiner = mh.Object();
  mh.log.Clear();
  EXPECT_EQ(joiner.Load(path), 0) << mh.log.Dump();
  EXPECT_TRUE(mh.log.ContainsAt(500, "tavo\tLoad: connected to existing MMF, clients: 2"))
      << mh.log.Dump();
  EXPECT_EQ(joiner.Ids().size(), 10u);
  EXPECT_GE(joiner.PutPattern(200), 0);
  done.Open();
  EXPECT_EQ(testsupport::Wait(child), 0);
}

// A path of exactly 'length' characters below 'base', through directories
// of at most 200 characters each (they are created; the file is not).
std::string PathOfLength(const std::string& base, size_t length) {
  std::string p = base;
  while (length - p.size() > 201 + 1 + 50) {
    p += "/" + std::string(200, 'd');
    mkdir(p.c_str(), 0700);
  }
  p += "/";
  p += std::string(length - p.size(), 'f');
  return p;
}

TEST(LoadName, Of519CharactersLoadsAnd520IsRefused) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  const std::string p519 = PathOfLength(dir.path(), 519);
  ASSERT_EQ(p519.size(), 519u);
  testsupport::WriteFileBytes(p519, image::GoldenFixture("checksum.hex"));

  modtest::Db db = mh.Object();
  ASSERT_EQ(db.Load(p519), 0) << mh.log.Dump();
  EXPECT_EQ(image::Snapshot(db), image::GoldenContent());
  EXPECT_EQ(db.data()->szFileName, p519);

  const std::string p520 = p519 + "g";
  mh.log.Clear();
  EXPECT_EQ(db.Load(p520), errFAILURE);
  EXPECT_TRUE(mh.log.ContainsAt(300, "tavo\tLoad: filename is too long")) << mh.log.Dump();
  // Refused before anything changed: the database and the name stay.
  EXPECT_EQ(db.data()->szFileName, p519);
  ASSERT_NE(db.header(), nullptr);
  EXPECT_EQ(image::Snapshot(db), image::GoldenContent());
  EXPECT_EQ(db.Load(std::string(4000, 'x')), errFAILURE);
  EXPECT_EQ(db.data()->szFileName, p519);
}

// At the detail level a load reports every count word and record as it
// reads it, then every cluster and record as it enters the digest, with
// their places in the view; below that level none of these lines is made.
TEST(LoadTraces, EveryClusterAndRecordAtTheDetailLevel) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  const std::string path = dir.file("db.tavo");
  testsupport::WriteFileBytes(path, image::GoldenFixture("scrambled.hex"));
  for (uint16_t maxLevel : {uint16_t{0xFFFF}, uint16_t{500}}) {
    SCOPED_TRACE(maxLevel);
    dv_host_set_default_trace_levels(mh.host, 1, maxLevel);
    modtest::Db db = mh.Object();
    mh.log.Clear();
    ASSERT_EQ(db.Load(path), 0) << mh.log.Dump();
    std::vector<std::string> got;
    for (const auto& [level, line] : mh.log.lines)
      if (level == 600 && line.rfind("tavo\tLoad: ", 0) == 0) got.push_back(line);
    std::vector<std::string> want;
    if (maxLevel >= 600) {
      const image::Clusters content = image::GoldenContent();
      auto line = [](const char* fmt, uint32_t n, const void* at, const char* tail) {
        char buf[128];
        std::snprintf(buf, sizeof buf, fmt, n,
                      static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(at)), tail);
        return std::string(buf);
      };
      for (const char* verb : {"loading", "checking"}) {
        for (uint32_t i = 0; i < content.size(); ++i) {
          const std::string count = " " + std::to_string(content[i].size());
          want.push_back(std::string("tavo\tLoad: ") + verb +
                         line(" Cluster %u %016jX%s", i, db.Cluster(i), count.c_str()));
          for (uint32_t k = 0; k < content[i].size(); ++k)
            want.push_back(std::string("tavo\tLoad: ") + verb +
                           line(" Record %u %016jX%s", k, db.Record(i, k), ""));
        }
      }
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
