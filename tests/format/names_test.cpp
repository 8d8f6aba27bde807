// The names of a database's objects and files: each parser is the exact
// inverse of its writer, and the module and the platform spell and read
// the names through them (an object's names, the leftover sweep).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/names.h"
#include "module/fixture.h"
#include "platform/platform.h"
#include "platform/posix_os.h"
#include "util/md5.h"

namespace {

using namespace tavo::format;

TEST(Names, EachParserReadsBackExactlyWhatItsWriterSpells) {
  const uint32_t folds[] = {0, 1, 0x1E4D865C, 0xFFFFFFFF, 0x0000ABCD};
  for (uint32_t fold : folds) {
    SCOPED_TRACE(fold);
    char name[kNameChars];
    MappingName(fold, name);
    char want[16];
    std::snprintf(want, sizeof want, "TAVO%08X", fold);
    EXPECT_STREQ(name, want);
    uint32_t back = ~fold;
    ASSERT_TRUE(ParseMappingName(name, &back));
    EXPECT_EQ(back, fold);

    char leaf[32];
    ASSERT_TRUE(TempLeafName(kNamePrefix, fold, leaf, sizeof leaf));
    EXPECT_EQ(std::string(leaf), std::string(want) + ".tmp");
    back = ~fold;
    ASSERT_TRUE(ParseTempLeafName(leaf, kNamePrefix, &back));
    EXPECT_EQ(back, fold);
  }
  uint8_t digest[16];
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(0x0F * i + 0xA0);
  char region[kNameChars];
  RegionName(digest, region);
  EXPECT_STREQ(region, "TAVOA0AFBECDDCEBFA091827364554637281");
  uint8_t back[16] = {};
  ASSERT_TRUE(ParseRegionName(region, back));
  EXPECT_EQ(std::memcmp(back, digest, 16), 0);
  // A buffer one short of the leaf and its NUL is refused, never cut.
  char small[12];
  EXPECT_FALSE(TempLeafName(kNamePrefix, 1, small, sizeof small));
}

TEST(Names, ParsersRefuseEveryNearMiss) {
  struct Case {
    const char* name;
    bool mapping, region, temp;
  };
  const Case cases[] = {
      {"TAVO1E4D865C", true, false, false},
      {"TAVO1E4D865C.tmp", false, false, true},
      {"TAVO1e4d865c", false, false, false},  // lower-case digits
      {"TAVO1E4D865", false, false, false},   // a digit short
      {"TAVO1E4D865CA", false, false, false},
      {"tavo1E4D865C", false, false, false},
      {"TAVA1E4D865C", false, false, false},
      {"TAVO1E4D865G", false, false, false},
      {"TAVO1E4D865C.TMP", false, false, false},
      {"TAVO1E4D865C.tmp~", false, false, false},
      {"XTAVO1E4D865C.tmp", false, false, false},
      {"TAVO-1E4D865.tmp", false, false, false},
      {"TAVO00112233445566778899AABBCCDDEEFF", false, true, false},
      {"TAVO00112233445566778899AABBCCDDEEF", false, false, false},
      {"TAVO00112233445566778899aabbccddeeff", false, false, false},
      {"TAVOv2", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t d[16];
    uint32_t v;
    EXPECT_EQ(ParseMappingName(c.name, &v), c.mapping);
    EXPECT_EQ(ParseRegionName(c.name, d), c.region);
    EXPECT_EQ(ParseTempLeafName(c.name, kNamePrefix, &v), c.temp);
  }
}

// An object's names are the format's of its file name's MD5: the mapping
// name of the traces, the region's object and the attach's temporary file.
TEST(Names, AnObjectsNamesAreTheFormatsOfItsFileName) {
  modtest::ModuleHost host;
  modtest::ScratchName name;
  modtest::Db db = host.Object(name.path);
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  uint8_t digest[16];
  tavo::Md5Of(reinterpret_cast<const uint8_t*>(name.path.data()), name.path.size(), digest);
  uint32_t fold = 0;
  ASSERT_TRUE(ParseMappingName(db.data()->szMappingName, &fold));
  EXPECT_EQ(fold, tavo::Md5Fold(digest));
  uint8_t back[16];
  ASSERT_TRUE(ParseRegionName(db.data()->szRegionName, back));
  EXPECT_EQ(std::memcmp(back, digest, 16), 0);
  const std::string temp = db.data()->szTempFile;
  const std::string leaf = temp.substr(temp.rfind('/') + 1);
  uint32_t unique = 0;
  ASSERT_TRUE(ParseTempLeafName(leaf, kNamePrefix, &unique)) << temp;
  EXPECT_EQ(unique, fold);
}

// The platform's sweep of leftover temporary files takes exactly what the
// format's parser takes, and its unique files are of that form.
TEST(Names, TheLeftoverSweepTakesWhatTheParserTakes) {
  testsupport::ScratchDir dir;
  const std::vector<std::string> names = {
      "TAVO1E4D865C.tmp", "TAVO00000000.tmp", "TAVO1e4d865c.tmp", "TAVO1E4D865C.tmp.x",
      "TAVO1E4D865.tmp",  "TAVOXXXXXXXX.tmp", "OTHER0000000.tmp", "TAVO1E4D865C"};
  for (const std::string& n : names) testsupport::WriteFileBytes(dir.file(n), "");
  char made[512];
  ASSERT_TRUE(tavo::platform::os()
                  .CreateUniqueTempFile(dir.path().c_str(), kNamePrefix, made, sizeof made)
                  .ok());
  std::vector<std::string> listed;
  auto collect = [](void* ctx, const char* n) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(n);
  };
  ASSERT_TRUE(tavo::platform::os()
                  .ForEachLeftover((dir.path() + "/").c_str(), kNamePrefix, collect, &listed)
                  .ok());
  std::vector<std::string> want;
  for (const std::string& n : names)
    if (ParseTempLeafName(n, kNamePrefix, nullptr)) want.push_back(n);
  const std::string madeLeaf = std::string(made).substr(std::string(made).rfind('/') + 1);
  EXPECT_TRUE(ParseTempLeafName(madeLeaf, kNamePrefix, nullptr)) << made;
  want.push_back(madeLeaf);
  std::sort(want.begin(), want.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, want);
  EXPECT_EQ(want.size(), 3u);
}

// A save's replacement names the file it replaces; the platform's fresh
// replacements are of the form the format's parser reads, and no other
// entry of the directory is taken for one.
TEST(Names, ReplacementsAreKnownByTheFileTheyReplace) {
  const std::string prefix = ReplacementPrefix("db.tavo");
  ASSERT_EQ(prefix.size(), std::string(".tavo-save-").size() + 16 + 1);
  EXPECT_EQ(prefix.rfind(".tavo-save-", 0), 0u);
  EXPECT_NE(prefix, ReplacementPrefix("db2.tavo"));
  struct Case {
    std::string entry;
    ReplacementForm form;
  };
  const Case cases[] = {
      {prefix + "0123456789AB", ReplacementForm::kCurrent},
      {prefix + "0123456789A", ReplacementForm::kNone},
      {prefix + "0123456789ABC", ReplacementForm::kNone},
      {prefix + "0123456789ab", ReplacementForm::kNone},
      {ReplacementPrefix("db2.tavo") + "0123456789AB", ReplacementForm::kNone},
      {"db.tavo.saving-a1B2c3", ReplacementForm::kOld},
      {"db.tavo.saving-a1B2c", ReplacementForm::kNone},
      {"db2.tavo.saving-a1B2c3", ReplacementForm::kNone},
      {"db.tavo", ReplacementForm::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(ParseReplacementName(c.entry, "db.tavo"), c.form);
  }
  testsupport::ScratchDir dir;
  const std::string fresh = tavo::platform::FreshReplacementName(dir.file("db.tavo"));
  EXPECT_EQ(ParseReplacementName(fresh.substr(fresh.rfind('/') + 1), "db.tavo"),
            ReplacementForm::kCurrent)
      << fresh;
}

}  // namespace
