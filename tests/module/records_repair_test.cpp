// Repair of a live region after one stray store: every 32-bit word of the
// header and of the control block, each with a few bad values. Every case
// ends repaired (the check that follows is clean, every record is there
// for the holder and for a new object, and a save writes a file that
// loads whole) or refused with a reason, and never with the damage saved.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "module/fixture.h"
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

    // A new object meets the damage: it attaches or is refused, nothing
    // else (no crash, no rebuild over the holder's records).
    {
      Db b = host.Object(name.path, 0, 0x40000);
      (void)b.Load(name.path);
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

}  // namespace
