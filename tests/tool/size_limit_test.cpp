// The size limit stays with the database: the --max-size a file was
// created or resized with is what every later command grows it to, kept in
// the file's extended attribute through every save.
#include <gtest/gtest.h>

#include <sys/xattr.h>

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
  // Saves replace the file; the limit goes with it.
  EXPECT_EQ(Tavo({"put", db, "--key", "one more", "--text", "x"}).code, 0);
  EXPECT_EQ(Attribute(db), "16777216");

  // A file without the attribute (an old one) says so, and takes 1 MiB.
  ASSERT_EQ(removexattr(db.c_str(), tavo::kMaxSizeAttribute), 0);
  r = Tavo({"get", db, "--key", "one more", "-v"});
  EXPECT_NE(r.err.find("no size limit kept with the file"), std::string::npos) << r.err;
}

}  // namespace
