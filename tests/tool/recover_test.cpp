// Salvage: recover writes a new file with every record that can still be
// read from a damaged one, in its place and order, and says what it
// dropped and why; verify points to it.
#include <gtest/gtest.h>

#include <cstring>

#include "tool_runner.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::ScratchDir;
using testsupport::WriteFileBytes;
using tooltest::Result;
using tooltest::Tavo;

// A plain file (no checksum, no scrambling) as its clusters of saved
// records, to damage on purpose and write back.
struct Image {
  std::string header;
  std::vector<std::vector<std::string>> clusters;  // saved records of each cluster

  static uint32_t U32(const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  explicit Image(const std::string& bytes) : header(bytes.substr(0, 80)) {
    const uint32_t clusterCount = U32(bytes, 0x20);
    const uint32_t saved = U32(bytes, 0x40) - 4;
    size_t at = 80;
    for (uint32_t i = 0; i < clusterCount; ++i) {
      const uint32_t n = U32(bytes, at);
      at += 4;
      clusters.emplace_back();
      for (uint32_t k = 0; k < n; ++k, at += saved)
        clusters.back().push_back(bytes.substr(at, saved));
    }
  }
  std::string Bytes() const {
    std::string b = header;
    for (const auto& c : clusters) {
      const uint32_t n = static_cast<uint32_t>(c.size());
      b.append(reinterpret_cast<const char*>(&n), 4);
      for (const std::string& r : c) b += r;
    }
    return b;
  }
};

class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("db.tavo");
    out = dir.file("out.tavo");
    ASSERT_EQ(Tavo({"create", db, "--data-size", "4", "--max-size", "2M"}).code, 0);
    std::string input;
    for (int i = 0; i < 2000; ++i) input += "k" + std::to_string(i) + " 0a0b0c0d\n";
    ASSERT_EQ(Tavo({"import", db, "--key"}, input).code, 0);
    all = Tavo({"list", db}).out;
  }
  // The lines of 'all' without those of 'ids'.
  std::string Without(const std::vector<uint64_t>& ids) const {
    std::string kept;
    for (size_t at = 0; at < all.size();) {
      const size_t nl = all.find('\n', at);
      const std::string line = all.substr(at, nl + 1 - at);
      at = nl + 1;
      const uint64_t id = std::stoull(line.substr(2, 16), nullptr, 16);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) kept += line;
    }
    return kept;
  }
  static uint64_t IdOf(const std::string& record) {
    uint64_t id;
    std::memcpy(&id, record.data(), 8);
    return id;
  }
  ScratchDir dir;
  std::string db, out, all;
};

TEST_F(RecoverTest, OrderAndPlacementFaultsAreDroppedTheRestKeptWithTheirDays) {
  Image image(ReadFileBytes(db));
  ASSERT_GE(image.clusters[3].size(), 3u);
  ASSERT_GE(image.clusters[9].size(), 1u);
  // Cluster 3: its first two records swapped (the second is out of order
  // then); cluster 9: a record's ID moved to another cluster's range.
  std::swap(image.clusters[3][0], image.clusters[3][1]);
  const uint64_t unordered = IdOf(image.clusters[3][1]);  // now below the one before it
  const uint64_t misplaced = IdOf(image.clusters[9][0]);
  image.clusters[9][0][7] ^= 0x40;
  // A record of cluster 5 saved long ago keeps its day.
  const uint32_t oldDay = 12345;
  std::memcpy(image.clusters[5][0].data() + 12, &oldDay, 4);
  WriteFileBytes(db, image.Bytes());

  Result r = Tavo({"verify", db});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("; tavo recover " + db + " OUT writes what can be read of it"),
            std::string::npos)
      << r.err;
  r = Tavo({"recover", db, out});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "recovered 1998 records from " + db + " into " + out + "; dropped 2 records");
  EXPECT_NE(r.out.find("  cluster 3: dropped 1 record out of ascending ID order\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  cluster 9: dropped 1 record whose IDs belong to another cluster\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Tavo({"verify", out}).out, "ok\n");
  EXPECT_EQ(Tavo({"list", out}).out, Without({unordered, misplaced}));
  r = Tavo({"info", out});
  EXPECT_NE(r.out.find("older"), std::string::npos) << r.out;  // the day-12345 record
  // The limit goes with the records.
  r = Tavo({"export", out});
  EXPECT_NE(r.out.find("max-size=2097152"), std::string::npos);
  // OUT is never replaced without --force, nor DAMAGED itself.
  EXPECT_EQ(Tavo({"recover", db, out}).code, 3);
  EXPECT_EQ(Tavo({"recover", db, db, "--force"}).code, 2);
  EXPECT_EQ(Tavo({"recover", db, out, "--force"}).code, 0);
}

TEST_F(RecoverTest, ACutFileAFlippedByteAndAnImpossibleCountEachKeepWhatCanBeRead) {
  // A checksummed, scrambled copy: one flipped byte inside a record's data.
  const std::string sealed = dir.file("sealed.tavo");
  ASSERT_EQ(Tavo({"import", sealed, "--flags", "checksum,scramble"}, Tavo({"export", db}).out).code,
            0);
  std::string bytes = ReadFileBytes(sealed);
  bytes[bytes.size() / 2 + 2] ^= 0x01;
  WriteFileBytes(sealed, bytes);
  Result r = Tavo({"recover", sealed, out});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  a load fails: the checksum does not match the contents\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("no check can single out"), std::string::npos) << r.out;
  EXPECT_NE(Tavo({"info", out, "--json"}).out.find("\"flags\": \"checksum, scramble\""),
            std::string::npos);  // saved as the damaged file was
  EXPECT_EQ(Tavo({"verify", out}).out, "ok\n");

  // Cut in the middle of a record: what came before stays.
  Image image(ReadFileBytes(db));
  WriteFileBytes(db, ReadFileBytes(db).substr(0, ReadFileBytes(db).size() / 2 + 5));
  r = Tavo({"recover", db, out, "--force"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("the file ends inside its records"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("are missing"), std::string::npos) << r.out;
  const std::string kept = Tavo({"list", out}).out;
  EXPECT_GT(kept.size(), all.size() / 3);
  EXPECT_EQ(all.substr(0, kept.size()), kept);

  // A count word no cluster can hold: the clusters before it stay.
  const uint32_t huge = 100000;
  std::string whole = image.Bytes();
  size_t at = 80;
  for (int i = 0; i < 7; ++i) {
    uint32_t n;
    std::memcpy(&n, whole.data() + at, 4);
    at += 4 + n * 16;
  }
  std::memcpy(whole.data() + at, &huge, 4);
  WriteFileBytes(db, whole);
  r = Tavo({"recover", db, out, "--force"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  cluster 7 claims 100000 records, more than 204 fit: the rest of the "
                       "file cannot be placed"),
            std::string::npos)
      << r.out;
  size_t before = 0;
  for (int i = 0; i < 7; ++i) before += image.clusters[static_cast<size_t>(i)].size();
  EXPECT_EQ(Tavo({"list", out}).out, all.substr(0, before * 28));

  // A header that places nothing cannot be recovered, and says so.
  WriteFileBytes(db, "TAVO" + std::string(76, '\x01'));
  r = Tavo({"recover", db, dir.file("none.tavo")});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("the header is damaged"), std::string::npos) << r.err;
}

}  // namespace
