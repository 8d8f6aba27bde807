// Load joining the live database of a file name without opening the file,
// in this process and from another one, and the length limit of the name.
#include <sys/stat.h>

#include <string>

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

}  // namespace
