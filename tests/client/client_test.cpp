// The C++ client: a Database without an object refuses every call, a
// Status carries its reason, and range-for walks the records in ID order.
#include <gtest/gtest.h>

#include <tavo/tavo_db.h>
#include <tavo/client.hpp>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using testsupport::ScratchDir;

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.LoadModule(TAVO_MODULE_PATH).ok()) << host_.lastError();
  }
  // A new database of 4-byte records shared under 'file'.
  tavo::Status Open(tavo::Database& db, const std::string& file, uint32_t flags = 0) {
    tavo::Status s = db.Create(host_);
    if (s) s = db.SetFlags(flags);
    if (s) s = db.SetFileName(file);
    if (s) s = db.InitDone();
    if (s) s = db.InitNew({.dataSize = 4, .initialSize = 64 * 1024, .databaseId = 1});
    return s;
  }
  tavo::Host host_;
  ScratchDir dir_;
};

// Never created, created but holding no database, closed, moved from.
TEST_F(Client, EveryMethodWithoutADatabaseAnswersNotInitialized) {
  tavo::Database never, unattached, closed, movedFrom;
  ASSERT_TRUE(unattached.Create(host_).ok());
  ASSERT_TRUE(unattached.InitDone().ok());
  ASSERT_TRUE(Open(closed, dir_.file("closed.tavo")).ok());
  ASSERT_TRUE(closed.Close().ok());
  ASSERT_TRUE(Open(movedFrom, dir_.file("moved.tavo")).ok());
  tavo::Database taker = std::move(movedFrom);

  uint8_t data[4] = {};
  uint64_t id = 0;
  tavo::DbInfo info;
  uint64_t count = 0;
  for (tavo::Database* db : {&never, &unattached, &closed, &movedFrom}) {
    const bool hasObject = db == &unattached;
    const std::pair<const char*, std::function<tavo::Status()>> calls[] = {
        {"Get", [&] { return db->Get(1, data); }},
        {"Get no data", [&] { return db->Get(1, {}); }},
        {"Put", [&] { return db->Put(1, data); }},
        {"Delete", [&] { return db->Delete(1); }},
        {"Enum", [&] { return db->Enum(0, &id, data); }},
        {"Next", [&] { return db->Next(0, &id); }},
        {"Info", [&] { return db->Info(&info); }},
        {"Count", [&] { return db->Count(&count); }},
        {"Clear", [&] { return db->Clear(); }},
        {"Save", [&] { return db->Save(dir_.file("x.tavo")); }},
        {"Load", [&] { return db->Load(dir_.file("x.tavo")); }},
        {"InitNew", [&] { return db->InitNew({.dataSize = 4, .initialSize = 4096}); }},
        {"InitDone", [&] { return db->InitDone(); }},
        {"SetFlags", [&] { return db->SetFlags(1); }},
        {"SetMaxSize", [&] { return db->SetMaxSize(1 << 20); }},
        {"SetMaxAgeDays", [&] { return db->SetMaxAgeDays(3); }},
        {"SetFileName", [&] { return db->SetFileName(dir_.file("y.tavo")); }},
    };
    for (const auto& [name, call] : calls) {
      // An object without a database still takes properties, InitDone
      // (once more is the host's call), Load and InitNew.
      const std::string what = name;
      if (hasObject &&
          (what.rfind("Set", 0) == 0 || what == "InitDone" || what == "Load" || what == "InitNew"))
        continue;
      tavo::Status s = call();
      EXPECT_EQ(s.code(), errNOT_INITIALIZED) << name << " " << s.name();
      // The client's words, or the module's where it has its own.
      const std::string& m = s.message();
      EXPECT_TRUE(m.find("the database is not open (errNOT_INITIALIZED)") != std::string::npos ||
                  (hasObject &&
                   m.find("no database is attached (errNOT_INITIALIZED)") != std::string::npos))
          << name << ": " << m;
    }
    if (!hasObject) {
      EXPECT_EQ(db->Flags(), 0u);
    }
    EXPECT_TRUE(db->FileName().empty());
    EXPECT_FALSE(db->DataSize().has_value());
    int steps = 0;
    for (const tavo::Record& r : *db) steps += 1 + static_cast<int>(r.data.size());
    EXPECT_EQ(steps, 0);
    EXPECT_EQ(db->IterationStatus().code(), errNOT_INITIALIZED);
    EXPECT_TRUE(db->Close().ok());
  }
  EXPECT_TRUE(taker.Put(1, data).ok());
}

TEST_F(Client, StatusCarriesTheReason) {
  tavo::Database db;
  ASSERT_TRUE(Open(db, dir_.file("r.tavo")).ok());
  uint8_t small[3] = {}, right[4] = {1, 2, 3, 4}, big[5] = {};
  uint64_t id = 0;
  ASSERT_TRUE(db.Put(9, right).ok());
  // Every call that takes a buffer refuses a wrong size before the module sees it.
  const std::pair<std::function<tavo::Status()>, std::string> wrong[] = {
      {[&] { return db.Put(5, small); },
       "put: a buffer of 3 bytes for records of 4 data bytes (errDV_BAD_PARAMETER)"},
      {[&] { return db.Put(5, big); }, "put: a buffer of 5 bytes for records of 4 data bytes"},
      {[&] { return db.Get(9, small); }, "get: a buffer of 3 bytes"},
      {[&] { return db.Enum(0, &id, big); }, "enumerate: a buffer of 5 bytes"},
      {[&] { return db.Next(0, &id, small); }, "enumerate: a buffer of 3 bytes"},
  };
  for (const auto& [call, text] : wrong) {
    tavo::Status w = call();
    EXPECT_EQ(w.code(), errDV_BAD_PARAMETER) << text;
    EXPECT_EQ(w.message().rfind(text, 0), 0u) << w.message();
  }
  EXPECT_TRUE(db.Get(5, {}).notFound());  // nothing was stored
  tavo::Status s;
  s = db.Get(5, right);
  EXPECT_TRUE(s.notFound());
  EXPECT_EQ(s.message(), "get 0x0000000000000005: no such record (errNOT_FOUND)");
  ASSERT_TRUE(db.Put(5, right).ok());
  s = db.Put(5, right);
  EXPECT_TRUE(s.ok() && s.updated());
  EXPECT_TRUE(s.message().empty());

  tavo::Database other;
  ASSERT_TRUE(other.Create(host_).ok());
  ASSERT_TRUE(other.InitDone().ok());
  s = other.Load(dir_.file("missing.tavo"));
  EXPECT_EQ(s.code(), errFAILURE);
  EXPECT_NE(s.message().find(dir_.file("missing.tavo")), std::string::npos) << s.message();
  testsupport::WriteFileBytes(dir_.file("junk.tavo"), std::string(100, 'j'));
  s = other.Load(dir_.file("junk.tavo"));
  EXPECT_EQ(s.code(), errBAD_SIGNATURE);
  EXPECT_NE(s.message().find("junk.tavo"), std::string::npos) << s.message();
  s = other.Load(dir_.file("no/such/dir/x.tavo"));
  EXPECT_EQ(s.code(), errFAILURE);
  EXPECT_NE(s.message().find("No such file or directory"), std::string::npos) << s.message();
}

TEST_F(Client, ADamagedFileIsRefusedWithTheModulesReason) {
  const std::string file = dir_.file("d.tavo");
  {
    tavo::Database db;
    ASSERT_TRUE(Open(db, file, FLAG_CHECKSUM).ok());
    const uint8_t data[4] = {'W', 'X', 'Y', 'Z'};
    ASSERT_TRUE(db.Put(1, data).ok());
    ASSERT_TRUE(db.Save(file).ok());
  }
  std::string bytes = testsupport::ReadFileBytes(file);
  const size_t at = bytes.find("WXYZ");
  ASSERT_NE(at, std::string::npos);
  bytes[at] ^= 1;  // the digest no longer matches
  testsupport::WriteFileBytes(file, bytes);
  tavo::Database db;
  ASSERT_TRUE(db.Create(host_).ok());
  ASSERT_TRUE(db.InitDone().ok());
  tavo::Status s = db.Load(file);
  EXPECT_EQ(s.code(), errFAILURE);
  EXPECT_EQ(s.message().rfind("cannot load " + file + ": ", 0), 0u) << s.message();
  EXPECT_NE(s.message().find("(errFAILURE)"), std::string::npos) << s.message();
}

TEST_F(Client, RangeForWalksInIdOrderAndEnumIsKept) {
  tavo::Database db;
  ASSERT_TRUE(Open(db, dir_.file("it.tavo")).ok());
  const std::vector<uint64_t> ids{UINT64_MAX, 3, 1ull << 63, 0, 0x8000000000000001ull, 99};
  for (uint64_t id : ids) {
    const uint8_t d[4] = {static_cast<uint8_t>(id), 0, 0, 7};
    ASSERT_TRUE(db.Put(id, d).ok());
  }
  std::vector<uint64_t> walked;
  for (const tavo::Record& r : db) {
    ASSERT_EQ(r.data.size(), 4u);
    EXPECT_EQ(r.data[0], static_cast<uint8_t>(r.id));
    walked.push_back(r.id);
  }
  EXPECT_TRUE(db.IterationStatus().ok());
  const std::vector<uint64_t> sorted{0, 3, 99, 1ull << 63, 0x8000000000000001ull, UINT64_MAX};
  EXPECT_EQ(walked, sorted);
  uint64_t id = 0, count = 0;
  for (uint32_t i = 0; i < sorted.size(); ++i) {
    ASSERT_TRUE(db.Enum(i, &id).ok());
    EXPECT_EQ(id, sorted[i]);
  }
  EXPECT_TRUE(db.Enum(6, &id).notFound());
  ASSERT_TRUE(db.Count(&count).ok());
  EXPECT_EQ(count, 6u);
  ASSERT_TRUE(db.Next(100, &id).ok());
  EXPECT_EQ(id, 1ull << 63);
}

// A database of 8-byte records that may not grow past 64 KiB.
tavo::Status OpenSmall(tavo::Host& host, tavo::Database& db, const std::string& file) {
  tavo::Status s = db.Create(host);
  if (s) s = db.SetMaxSize(64 << 10);
  if (s) s = db.SetFileName(file);
  if (s) s = db.InitDone();
  if (s) s = db.InitNew({.dataSize = 8, .initialSize = 4096});
  return s;
}

// The host's clock, moved by the test: days not in ID order make the
// eviction rule choose among several days.
int64_t g_clockNs = 0;
tERROR TestClock(void*, int64_t* out) {
  *out = g_clockNs;
  return 0;
}

TEST_F(Client, APutThatEvictsSaysHowManyRecordsItLost) {
  constexpr int64_t kDay = 86400LL * 1000000000LL;
  for (const bool mixedDays : {false, true}) {
    SCOPED_TRACE(mixedDays ? "records of many days" : "records of one day");
    if (mixedDays) dv_host_set_clock(host_.get(), TestClock, nullptr);
    tavo::Database db;
    ASSERT_TRUE(OpenSmall(host_, db, dir_.file(mixedDays ? "mixed.tavo" : "full.tavo")));
    constexpr uint64_t kPuts = 10000;
    uint64_t lost = 0, evictingPuts = 0;
    for (uint64_t i = 0; i < kPuts; ++i) {
      g_clockNs = (20000 + static_cast<int64_t>(i * 7919 % 13)) * kDay;
      const uint64_t v = i;
      tavo::Status s = db.Put(tavo::KeyId(std::to_string(i)),
                              std::span(reinterpret_cast<const uint8_t*>(&v), 8));
      ASSERT_TRUE(s.ok()) << s.message();
      if (s.evicted()) {
        EXPECT_EQ(s.code(), tavo::kWarnRecordsEvicted);
        EXPECT_STREQ(s.name(), "warnRECORDS_EVICTED");
        EXPECT_LE(s.evicted(), 10u);
        EXPECT_FALSE(s.updated());
        ++evictingPuts;
      } else {
        EXPECT_EQ(s.code(), 0) << s.name();
      }
      lost += s.evicted();
    }
    dv_host_set_clock(host_.get(), nullptr, nullptr);
    uint64_t count = 0;
    ASSERT_TRUE(db.Count(&count));
    EXPECT_GT(evictingPuts, 0u);
    // Every ID was new: what is not there was evicted, and each loss was told.
    EXPECT_EQ(count + lost, kPuts);
    EXPECT_EQ(db.Evictions(), lost);
    // An overwrite never evicts.
    const uint8_t data[8] = {};
    tavo::Status s = db.Put(tavo::KeyId(std::to_string(kPuts - 1)), data);
    EXPECT_TRUE(s.updated() && s.evicted() == 0u) << s.name();
    // The count follows the handle.
    tavo::Database taker = std::move(db);
    EXPECT_EQ(taker.Evictions(), lost);
    EXPECT_EQ(db.Evictions(), 0u);
  }
}

// One cluster that cannot split, filled with records of one day, then one
// ID more: the eviction takes the 10 lowest IDs. What the put reports is
// what was lost, whatever the receiver of the cluster-full message does
// meanwhile through another handle: nothing, make room, empty ten places
// and fill them again (the module's next round evicts with no message of
// its own), or put into the full cluster itself (that nested put evicts,
// with no message, and leaves the outer put room).
TEST_F(Client, APutReportsTheRecordsItLostWhateverTheReceiverDoes) {
  enum Receiver { kLooks, kDeletesOne, kRefills, kPutsInto };
  const struct {
    const char* what;
    Receiver receiver;
    uint32_t lost;        // by the outer put
    uint32_t nestedLost;  // by the receiver's own put
    int64_t change;       // records after, less those stored before
  } cases[] = {
      {"the receiver only looks", kLooks, 10, 0, 1 - 10},
      {"the receiver deletes one", kDeletesOne, 0, 0, 0},
      {"the receiver deletes ten and refills them", kRefills, 10, 0, 1 - 10},
      {"the receiver puts into the full cluster", kPutsInto, 0, 10, 2 - 10},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavo::Database db;
    ASSERT_TRUE(db.Create(host_));
    ASSERT_TRUE(db.SetMaxSize(4096));
    ASSERT_TRUE(db.SetFileName(dir_.file("full" + std::to_string(++n) + ".tavo")));
    ASSERT_TRUE(db.InitDone());
    ASSERT_TRUE(db.InitNew({.dataSize = 8, .initialSize = 4096}));
    tavo::Database other;  // another handle of the same database
    ASSERT_TRUE(other.Create(host_));
    ASSERT_TRUE(other.InitDone());
    ASSERT_TRUE(other.Load(db.FileName()));
    const uint8_t data[8] = {};
    size_t announced = 0;
    tavo::Status nested;
    tavo::Subscription sub = host_.OnClusterFull([&](hOBJECT, std::span<const uint8_t> records) {
      if (announced) return;  // the first message only
      announced = records.size();
      uint64_t first = 0;  // the lowest ID of the cluster
      std::memcpy(&first, records.data(), sizeof first);
      if (c.receiver == kDeletesOne) {
        EXPECT_TRUE(other.Delete(first));
      } else if (c.receiver == kRefills) {
        for (uint64_t k = 1; k <= 10; ++k) EXPECT_TRUE(other.Delete(k << 32));
        for (uint64_t k = 11; k <= 20; ++k) EXPECT_TRUE(other.Put(k << 32 | 1, data).ok());
      } else if (c.receiver == kPutsInto) {
        nested = other.Put(UINT64_MAX, data);
      }
    });
    uint64_t id = 0, stored = 0;
    tavo::Status s;
    for (;;) {
      s = db.Put(++id << 32, data);
      ASSERT_TRUE(s.ok()) << s.message();
      if (announced) break;
      ++stored;
    }
    ASSERT_GT(stored, 20u);
    EXPECT_EQ(announced, stored * (8 + 8 + TAVO_RECORD_TRAILER));
    EXPECT_EQ(s.evicted(), c.lost);
    EXPECT_EQ(s.code(), c.lost ? tavo::kWarnRecordsEvicted : 0) << s.name();
    EXPECT_EQ(db.Evictions(), c.lost);
    EXPECT_EQ(nested.evicted(), c.nestedLost);
    EXPECT_EQ(other.Evictions(), c.nestedLost);
    uint64_t after = 0;
    ASSERT_TRUE(db.Count(&after));
    EXPECT_EQ(static_cast<int64_t>(after) - static_cast<int64_t>(stored), c.change);
  }
}

// Sizes that the module's 32-bit fields cannot hold are refused, not
// wrapped: 4 GiB + 8 KiB would otherwise become 8 KiB, 8 GiB the default.
TEST_F(Client, SizesBeyond32BitsAreRefused) {
  tavo::Database db;
  ASSERT_TRUE(db.Create(host_));
  ASSERT_TRUE(db.SetMaxSize(2 << 20));
  ASSERT_TRUE(db.InitDone());
  const std::pair<const char*, std::function<tavo::Status()>> calls[] = {
      {"set max size", [&] { return db.SetMaxSize((4ull << 30) + 8192); }},
      {"set max size", [&] { return db.SetMaxSize(8ull << 30); }},
      {"set max size", [&] { return db.SetMaxSize(-1); }},
      {"set max age", [&] { return db.SetMaxAgeDays(1ull << 32); }},
      {"set flags", [&] { return db.SetFlags(1ull << 32 | FLAG_CHECKSUM); }},
      {"create database: dataSize", [&] { return db.InitNew({.dataSize = (1ull << 32) + 8}); }},
      {"create database: initialSize",
       [&] { return db.InitNew({.dataSize = 8, .initialSize = 8ull << 30}); }},
      {"create database: databaseId",
       [&] { return db.InitNew({.dataSize = 8, .databaseId = 1ull << 32}); }},
  };
  for (const auto& [what, call] : calls) {
    tavo::Status s = call();
    EXPECT_EQ(s.code(), errDV_BAD_PARAMETER) << what << ": " << s.name();
    EXPECT_EQ(s.message().rfind(what, 0), 0u) << s.message();
    EXPECT_NE(s.message().find("does not fit the module's 32-bit field"), std::string::npos)
        << s.message();
  }
  EXPECT_EQ(db.MaxSize(), 2u << 20);
  EXPECT_EQ(db.Flags(), 0u);
  EXPECT_FALSE(db.DataSize().has_value());  // nothing was created
  EXPECT_TRUE(db.SetMaxSize(UINT32_MAX));
  EXPECT_EQ(db.MaxSize(), UINT32_MAX);
}

// A limit given to an object is kept with the file its saves write; an
// object given none takes the file's when it loads.
TEST_F(Client, TheSizeLimitStaysWithTheFile) {
  const std::string file = dir_.file("kept.tavo"), copy = dir_.file("copy.tavo");
  {
    tavo::Database db;
    ASSERT_TRUE(OpenSmall(host_, db, file));  // 64 KiB
    ASSERT_TRUE(db.Save(file));
    ASSERT_TRUE(db.SetMaxSize(3 << 20));  // a resize, for what it saves from now on
    ASSERT_TRUE(db.Save(copy));
  }
  for (const auto& [name, bytes] : {std::pair{file, 64u << 10}, std::pair{copy, 3u << 20}}) {
    const tavo::StoredMaxSize kept = tavo::ReadStoredMaxSize(name.c_str());
    EXPECT_TRUE(kept.stored() && kept.bytes == bytes) << name << ": " << kept.Describe();
    tavo::Database db;
    ASSERT_TRUE(db.Create(host_));
    ASSERT_TRUE(db.InitDone());
    ASSERT_TRUE(db.Load(name));
    EXPECT_EQ(db.MaxSize(), bytes) << name;
    ASSERT_TRUE(db.Save(name));  // a save with the kept limit keeps it
    EXPECT_EQ(tavo::ReadStoredMaxSize(name.c_str()).bytes, bytes);
  }
  // A limit set for the object wins over the kept one.
  tavo::Database db;
  ASSERT_TRUE(db.Create(host_));
  ASSERT_TRUE(db.SetMaxSize(2 << 20));
  ASSERT_TRUE(db.InitDone());
  ASSERT_TRUE(db.Load(file));
  EXPECT_EQ(db.MaxSize(), 2u << 20);
}

TEST_F(Client, KeyIdIsTheFlatApisKeyHash) {
  EXPECT_EQ(tavo::KeyId("abc"), 0xB04FD23C98500190ull);
  EXPECT_EQ(tavo::KeyId("abc"), tavo_key_id("abc", 3));
}

}  // namespace
