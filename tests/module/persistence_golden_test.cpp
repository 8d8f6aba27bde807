// Database files written by hand from the format (golden/*.hex): they load
// to the records they hold, and the module writes the same bytes for the
// same content.
#include <algorithm>
#include <random>
#include <string>

#include "module/fixture.h"
#include "module/persistence_image.h"
#include "platform/platform.h"
#include "tavo/core/trace.h"

namespace {

using image::Bytes;
using image::ToHex;

struct Golden {
  const char* file;
  uint32_t flags;
};
std::ostream& operator<<(std::ostream& os, const Golden& g) { return os << g.file; }

class GoldenFile : public testing::TestWithParam<Golden> {
 protected:
  Bytes Fixture() const { return image::GoldenFixture(GetParam().file); }

  // An object holding the golden content, put in an order of its own.
  void PutGoldenContent(modtest::Db& db) {
    std::vector<image::Rec> all;
    for (const auto& list : image::GoldenContent()) all.insert(all.end(), list.begin(), list.end());
    std::shuffle(all.begin(), all.end(), std::mt19937(7));
    for (const image::Rec& r : all) ASSERT_GE(image::PutOnDay(db, r), 0);
  }

  void LoadAndCheck() {
    const Bytes fixture = Fixture();
    testsupport::WriteFileBytes(path, fixture);
    modtest::Db db = mh.Object();  // no flags of its own: the file's decide
    ASSERT_EQ(db.Load(path), 0) << mh.log.Dump();
    const tavo::DatabaseHeader* h = db.header();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->dwClusters, 4u);
    EXPECT_EQ(h->dwDatabaseId, image::kGoldenDatabaseId);
    EXPECT_EQ(h->dwRecordDataSize, image::kGoldenDataSize);
    EXPECT_EQ(h->dwFlags, GetParam().flags);
    EXPECT_EQ(h->dwClients, 1u);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(h->CheckSum), 16), fixture.substr(8, 16));

    EXPECT_EQ(image::Snapshot(db), image::GoldenContent());
    EXPECT_EQ(image::NonZeroAccessCounts(db), 0u);
    EXPECT_TRUE(db.Sound());
    for (const auto& list : image::GoldenContent()) {
      for (const image::Rec& r : list) {
        std::vector<uint8_t> data(image::kGoldenDataSize);
        EXPECT_EQ(db.Get(r.id, data.data()), 0);
        EXPECT_EQ(data, r.data);
      }
    }
    db.Close();
    EXPECT_EQ(testsupport::ReadFileBytes(path), fixture);
  }

  testsupport::ScratchDir dir;
  const std::string path = dir.file("golden.tavo");
  image::DayGuard days;
  modtest::ModuleHost mh;
};

TEST_P(GoldenFile, FixtureIsTheFormatBuiltFromItsRules) {
  const Bytes fixture = Fixture();
  ASSERT_EQ(fixture.size(), 80u + 4 * 4 + 5 * 18);
  EXPECT_EQ(ToHex(fixture),
            ToHex(image::BuildFile(image::GoldenHeader(GetParam().flags), image::GoldenContent())));
}

// Once with every trace level, once without the per-record ones: the
// load takes another road when nobody reads those.
TEST_P(GoldenFile, LoadsToTheRecordsItHolds) {
  for (uint16_t maxLevel : {uint16_t{0xFFFF}, uint16_t{tavo::kTraceProgress}}) {
    SCOPED_TRACE(testing::Message() << "levels up to " << maxLevel);
    dv_host_set_default_trace_levels(mh.host, 1, maxLevel);
    LoadAndCheck();
  }
}

TEST_P(GoldenFile, ModuleWritesTheSameBytes) {
  if (tavo::platform::os().PageSize() != 4096) GTEST_SKIP() << "fixtures are of 4096-byte pages";
  modtest::Db db = mh.Object("", GetParam().flags);
  ASSERT_EQ(db.InitNew(image::kGoldenDataSize, image::kGoldenRequested, image::kGoldenDatabaseId),
            0);
  PutGoldenContent(db);
  ASSERT_GE(db.Save(path), 0) << mh.log.Dump();
  EXPECT_EQ(ToHex(testsupport::ReadFileBytes(path)), ToHex(Fixture()));
  // A second save of an unchanged region writes the same file.
  ASSERT_GE(db.Save(path), 0);
  EXPECT_EQ(ToHex(testsupport::ReadFileBytes(path)), ToHex(Fixture()));
}

TEST_P(GoldenFile, LoadedAndSavedAgainGivesTheSameBytes) {
  testsupport::WriteFileBytes(path, Fixture());
  modtest::Db db = mh.Object();
  ASSERT_EQ(db.Load(path), 0);
  ASSERT_EQ(db.SetU32(PROP_FLAGS, GetParam().flags), 0);
  const std::string again = dir.file("again.tavo");
  ASSERT_GE(db.Save(again), 0);
  EXPECT_EQ(ToHex(testsupport::ReadFileBytes(again)), ToHex(Fixture()));
}

INSTANTIATE_TEST_SUITE_P(Files, GoldenFile,
                         testing::Values(Golden{"plain.hex", 0},
                                         Golden{"checksum.hex", FLAG_CHECKSUM},
                                         Golden{"scrambled.hex", FLAG_CHECKSUM | FLAG_SCRAMBLE}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           return n.substr(0, n.find('.'));
                         });

// Scrambling without a digest starts from a zero state, which changes
// nothing: the body is the plain one, only the flag word differs.
TEST(GoldenScrambleWithoutChecksum, BodyIsThePlainBody) {
  if (tavo::platform::os().PageSize() != 4096) GTEST_SKIP() << "fixtures are of 4096-byte pages";
  testsupport::ScratchDir dir;
  image::DayGuard days;
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object("", FLAG_SCRAMBLE);
  ASSERT_EQ(db.InitNew(image::kGoldenDataSize, image::kGoldenRequested, image::kGoldenDatabaseId),
            0);
  for (const auto& list : image::GoldenContent())
    for (const image::Rec& r : list) ASSERT_GE(image::PutOnDay(db, r), 0);
  const std::string path = dir.file("s.tavo");
  ASSERT_GE(db.Save(path), 0);
  Bytes expected = image::GoldenFixture("plain.hex");
  image::Set32(expected, 0x4C, FLAG_SCRAMBLE);
  EXPECT_EQ(ToHex(testsupport::ReadFileBytes(path)), ToHex(expected));
  db.Close();

  modtest::Db back = mh.Object();
  ASSERT_EQ(back.Load(path), 0);
  EXPECT_EQ(image::Snapshot(back), image::GoldenContent());
}

// A hand-made file that scrambles without a digest but with a non-zero
// CheckSum field: the reader seeds from that field whatever the flags say.
TEST(GoldenScrambleWithoutChecksum, SeedComesFromTheCheckSumField) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  const Bytes seed("\x5A\xA5\x0F\xF0 any sixteen", 16);
  const Bytes file =
      image::BuildFile(image::GoldenHeader(FLAG_SCRAMBLE), image::GoldenContent(), seed);
  ASSERT_NE(file.substr(80), image::GoldenFixture("plain.hex").substr(80));  // really scrambled
  const std::string path = dir.file("seeded.tavo");
  testsupport::WriteFileBytes(path, file);
  modtest::Db db = mh.Object();
  ASSERT_EQ(db.Load(path), 0) << mh.log.Dump();
  EXPECT_EQ(image::Snapshot(db), image::GoldenContent());
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(db.header()->CheckSum), 16), seed);
}

}  // namespace
