// Mapping names and temporary paths derived from a database file name, and
// the removal of leftover "TAVO%08X.tmp" files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "module/fixture.h"
#include "tavo/storage/names.h"

namespace {

using modtest::Db;
using modtest::ModuleHost;

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Names worked out with a stock MD5 tool: the four little-endian words of
// the digest XORed together.
struct Known {
  const char* fileName;
  const char* mappingName;
};
const Known kKnown[] = {
    {"a", "TAVO927C8494"},          {"Data.db", "TAVO46BEB8D4"},
    {"data.db", "TAVO6393E4EF"},                                     // letter case matters
    {"DATA.DB", "TAVO128E9DD7"},    {"db143.tavo", "TAVO006F305D"},  // leading zeros stay
    {"db443.tavo", "TAVO0013A0CB"},
};

bool IsMappingName(const std::string& s) {
  if (s.size() != 12 || s.compare(0, 4, "TAVO") != 0) return false;
  for (size_t i = 4; i < 12; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
  return true;
}

// Names are computed without mapping anything, so these names can be the
// same in every test process.
std::string NameOf(ModuleHost& host, const std::string& fileName, std::string* tempFile = nullptr) {
  Db db = host.Object(fileName);
  if (tavo::GetMappedFileName(db.obj) != 0) return "<failed>";
  if (tempFile) *tempFile = db.data()->szTempFile;
  return db.data()->szMappingName;
}

TEST(MappingNames, AreTavoAndEightUpperCaseHexDigitsOfTheNamesDigest) {
  ModuleHost host;
  for (const Known& k : kKnown) {
    SCOPED_TRACE(k.fileName);
    std::string temp;
    std::string name = NameOf(host, k.fileName, &temp);
    EXPECT_EQ(name, k.mappingName);
    EXPECT_TRUE(IsMappingName(name)) << name;
    EXPECT_EQ(temp, TempDir() + k.mappingName + ".tmp");
    EXPECT_TRUE(host.log.ContainsAt(600, "tavo\tGetMappedFileName: szTempFile = " + temp));
    EXPECT_EQ(NameOf(host, k.fileName), name);  // and again at every call
    EXPECT_FALSE(Exists(temp));
  }
}

TEST(MappingNames, AreTheSameInEveryProcess) {
  ModuleHost host;
  int rc = testsupport::RunChild([&] {
    int failures = 0;
    for (const Known& k : kKnown)
      if (NameOf(host, k.fileName) != k.mappingName) ++failures;
    return failures;
  });
  EXPECT_EQ(rc, 0);
}

TEST(MappingNames, WithoutAFileNameThereIsNoNameAndAFreshTempPath) {
  ModuleHost host;
  Db db = host.Object();
  ASSERT_EQ(tavo::GetMappedFileName(db.obj), 0);
  std::string first = db.data()->szTempFile;
  EXPECT_STREQ(db.data()->szMappingName, "");
  ASSERT_EQ(tavo::GetMappedFileName(db.obj), 0);
  std::string second = db.data()->szTempFile;
  EXPECT_STREQ(db.data()->szMappingName, "");
  EXPECT_NE(first, second);
  for (const std::string& p : {first, second}) {
    EXPECT_EQ(p.rfind(TempDir() + "TAVO", 0), 0u) << p;
    EXPECT_EQ(p.substr(p.size() - 4), ".tmp") << p;
    EXPECT_FALSE(Exists(p)) << p;
  }
}

// Only names of the exact forms the system makes there go: the attach's
// "TAVO%08X.tmp" and the unique files of the same form. The user's own
// files that merely start with TAVO and end in .tmp stay.
TEST(RemoveTempFiles, DeletesOnlyTheSystemsOwnLeftovers) {
  ModuleHost host;
  const std::string dir = TempDir();
  const char* matching[] = {"TAVO0000ABCD.tmp", "TAVOC0FFEE99.tmp"};
  const char* others[] = {"tavo1.tmp",     "TAVO1.tmpx",       "XTAVO1.tmp",       "TAVO1.TMP",
                          "TAVO2.txt",     "TAVO1234.tmp",     "TAVOabc.tmp",      "TAVO.tmp",
                          "TAVOnotes.tmp", "TAVO0000abcd.tmp", "TAVO0000ABCDE.tmp"};
  for (const char* n : matching) testsupport::WriteFileBytes(dir + n, "left over");
  for (const char* n : others) testsupport::WriteFileBytes(dir + n, "keep");
  ASSERT_EQ(mkdir((dir + "TAVO0000D1D1.tmp").c_str(), 0700), 0);
  testsupport::WriteFileBytes(dir + "target", "linked");
  ASSERT_EQ(symlink((dir + "target").c_str(), (dir + "TAVO00001111.tmp").c_str()), 0);

  Db db = host.Object();
  EXPECT_EQ(tavo::RemoveTempFiles(db.obj), 0);
  for (const char* n : matching) {
    EXPECT_FALSE(Exists(dir + n)) << n;
    EXPECT_TRUE(
        host.log.ContainsAt(600, "tavo\tRemoveTempFiles: DeleteFile " + dir + n + " err=00000000"))
        << host.log.Dump();
  }
  for (const char* n : others) EXPECT_TRUE(Exists(dir + n)) << n;
  EXPECT_TRUE(Exists(dir + "TAVO0000D1D1.tmp"));
  EXPECT_TRUE(Exists(dir + "TAVO00001111.tmp"));
  EXPECT_EQ(testsupport::ReadFileBytes(dir + "target"), "linked");

  // Every detach ends with the same sweep.
  ASSERT_EQ(db.InitNew(16), 0);
  testsupport::WriteFileBytes(dir + "TAVO00000099.tmp", "left over");
  db.Close();
  EXPECT_FALSE(Exists(dir + "TAVO00000099.tmp"));
}

}  // namespace
