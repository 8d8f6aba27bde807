// Files that Load refuses, each with its result and trace; afterwards the
// object holds no database and the file is as it was, since nothing is
// left that a save-on-close could write over it. Hostile headers and
// random damage never get past the checks into a crash.
#include <functional>
#include <random>
#include <string>

#include "module/fixture.h"
#include "module/persistence_image.h"
#include "tavo/core/trace.h"

namespace {

using image::Bytes;

constexpr size_t kFirstRecord = 80 + 4;                      // cluster 0's first saved record
constexpr size_t kCluster2Count = 80 + 4 + 2 * 18 + 4 + 18;  // the empty cluster's count word

Bytes Golden(uint32_t flags) {
  return image::BuildFile(image::GoldenHeader(flags), image::GoldenContent());
}

// The plain golden file under a header changed by 'edit'; the body stays
// that of the golden header, whatever the new one claims.
Bytes WithHeader(const std::function<void(image::Header&)>& edit) {
  image::Header h = image::GoldenHeader(0);
  edit(h);
  return h.Serialize({}, h.clients) + Golden(0).substr(80);
}

struct Refusal {
  std::string name;
  std::function<Bytes()> file;
  tERROR result;
  std::vector<std::string> traces;  // each a level-300 line starting so
  uint32_t maxSize = 0x100000;      // the loading object's dwMaxSize
};
std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.name; }

// The digest trace for a checksummed golden file with one payload byte
// changed: the stored digest, then the digest of what was read.
std::string MismatchTrace() {
  const Bytes good = Golden(FLAG_CHECKSUM);
  image::Clusters changed = image::GoldenContent();
  changed[0][0].data[2] ^= 0x40;
  const Bytes bad = image::BuildFile(image::GoldenHeader(FLAG_CHECKSUM), changed);
  return "tavo\tLoad: CheckSum not match was " + image::DigestWords(good.substr(8, 16)) + " now " +
         image::DigestWords(bad.substr(8, 16));
}

std::vector<Refusal> Refusals() {
  return {
      {"ShortHeader",
       [] { return Golden(0).substr(0, 79); },
       errFAILURE,
       {"tavo\tLoad: ReadFile failed with error=0x"}},
      {"EmptyFile",
       [] { return Bytes(); },
       errFAILURE,
       {"tavo\tLoad: ReadFile failed with error=0x"}},
      {"BadSignature",
       [] {
         Bytes b = Golden(0);
         b[3] = 'X';
         return b;
       },
       errBAD_SIGNATURE,
       {"tavo\tLoad: File signature not recognized. Wrong file name?"}},
      {"Version2",
       [] { return WithHeader([](image::Header& h) { h.version = 0x00020000; }); },
       errVERSION_UNSUPPORTED,
       {"tavo\tLoad: Database version is not supported."}},
      {"IdSize16",
       [] {
         image::Header h =
             image::Header::Derive(2, image::kGoldenDataSize, image::kGoldenDatabaseId, 4096, 16);
         return image::BuildFile(h, image::GoldenContent());
       },
       errFAILURE,
       {"tavo\tAssignRecordCompareFunc: incompatible RecordID size (16)",
        "tavo\tLoad: CreateMappedFile failed with error=0x80000040"}},
      {"LargerThanMaxSize",
       [] { return Golden(0); },
       errFAILURE,
       {"tavo\tLoad: file header refused: database size beyond the region"},
       0x3000},
      {"CutInARecord",
       [] { return Golden(0).substr(0, kFirstRecord + 20); },
       errFAILURE,
       {"tavo\tLoad: ReadFile failed with error=0x"}},
      {"CutAtACountWord",
       [] { return Golden(0).substr(0, kCluster2Count); },
       errFAILURE,
       {"tavo\tLoad: ReadFile failed with error=0x"}},
      {"CutLastByteScrambled",
       [] {
         Bytes b = Golden(FLAG_CHECKSUM | FLAG_SCRAMBLE);
         return b.substr(0, b.size() - 1);
       },
       errFAILURE,
       {"tavo\tLoad: ReadFile failed with error=0x"}},
      {"ChangedRecordByte",
       [] {
         Bytes b = Golden(FLAG_CHECKSUM);
         b[kFirstRecord + 8 + 2] ^= 0x40;
         return b;
       },
       errFAILURE,
       {MismatchTrace()}},
      {"ChangedHeaderField",
       [] {
         Bytes b = Golden(FLAG_CHECKSUM);
         image::Set32(b, 0x34, image::kGoldenDatabaseId + 1);  // dwDatabaseId
         return b;
       },
       errFAILURE,
       {"tavo\tLoad: CheckSum not match was "}},
      // Records the region could not hold as they stand, in files whose
      // digest is sound: the body itself is refused, not its checksum.
      {"RecordsOutOfOrder",
       [] {
         image::Clusters c = image::GoldenContent();
         std::swap(c[0][0], c[0][1]);
         return image::BuildFile(image::GoldenHeader(FLAG_CHECKSUM | FLAG_SCRAMBLE), c);
       },
       errFAILURE,
       {"tavo\tLoad: Cluster 0 Record 1 0000000000000001 is out of order (after "
        "0000000100000000)"}},
      {"DuplicateId",
       [] {
         image::Clusters c = image::GoldenContent();
         c[3][1].id = c[3][0].id;
         return image::BuildFile(image::GoldenHeader(FLAG_CHECKSUM), c);
       },
       errFAILURE,
       {"tavo\tLoad: Cluster 3 Record 1 C0000000DEADBEEF is a duplicate"}},
      {"RecordInAnotherCluster",
       [] {
         image::Clusters c = image::GoldenContent();
         c[0].push_back(c[1][0]);  // sorted after cluster 0's IDs, but cluster 1's
         return image::BuildFile(image::GoldenHeader(0), c);
       },
       errFAILURE,
       {"tavo\tLoad: Cluster 0 Record 2 4000000000000010 belongs in Cluster 1"}},
      {"RecordInAnEmptyCluster",
       [] {
         image::Clusters c = image::GoldenContent();
         c[2].push_back(c[3][0]);
         c[3].erase(c[3].begin());
         return image::BuildFile(image::GoldenHeader(FLAG_SCRAMBLE), c);
       },
       errFAILURE,
       {"tavo\tLoad: Cluster 2 Record 0 C0000000DEADBEEF belongs in Cluster 3"}},
      {"OverfullCountWord",
       [] {
         Bytes b = Golden(0);
         image::Set32(b, kCluster2Count, 187);
         return b;
       },
       errFAILURE,
       {"tavo\tLoad: Cluster 2 contain 187 records? (RecordsPerCluster=186)"}},
  };
}

class LoadRefuses : public testing::TestWithParam<Refusal> {
 protected:
  // Once with every trace level, once without the per-record ones: the
  // load takes another road when nobody reads those.
  void Check() {
    const Refusal& r = GetParam();
    const Bytes file = r.file();
    testsupport::WriteFileBytes(path, file);
    // Attached to a database of the same name, ready to save it on close.
    modtest::Db db = mh.Object(path, FLAG_SAVE_ON_CLOSE, r.maxSize);
    ASSERT_EQ(db.InitNew(image::kGoldenDataSize, 0x1000), 0);
    ASSERT_GE(db.PutPattern(99), 0);
    mh.log.Clear();

    EXPECT_EQ(db.Load(path), r.result) << mh.log.Dump();
    for (const std::string& t : r.traces)
      EXPECT_TRUE(mh.log.ContainsAt(300, t)) << t << "\n" << mh.log.Dump();
    EXPECT_EQ(db.header(), nullptr);
    std::vector<uint8_t> out(64);
    EXPECT_EQ(db.Get(99, out.data()), errNOT_INITIALIZED);
    EXPECT_EQ(db.Get(1, out.data()), errNOT_INITIALIZED);
    EXPECT_EQ(db.data()->szFileName, path);
    db.Close();
    EXPECT_EQ(testsupport::ReadFileBytes(path), file);
  }

  testsupport::ScratchDir dir;
  const std::string path = dir.file("db.tavo");
  modtest::ModuleHost mh;
};

TEST_P(LoadRefuses, WithItsResultAndTraceAndLeavesTheFile) {
  for (uint16_t maxLevel : {uint16_t{0xFFFF}, uint16_t{tavo::kTraceProgress}}) {
    SCOPED_TRACE(testing::Message() << "levels up to " << maxLevel);
    dv_host_set_default_trace_levels(mh.host, 1, maxLevel);
    Check();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, LoadRefuses, testing::ValuesIn(Refusals()),
                         [](const auto& info) { return info.param.name; });

// The same file loads when the object's capacity takes it.
TEST(LoadCapacity, FileFitsWithTheDefaultMaxSize) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  const std::string path = dir.file("db.tavo");
  testsupport::WriteFileBytes(path, Golden(0));
  modtest::Db small = mh.Object("", 0, 0x4000);  // exactly four clusters
  EXPECT_EQ(small.Load(path), 0) << mh.log.Dump();
  EXPECT_EQ(image::Snapshot(small), image::GoldenContent());
}

// Headers that break the layout's invariants: refused before anything is
// read into a region, never a crash.
struct Hostile {
  const char* name;
  std::function<void(image::Header&)> edit;
  const char* why;  // the refusal's trace, after "tavo\tLoad: "
};
std::ostream& operator<<(std::ostream& os, const Hostile& h) { return os << h.name; }

class HostileHeader : public testing::TestWithParam<Hostile> {};

TEST_P(HostileHeader, IsRefused) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  const std::string path = dir.file("db.tavo");
  const Bytes file = WithHeader(GetParam().edit);
  testsupport::WriteFileBytes(path, file);
  modtest::Db db = mh.Object(path, FLAG_SAVE_ON_CLOSE);
  EXPECT_EQ(db.Load(path), errFAILURE) << mh.log.Dump();
  EXPECT_TRUE(mh.log.ContainsAt(300, std::string("tavo\tLoad: ") + GetParam().why))
      << mh.log.Dump();
  EXPECT_EQ(db.header(), nullptr);
  db.Close();
  EXPECT_EQ(testsupport::ReadFileBytes(path), file);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HostileHeader,
    testing::Values(
        Hostile{"MaskNotTheTopBits", [](image::Header& h) { h.indexMask = 0x80000000; },
                "file header refused: bad index mask"},
        Hostile{"MaskWithLowBits", [](image::Header& h) { h.indexMask = 0xC0000001; },
                "file header refused: bad index mask"},
        Hostile{"ClustersNotTwoToTheBits", [](image::Header& h) { h.clusters = 8; },
                "file header refused: bad cluster count"},
        Hostile{"HugeClusterCount",
                [](image::Header& h) {
                  h.indexBits = 31;
                  h.indexMask = 0xFFFFFFFE;
                  h.clusters = 0x80000000u;
                },
                "file header refused: database size below its clusters"},
        Hostile{"IndexBits32",
                [](image::Header& h) {
                  h.indexBits = 32;
                  h.indexMask = 0xFFFFFFFF;
                  h.clusters = 0;
                },
                "file header refused: bad cluster count"},
        Hostile{"DatabaseSizeBelowItsClusters", [](image::Header& h) { h.databaseSize = 0x2000; },
                "file header refused: database size below its clusters"},
        Hostile{"HeaderSizeZero", [](image::Header& h) { h.headerSize = 0; },
                "file header refused: bad header size"},
        Hostile{"ClusterSizeZero", [](image::Header& h) { h.clusterSize = 0; },
                "file header refused: bad cluster size"},
        Hostile{"ClusterSizeNotAPowerOfTwo", [](image::Header& h) { h.clusterSize = 4097; },
                "file header refused: bad cluster size"},
        Hostile{"RecordLargerThanCluster",
                [](image::Header& h) {
                  h.recordDataSize = 5000;
                  h.recordSize = 5016;
                  h.recordsPerCluster = 1;
                },
                "file header refused: bad records per cluster"},
        Hostile{"RecordLargerThanClusterConsistent",
                [](image::Header& h) {
                  h.recordDataSize = 5000;
                  h.recordSize = 5016;
                  h.recordsPerCluster = 0;  // the count words of 2 then overflow it
                },
                "Cluster 0 contain 2 records? (RecordsPerCluster=0)"},
        Hostile{"RecordSizeWraps",
                [](image::Header& h) {
                  h.recordDataSize = 0xFFFFFFF8u;
                  h.recordSize = 8;  // 8 + 0xFFFFFFF8 + 8 modulo 2^32
                  h.recordsPerCluster = 511;
                },
                "file header refused: bad record size"},
        Hostile{"RecordSizeSmallerThanItsFields", [](image::Header& h) { h.recordSize = 4; },
                "file header refused: bad record size"},
        Hostile{"RecordsPerClusterTooMany", [](image::Header& h) { h.recordsPerCluster = 4000; },
                "file header refused: bad records per cluster"}),
    [](const auto& info) { return std::string(info.param.name); });

// Random damage anywhere in a plain or a checksummed and scrambled file:
// every load either fails and leaves the object detached, or gives a
// region the record methods can work on.
TEST(DamagedFiles, NeverCrashAndNeverLeaveAHalfRegion) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  const std::string path = dir.file("db.tavo");
  std::mt19937 rng(20240601);
  for (uint32_t flags : {0u, FLAG_CHECKSUM | FLAG_SCRAMBLE}) {
    const Bytes good = Golden(flags);
    for (int round = 0; round < 300; ++round) {
      Bytes b = good;
      const int hits = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < hits; ++i) {
        // Mostly the header, where a byte steers every later access.
        size_t at = (rng() % 3) ? rng() % 80 : rng() % b.size();
        b[at] = static_cast<char>(rng());
      }
      if (rng() % 5 == 0) b.resize(rng() % b.size());
      testsupport::WriteFileBytes(path, b);
      modtest::Db db = mh.Object();
      const tERROR e = db.Load(path);
      if (e >= 0) {
        ASSERT_NE(db.header(), nullptr);
        std::vector<uint8_t> data(db.DataSize() + 1);
        for (uint64_t id : db.Ids()) db.Get(id, data.data());
        EXPECT_GE(db.PutPattern(round), 0) << "round " << round;
        EXPECT_GE(db.Del(round), 0) << "round " << round;
      } else {
        EXPECT_EQ(db.header(), nullptr) << "round " << round;
      }
      mh.log.Clear();
    }
  }
}

}  // namespace
