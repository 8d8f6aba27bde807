// The C++ client: a Database without an object refuses every call, a
// Status carries its reason, and range-for walks the records in ID order.
#include <gtest/gtest.h>

#include <tavo/client.hpp>
#include <tavo/tavo_db.h>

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
    if (s) s = db.InitNew(1, 4, 64 * 1024);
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
        {"InitNew", [&] { return db->InitNew(1, 4, 4096); }},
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

TEST_F(Client, KeyIdIsTheFlatApisKeyHash) {
  EXPECT_EQ(tavo::KeyId("abc"), 0xB04FD23C98500190ull);
  EXPECT_EQ(tavo::KeyId("abc"), tavo_key_id("abc", 3));
}

}  // namespace
