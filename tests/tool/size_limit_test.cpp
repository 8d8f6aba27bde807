// The size limit stays with the database: the --max-size a file was
// created or resized with is what every later command grows it to, kept in
// the file's extended attribute through every save.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <tavo/stored_limits.hpp>

#include "tool_runner.h"

namespace {

using testsupport::ScratchDir;
using tooltest::Result;
using tooltest::Tavo;

std::string Attribute(const std::string& path) {
  char buf[64];
  const ssize_t n = getxattr(path.c_str(), tavo::kMaxSizeAttribute, buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// 'n' lines of text keys and 16 zero bytes, as import --key reads them.
std::string KeyLines(int n, const std::string& prefix = "k") {
  std::string s;
  for (int i = 0; i < n; ++i) s += prefix + std::to_string(i) + " " + std::string(32, '0') + "\n";
  return s;
}

class SizeLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { db = dir.file("db.tavo"); }
  ScratchDir dir;
  std::string db;
};

TEST_F(SizeLimitTest, TheCreatorsLimitHoldsForEveryLaterCommandAndSave) {
  ASSERT_EQ(Tavo({"create", db, "--data-size", "16", "--max-size", "16M"}).code, 0);
  EXPECT_EQ(Attribute(db), "16777216");
  // 100 000 well-spread records need about 8 MiB of clusters: all of them
  // stay, where the default of 1 MiB would keep some 31 000.
  Result r = Tavo({"import", db, "--key"}, KeyLines(100000));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = Tavo({"info", db, "--json"});
  EXPECT_NE(r.out.find("\"records\": 100000,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"size_limit\": \"16 MiB, kept with the file\""), std::string::npos)
      << r.out;
  // Saves replace the file; the limit goes with it.
  EXPECT_EQ(Tavo({"put", db, "--key", "one more", "--text", "x"}).code, 0);
  EXPECT_EQ(Attribute(db), "16777216");

  // A file without the attribute (an old one) says so, and takes 1 MiB.
  ASSERT_EQ(removexattr(db.c_str(), tavo::kMaxSizeAttribute), 0);
  r = Tavo({"get", db, "--key", "one more", "-v"});
  EXPECT_NE(r.err.find("no size limit kept with the file"), std::string::npos) << r.err;
}

TEST_F(SizeLimitTest, ResizeKeepsANewLimitAndRefusesOneBelowTheClusters) {
  ASSERT_EQ(Tavo({"create", db, "--data-size", "16", "--size", "2M"}).code, 0);
  EXPECT_EQ(Attribute(db), "2097152");
  Result r = Tavo({"resize", db, "--max-size", "1M"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("is below the 2 MiB that the 512 clusters of " + db + " take"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Attribute(db), "2097152");
  r = Tavo({"resize", db, "--max-size", "8M", "-v"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(": 2 MiB -> 8 MiB"), std::string::npos) << r.err;
  EXPECT_EQ(Attribute(db), "8388608");
  EXPECT_EQ(Tavo({"resize", db}).code, 2);  // --max-size is required
  // A --max-size given to a command that writes FILE is kept too; one
  // given to a command that only reads is for that run.
  EXPECT_EQ(Tavo({"get", db, "1", "--max-size", "64M"}).code, 1);
  EXPECT_EQ(Attribute(db), "8388608");
  EXPECT_EQ(Tavo({"put", db, "1", std::string(32, '0'), "--max-size", "64M"}).code, 0);
  EXPECT_EQ(Attribute(db), "67108864");
  r = Tavo({"export", db});
  EXPECT_NE(r.out.find(" max-size=67108864\n"), std::string::npos) << r.out;
}

TEST_F(SizeLimitTest, AnImportThatWouldEvictChangesNothingAndNamesTheLimitThatHoldsIt) {
  ASSERT_EQ(Tavo({"create", db, "--data-size", "16"}).code, 0);
  ASSERT_EQ(Tavo({"put", db, "--key", "kept", "--text", "x"}).code, 0);
  const std::string before = testsupport::ReadFileBytes(db);
  Result r = Tavo({"import", db, "--key"}, KeyLines(100000));
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.err.rfind("tavo: " + db +
                            ": the import would evict records: at its size limit (1 MiB, kept "
                            "with the file) the database grows to at most 256 clusters of 127 "
                            "records, and 256 clusters would get more (the fullest: cluster ",
                        0),
            0u)
      << r.err;
  EXPECT_TRUE(
      r.err.ends_with("); --max-size 8M holds every record; nothing was imported "
                      "(--allow-evict imports anyway) (errSIZE_LIMIT)\n"))
      << r.err;
  EXPECT_EQ(testsupport::ReadFileBytes(db), before);
  // As it says: that limit holds them all, and stays with the file.
  r = Tavo({"import", db, "--key", "--max-size", "8M"}, KeyLines(100000));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Attribute(db), "8388608");
  r = Tavo({"info", db, "--json"});
  EXPECT_NE(r.out.find("\"records\": 100001,"), std::string::npos) << r.out;
}

TEST_F(SizeLimitTest, ImportMakesTheFileWithTheDumpsLimitAndRefusesSizesNoRecordsJustify) {
  const std::string head = "# tavo-dump 1 format=list data-size=4 db-id=0 flags=none ";
  const std::string record = "0x1234567890ABCDEF 01020304\n";
  // The dump's limit is the new file's.
  Result r = Tavo({"import", db}, head + "clusters=1 max-size=33554432\n" + record);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Attribute(db), "33554432");
  // Sizes no database can have are refused, and nothing is made.
  const std::string other = dir.file("other.tavo");
  for (const std::string& bad :
       {std::string("clusters=100000000 max-size=1048576"),
        std::string("clusters=3 max-size=1048576"), std::string("clusters=512 max-size=1048576"),
        std::string("clusters=1 max-size=8589934592")}) {
    SCOPED_TRACE(bad);
    r = Tavo({"import", other}, head + bad + "\n" + record);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err.rfind("tavo: stdin:1: dump header: ", 0), 0u) << r.err;
    EXPECT_EQ(access(other.c_str(), F_OK), -1);
  }
  // A count the records do not need is not taken: one record starts at
  // the tool's default, not at 2 GiB.
  r = Tavo({"import", other}, head + "clusters=524288 max-size=2147483648\n" + record);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("clusters=524288 (2 GiB) is more than its 1 record needs; the new "
                       "database starts with 1 MiB of clusters"),
            std::string::npos)
      << r.err;
  r = Tavo({"info", other, "--json"});
  EXPECT_NE(r.out.find("\"dwClusters\": 256,"), std::string::npos) << r.out;
  EXPECT_EQ(Attribute(other), "2147483648");
}

}  // namespace

// Without extended attributes nothing keeps the limit: create says so, the
// later commands say they use 1 MiB and why, saves still work, and an
// import that the default cannot hold is refused whole, as with any limit.
TEST_F(SizeLimitTest, AFileSystemWithoutExtendedAttributesSaysTheLimitIsNotKeptAndLosesNothing) {
  const std::string mountDir = dir.file("ramfs");
  ASSERT_EQ(mkdir(mountDir.c_str(), 0700), 0);
  // ramfs keeps no extended attributes.
  tooltest::PrivateMount m(mountDir, "ramfs", "mode=0700");
  if (!m.why().empty()) GTEST_SKIP() << "cannot mount a ramfs here: " << m.why();
  const std::string file = mountDir + "/db.tavo";
  ASSERT_EQ(setxattr(mountDir.c_str(), "user.probe", "1", 1, 0), -1);  // no xattrs indeed
  ASSERT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);

  Result r = Tavo({"create", file, "--data-size", "16", "--max-size", "16M"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "tavo: " + file +
                       ": warning: the size limit of 16 MiB is not kept with the file: its file "
                       "system keeps no extended attributes; later commands use 1 MiB unless "
                       "given --max-size\n");
  EXPECT_EQ(tavo::ReadStoredMaxSize(file.c_str()).state, tavo::StoredMaxSize::kUnsupported);

  r = Tavo({"info", file});
  EXPECT_NE(r.out.find("size limit         1 MiB, the default: no size limit kept with the file: "
                       "its file system keeps no extended attributes\n"),
            std::string::npos)
      << r.out;
  // A save replaces the file: with no attributes to carry, it still saves.
  r = Tavo({"put", file, "--key", "kept", "--text", "x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // 1 MiB cannot hold 100 000 records: all or none, and the way out named.
  const std::string before = testsupport::ReadFileBytes(file);
  r = Tavo({"import", file, "--key"}, KeyLines(100000));
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("(1 MiB, the default: no size limit kept with the file: its file system "
                       "keeps no extended attributes)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--max-size 8M holds every record; nothing was imported"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testsupport::ReadFileBytes(file), before);
  // Given on the command line, the limit holds for that command (and says
  // again it cannot be kept).
  r = Tavo({"import", file, "--key", "--max-size", "8M"}, KeyLines(100000));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("the size limit of 8 MiB is not kept with the file"), std::string::npos)
      << r.err;
  r = Tavo({"info", file, "--json"});
  EXPECT_NE(r.out.find("\"records\": 100001,"), std::string::npos) << r.out << r.err;
}
