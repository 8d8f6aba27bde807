// Repair of a live region after one stray store: every 32-bit word of the
// header and of the control block, each with a few bad values. Every case
// ends repaired (the check that follows is clean, every record is there
// for the holder and for a new object, and a save writes a file that
// loads whole) or refused with a reason, and never with the damage saved.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "module/fixture.h"
#include "platform/named_objects.h"
#include "tavo/storage/mapping_name.h"
#include "tavo/storage/control.h"
#include "tavo/storage/journal.h"

namespace {

using modtest::Db;

constexpr uint32_t kRecords = 300;  // eight clusters after the growths
constexpr uint32_t kDataSize = 16;

uint64_t IdOf(uint32_t k) { return (k + 1) * 0x9E3779B97F4A7C15ull; }

struct Store {
  bool control;    // a word of the control block, else of the header
  uint32_t word;   // its index in 32-bit words
  uint32_t value;  // what is stored there
};

std::string Describe(const Store& s) {
  char b[80];
  std::snprintf(b, sizeof b, "%s word %u (offset 0x%X) = 0x%X", s.control ? "control" : "header",
                s.word, s.word * 4, s.value);
  return b;
}

// Every record found with its payload.
bool AllThere(Db& db) {
  std::vector<uint8_t> data(kDataSize);
  for (uint32_t k = 0; k < kRecords; ++k)
    if (db.Get(IdOf(k), data.data()) < 0 || data != db.Pattern(IdOf(k))) return false;
  return true;
}

// The shape fields of two headers agree (the bookkeeping ones, dwClients,
// dwFlags and CheckSum, are a save's business).
bool SameShape(const tavo::DatabaseHeader& a, const tavo::DatabaseHeader& b) {
  tavo::DatabaseHeader x = a, y = b;
  x.dwClients = y.dwClients = 0;
  x.dwFlags = y.dwFlags = 0;
  std::memset(x.CheckSum, 0, 16);
  std::memset(y.CheckSum, 0, 16);
  return std::memcmp(&x, &y, sizeof x) == 0;
}

enum class Outcome { kRepaired, kRefused, kHarmless };

// One word of the header or of the control block; its cases store a few
// bad values there.
struct Word {
  bool control;
  uint32_t index;
};

class RepairTable : public modtest::HostTest, public ::testing::WithParamInterface<Word> {
 protected:
  // One case in a fresh region: built, saved, scribbled, repaired.
  Outcome Run(const Store& s, std::string* why) {
    modtest::ScratchName name;
    Db a = host.Object(name.path, 0, 0x40000);
    EXPECT_EQ(a.InitNew(kDataSize, 0x4000), 0);
    for (uint32_t k = 0; k < kRecords; ++k) EXPECT_GE(a.PutPattern(IdOf(k)), 0);
    EXPECT_GE(a.Save(name.path), 0);
    const std::string good = testsupport::ReadFileBytes(name.path);
    const tavo::DatabaseHeader before = *a.header();

    auto* word = reinterpret_cast<uint32_t*>(
        s.control ? static_cast<void*>(a.data()->pControl) : static_cast<void*>(a.header()));
    word += s.word;
    if (*word == s.value) return Outcome::kHarmless;
    *word = s.value;

    // A new object meets the damage: it repairs the region before it
    // joins and finds every record (no crash, no rebuild over the
    // holder's records).
    {
      Db b = host.Object(name.path, 0, 0x40000);
      EXPECT_EQ(b.Load(name.path), 0) << "a newcomer could not repair it: "
                                      << dv_object_last_error(b.obj);
      EXPECT_TRUE(AllThere(b));
      EXPECT_TRUE(b.Sound());
    }

    const tERROR repaired = a.SetU32(PROP_REGION_CHECK, 1);
    if (repaired < 0) {
      *why = dv_object_last_error(a.obj);
      EXPECT_FALSE(why->empty());
      // The damage never reaches the file: the save refuses, or what it
      // wrote loads whole.
      if (a.Save(name.path) >= 0) {
        const std::string copy = name.dir.file("copy.tavo");
        std::filesystem::copy_file(name.path, copy);
        Db c = host.Object(copy);
        EXPECT_EQ(c.Load(copy), 0);
        EXPECT_TRUE(c.header() && SameShape(*c.header(), before));
        EXPECT_TRUE(AllThere(c));
      } else {
        EXPECT_EQ(testsupport::ReadFileBytes(name.path), good);
      }
      return Outcome::kRefused;
    }
    EXPECT_EQ(a.GetU32(PROP_REGION_CHECK), 0u) << dv_object_last_error(a.obj);
    EXPECT_TRUE(a.Sound());
    EXPECT_TRUE(SameShape(*a.header(), before));
    EXPECT_TRUE(AllThere(a));
    {
      Db c = host.Object(name.path, 0, 0x40000);
      EXPECT_EQ(c.Load(name.path), 0) << dv_object_last_error(c.obj);
      EXPECT_TRUE(AllThere(c));
    }
    EXPECT_GE(a.Save(name.path), 0) << dv_object_last_error(a.obj);
    const std::string copy = name.dir.file("copy.tavo");
    std::filesystem::copy_file(name.path, copy);
    Db c = host.Object(copy);
    EXPECT_EQ(c.Load(copy), 0) << dv_object_last_error(c.obj);
    EXPECT_TRUE(c.header() && SameShape(*c.header(), before));
    EXPECT_TRUE(AllThere(c));
    return Outcome::kRepaired;
  }
};

// Zero, all ones, one, a page, and 7 (the growth's journal op).
TEST_P(RepairTable, EveryStoreEndsRepairedOrRefused) {
  for (uint32_t v : {0u, 0xFFFFFFFFu, 1u, 0x1000u, 7u}) {
    const Store s{GetParam().control, GetParam().index, v};
    SCOPED_TRACE(Describe(s));
    std::string why;
    EXPECT_NE(Run(s, &why), Outcome::kRefused) << why;
    if (HasFailure()) break;  // one case's failures are enough to read
  }
}

std::vector<Word> AllWords() {
  std::vector<Word> out;
  for (uint32_t w = 0; w < sizeof(tavo::DatabaseHeader) / 4; ++w) out.push_back({false, w});
  for (uint32_t w = 0; w < sizeof(tavo::RegionControl) / 4; ++w) out.push_back({true, w});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Words, RepairTable, ::testing::ValuesIn(AllWords()),
                         [](const ::testing::TestParamInfo<Word>& i) {
                           char b[32];
                           std::snprintf(b, sizeof b, "%s_0x%02X",
                                         i.param.control ? "control" : "header",
                                         i.param.index * 4);
                           return std::string(b);
                         });

// Damage planted in a live region's shared memory while a holder process
// keeps it: a fresh process that loads the file joins the region, repairs
// it first (the trace says so), and reads every record; the holder, still
// running, then finds the region whole again, with no second region
// built beside it.
TEST(JoinerRepair, AFreshProcessRepairsTheLiveRegionAndTheHolderSeesIt) {
  const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* what;
    bool control;
    uint32_t offset;
    uint32_t value;
  };
  const Case cases[] = {
      {"header signature", false, 0x00, 0x4F564158},
      {"header version", false, 0x04, 0x00020000},
      {"header index mask", false, offsetof(tavo::DatabaseHeader, dwIndexMask), 0x12345678},
      {"header cluster size", false, offsetof(tavo::DatabaseHeader, dwClusterSize), 100},
      {"header record size", false, offsetof(tavo::DatabaseHeader, dwRecordSize), 33},
      {"header database size", false, offsetof(tavo::DatabaseHeader, dwDatabaseSize), 0x7FFFF000},
      {"control magic", true, offsetof(tavo::RegionControl, dwMagic), 0},
      {"control version", true, offsetof(tavo::RegionControl, dwVersion), 7},
      {"control size", true, offsetof(tavo::RegionControl, dwSize), 0x1000},
      {"control state", true, offsetof(tavo::RegionControl, dwState), 0xFFFFFFFF},
      {"control state of a build", true, offsetof(tavo::RegionControl, dwState), 0},
      {"control cluster size", true, offsetof(tavo::RegionControl, dwClusterSize), 512},
      {"control file name digest", true, offsetof(tavo::RegionControl, NameDigest) + 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    modtest::ScratchName name;
    char fold[64], region[64];
    ASSERT_EQ(tavo::MappingNameFor(name.path.c_str(), fold, region), tavo::MappingHash::kOk);
    std::string shm;
    ASSERT_TRUE(tavo::platform::NamedObjectPath(tavo::platform::kRegionKind, region, &shm).ok());
    testsupport::Gate ready, checked, done;
    const int holder = testsupport::Spawn([&] {
      modtest::ModuleHost mh;
      Db a = mh.Object(name.path, 0, 0x40000);
      if (a.InitNew(kDataSize, 0x4000) != 0) return 2;
      for (uint32_t k = 0; k < kRecords; ++k)
        if (a.PutPattern(IdOf(k)) < 0) return 3;
      if (a.Save(name.path) < 0) return 4;
      const tavo::DatabaseHeader before = *a.header();
      ready.Open();
      if (!checked.WaitOpen()) return 5;
      // The region as the newcomer left it: whole, as before the damage.
      if (!AllThere(a)) return 6;
      if (!a.Sound()) return 7;
      if (!SameShape(*a.header(), before)) return 8;
      done.WaitOpen();
      return 0;
    });
    ASSERT_TRUE(ready.WaitOpen());
    {
      const int fd = open(shm.c_str(), O_RDWR);
      ASSERT_GE(fd, 0) << shm;
      struct stat st {};
      ASSERT_EQ(fstat(fd, &st), 0);
      const off_t control = st.st_size - tavo::ControlBytes(page);
      const off_t at = (c.control ? control : 0) + c.offset;
      ASSERT_EQ(pwrite(fd, &c.value, 4, at), 4);
      close(fd);
    }
    const int joiner = testsupport::RunChild([&] {
      modtest::ModuleHost mh;
      Db b = mh.Object(name.path, 0, 0x40000);
      if (b.Load(name.path) != 0) return 10;
      if (!mh.log.Contains("repaired first")) return 11;
      if (!AllThere(b)) return 12;
      if (!b.Sound()) return 13;
      if (b.header()->dwClients != 2) return 14;
      return 0;
    });
    EXPECT_EQ(joiner, 0);
    checked.Open();
    done.Open();
    EXPECT_EQ(testsupport::Wait(holder), 0);
    struct stat st {};
    EXPECT_NE(stat(shm.c_str(), &st), 0) << "the region outlived its holders";
    EXPECT_NE(stat((shm + ".building").c_str(), &st), 0) << "a second region was built";
  }
}

}  // namespace
