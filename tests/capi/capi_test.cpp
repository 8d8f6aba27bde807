// The flat C API against the real module: the open rule, records, walks in
// ID order, refusals with their codes and messages (closed handle, wrong
// buffer, missing and damaged files, another shape).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tavo/stored_limits.hpp"
#include "tavo/tavo_db.h"

namespace {

using testsupport::ScratchDir;

constexpr uint32_t kSize = 8;

tavo_db_options Shape(uint32_t flags = TAVO_DB_CREATE, uint32_t dataSize = kSize) {
  tavo_db_options o{};
  o.struct_size = sizeof o;
  o.data_size = dataSize;
  o.flags = flags;
  return o;
}

std::string Data(uint64_t id) {
  std::string d(kSize, '\0');
  std::memcpy(d.data(), &id, kSize);
  d[0] = 'r';
  return d;
}

// Opens or fails the test; freed at the end of the scope.
struct Handle {
  tavo_db* db = nullptr;
  Handle(const std::string& path, const tavo_db_options& o) {
    tavo_status s = tavo_db_open(path.c_str(), &o, &db);
    EXPECT_EQ(s, TAVO_DB_OK) << tavo_db_last_error(nullptr);
  }
  ~Handle() { tavo_db_free(db); }
  operator tavo_db*() const { return db; }
};

std::vector<uint64_t> Walk(tavo_db* db) {
  std::vector<uint64_t> ids;
  uint64_t from = 0, id = 0;
  char data[kSize];
  while (tavo_db_next(db, from, &id, data, sizeof data) == TAVO_DB_OK) {
    EXPECT_EQ(std::string(data, kSize), Data(id));
    ids.push_back(id);
    if (id == UINT64_MAX) break;
    from = id + 1;
  }
  return ids;
}

TEST(CApi, CreatePutGetDeleteSaveAndLoadBack) {
  ScratchDir dir;
  const std::string file = dir.file("db.tavo");
  const std::vector<uint64_t> ids{UINT64_MAX, 0, 42, 1ull << 63, 7, 0x1F2E3D4C5B6A7988ull};
  {
    Handle db(file, Shape(TAVO_DB_CREATE | TAVO_DB_CHECKSUM));
    for (uint64_t id : ids) EXPECT_EQ(tavo_db_put(db, id, Data(id).data(), kSize), TAVO_DB_OK);
    EXPECT_EQ(tavo_db_put(db, 42, Data(42).data(), kSize), TAVO_DB_UPDATED);
    EXPECT_EQ(tavo_db_delete(db, 7), TAVO_DB_OK);
    EXPECT_EQ(tavo_db_delete(db, 7), TAVO_DB_ERR_NOT_FOUND);
    EXPECT_EQ(tavo_db_contains(db, 42), 1);
    EXPECT_EQ(tavo_db_contains(db, 7), 0);
    tavo_db_info info{};
    ASSERT_EQ(tavo_db_info_get(db, &info), TAVO_DB_OK);
    EXPECT_EQ(info.data_size, kSize);
    EXPECT_EQ(info.id_size, 8u);
    EXPECT_EQ(info.records, 5u);
    EXPECT_EQ(info.flags, TAVO_DB_CHECKSUM);
    EXPECT_EQ(tavo_db_save(db, nullptr), TAVO_DB_OK) << tavo_db_last_error(db);
  }
  // No live database is left: this open reads the file (its digest too).
  Handle db(file, Shape(0, 0));
  EXPECT_EQ(Walk(db),
            (std::vector<uint64_t>{0, 42, 0x1F2E3D4C5B6A7988ull, 1ull << 63, UINT64_MAX}));
  char back[kSize];
  EXPECT_EQ(tavo_db_get(db, 1ull << 63, back, sizeof back), TAVO_DB_OK);
  EXPECT_EQ(std::string(back, kSize), Data(1ull << 63));
  EXPECT_EQ(tavo_db_get(db, 7, back, sizeof back), TAVO_DB_ERR_NOT_FOUND);
  EXPECT_NE(std::string(tavo_db_last_error(db)).find("0x0000000000000007"), std::string::npos)
      << tavo_db_last_error(db);
  EXPECT_EQ(tavo_db_clear(db), TAVO_DB_OK);
  EXPECT_TRUE(Walk(db).empty());
}

TEST(CApi, TwoHandlesShareOneLiveDatabaseWithoutAFile) {
  ScratchDir dir;
  const std::string file = dir.file("live.tavo");
  Handle a(file, Shape());
  // The second handle names the file through another path: the same database.
  Handle b(dir.path() + "/./live.tavo", Shape(0, 0));
  ASSERT_EQ(tavo_db_put(a, 5, Data(5).data(), kSize), TAVO_DB_OK);
  EXPECT_EQ(tavo_db_contains(b, 5), 1);
  EXPECT_EQ(tavo_db_delete(b, 5), TAVO_DB_OK);
  EXPECT_EQ(tavo_db_contains(a, 5), 0);
  // Joining with another record size is refused.
  tavo_db* c = nullptr;
  tavo_db_options other = Shape(TAVO_DB_CREATE, 16);
  EXPECT_EQ(tavo_db_open(file.c_str(), &other, &c), TAVO_DB_ERR_EXISTS);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(std::string(tavo_db_last_error(nullptr)).find("errOBJECT_ALREADY_EXISTS"),
            std::string::npos)
      << tavo_db_last_error(nullptr);
}

TEST(CApi, WalkSeesEachRecordOnceWhileOthersChangeIt) {
  ScratchDir dir;
  Handle db(dir.file("walk.tavo"), Shape());
  Handle other(dir.file("walk.tavo"), Shape());
  for (uint64_t id = 10; id <= 100; id += 10)
    ASSERT_EQ(tavo_db_put(db, id, Data(id).data(), kSize), TAVO_DB_OK);
  std::vector<uint64_t> seen;
  uint64_t from = 0, id = 0;
  while (tavo_db_next(db, from, &id, nullptr, 0) == TAVO_DB_OK) {
    seen.push_back(id);
    // Below the cursor: shifts every ordinal; at it: removes what was seen.
    if (id == 30) {
      ASSERT_EQ(tavo_db_put(other, 5, Data(5).data(), kSize), TAVO_DB_OK);
    }
    if (id == 50) {
      ASSERT_EQ(tavo_db_delete(other, 20), TAVO_DB_OK);
    }
    if (id == 60) {
      ASSERT_EQ(tavo_db_delete(other, 60), TAVO_DB_OK);
    }
    if (id == 70) {
      ASSERT_EQ(tavo_db_put(other, 75, Data(75).data(), kSize), TAVO_DB_OK);
    }
    from = id + 1;
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{10, 20, 30, 40, 50, 60, 70, 75, 80, 90, 100}));
  // A start in the middle finds its place.
  ASSERT_EQ(tavo_db_next(db, 41, &id, nullptr, 0), TAVO_DB_OK);
  EXPECT_EQ(id, 50u);
  EXPECT_EQ(tavo_db_next(db, 101, &id, nullptr, 0), TAVO_DB_ERR_NOT_FOUND);
}

// One handle per thread, all on one file: the module's lock serialises them.
TEST(CApi, ThreadsWithTheirOwnHandlesShareOneDatabase) {
  ScratchDir dir;
  const std::string file = dir.file("threads.tavo");
  Handle first(file, Shape());
  std::vector<std::thread> threads;
  std::vector<tavo_status> worst(4, TAVO_DB_OK);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      tavo_db_options o = Shape(0, kSize);
      tavo_db* db = nullptr;
      worst[t] = tavo_db_open(file.c_str(), &o, &db);
      for (uint64_t k = 0; k < 200 && worst[t] >= 0; ++k) {
        // Spread over the clusters (an odd multiplier maps distinct to distinct).
        const uint64_t id = (k * 4 + static_cast<uint64_t>(t)) * 0x9E3779B97F4A7C15ull;
        tavo_status s = tavo_db_put(db, id, Data(id).data(), kSize);
        if (s < 0) worst[t] = s;
      }
      tavo_db_free(db);
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(worst[t], TAVO_DB_OK) << "thread " << t;
  tavo_db_info info{};
  ASSERT_EQ(tavo_db_info_get(first, &info), TAVO_DB_OK);
  EXPECT_EQ(info.records, 800u);
  EXPECT_EQ(Walk(first).size(), 800u);
}

// A database opened with shared reads keeps them for every handle that
// joins it, asking or not; threads reading through their own handles while
// one overwrites always get whole records.
TEST(CApi, SharedReadsAreTheDatabasesForEveryHandle) {
  ScratchDir dir;
  for (const uint32_t asked : {0u, TAVO_DB_SHARED_READS}) {
    SCOPED_TRACE(asked);
    const std::string file = dir.file("shared" + std::to_string(asked) + ".tavo");
    Handle first(file, Shape(TAVO_DB_CREATE | asked));
    for (uint64_t id = 1; id <= 64; ++id)
      ASSERT_GE(tavo_db_put(first, id, Data(id).data(), kSize), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::vector<int> bad(3, 0);
    for (int t = 0; t < 3; ++t)
      readers.emplace_back([&, t] {
        // Asks for the opposite: the database's setting holds.
        tavo_db_options o = Shape(asked ^ TAVO_DB_SHARED_READS, 0);
        tavo_db* db = nullptr;
        if (tavo_db_open(file.c_str(), &o, &db) != TAVO_DB_OK) {
          bad[t] = 1000;
          return;
        }
        tavo_db_info info{};
        if (tavo_db_info_get(db, &info) != TAVO_DB_OK || (info.flags & TAVO_DB_SHARED_READS) != asked)
          bad[t] += 100;
        char got[kSize];
        for (uint64_t n = 0; !stop || n < 1000; ++n) {
          const uint64_t id = 1 + n % 64;
          if (tavo_db_get(db, id, got, sizeof got) != TAVO_DB_OK) {
            ++bad[t];
            continue;
          }
          // The writer stores Data(id) with its first byte 'r' or 'w'.
          std::string want = Data(id);
          want[0] = got[0];
          if ((got[0] != 'r' && got[0] != 'w') || std::string(got, kSize) != want) ++bad[t];
        }
        tavo_db_free(db);
      });
    for (int round = 0; round < 2000; ++round) {
      const uint64_t id = 1 + static_cast<uint64_t>(round) % 64;
      std::string d = Data(id);
      d[0] = round % 2 ? 'w' : 'r';
      ASSERT_GE(tavo_db_put(first, id, d.data(), kSize), 0);
    }
    stop = true;
    for (std::thread& th : readers) th.join();
    for (int t = 0; t < 3; ++t) EXPECT_EQ(bad[t], 0) << "reader " << t;
  }
}

// Every call on a closed handle: refused with errNOT_INITIALIZED and a message.
TEST(CApi, EveryCallOnAClosedHandleIsRefused) {
  ScratchDir dir;
  tavo_db_options o = Shape();
  tavo_db* db = nullptr;
  ASSERT_EQ(tavo_db_open(dir.file("c.tavo").c_str(), &o, &db), TAVO_DB_OK);
  ASSERT_EQ(tavo_db_close(db), TAVO_DB_OK);
  EXPECT_EQ(tavo_db_close(db), TAVO_DB_OK);  // closing twice is harmless
  char data[kSize] = {};
  uint64_t id = 0;
  tavo_db_info info{};
  const std::pair<const char*, std::function<tavo_status()>> calls[] = {
      {"get", [&] { return tavo_db_get(db, 1, data, kSize); }},
      {"put", [&] { return tavo_db_put(db, 1, data, kSize); }},
      {"delete", [&] { return tavo_db_delete(db, 1); }},
      {"contains", [&] { return tavo_db_contains(db, 1); }},
      {"next", [&] { return tavo_db_next(db, 0, &id, data, kSize); }},
      {"info", [&] { return tavo_db_info_get(db, &info); }},
      {"save", [&] { return tavo_db_save(db, nullptr); }},
      {"save to", [&] { return tavo_db_save(db, dir.file("x.tavo").c_str()); }},
      {"clear", [&] { return tavo_db_clear(db); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), TAVO_DB_ERR_NOT_INITIALIZED) << name;
    EXPECT_NE(std::string(tavo_db_last_error(db)).find("not open"), std::string::npos)
        << name << ": " << tavo_db_last_error(db);
  }
  tavo_db_free(db);
  // And a null handle, for every call that takes one.
  EXPECT_EQ(tavo_db_get(nullptr, 1, data, kSize), TAVO_DB_ERR_NOT_INITIALIZED);
  EXPECT_EQ(tavo_db_put(nullptr, 1, data, kSize), TAVO_DB_ERR_NOT_INITIALIZED);
  EXPECT_EQ(tavo_db_next(nullptr, 0, &id, nullptr, 0), TAVO_DB_ERR_NOT_INITIALIZED);
  EXPECT_STREQ(tavo_db_last_error(nullptr), "no database handle (errNOT_INITIALIZED)");
  EXPECT_EQ(tavo_db_close(nullptr), TAVO_DB_OK);
  tavo_db_free(nullptr);
}

TEST(CApi, WrongSizeBuffersAreRefusedBeforeTheModuleSeesThem) {
  ScratchDir dir;
  Handle db(dir.file("w.tavo"), Shape());
  char big[kSize + 1] = {};
  uint64_t id = 0;
  ASSERT_EQ(tavo_db_put(db, 1, big, kSize), TAVO_DB_OK);
  struct Case {
    const char* name;
    std::function<tavo_status()> call;
    const char* text;
  } cases[] = {
      {"put short", [&] { return tavo_db_put(db, 2, big, 3); },
       "a buffer of 3 bytes for records of 8"},
      {"put long", [&] { return tavo_db_put(db, 2, big, kSize + 1); }, "a buffer of 9 bytes"},
      {"get short", [&] { return tavo_db_get(db, 1, big, 3); }, "a buffer of 3 bytes"},
      {"next long", [&] { return tavo_db_next(db, 0, &id, big, kSize + 1); },
       "a buffer of 9 bytes"},
      {"put no data", [&] { return tavo_db_put(db, 2, nullptr, kSize); }, "no buffer for 8 bytes"},
      {"get zero size", [&] { return tavo_db_get(db, 1, big, 0); }, "a buffer of 0 bytes"},
      // A size that would be the data size modulo 2^32 is not taken for it.
      {"put 4 GiB + 8", [&] { return tavo_db_put(db, 2, big, (size_t{1} << 32) + kSize); },
       "a buffer of 4294967304 bytes"},
      {"get 4 GiB + 8", [&] { return tavo_db_get(db, 1, big, (size_t{1} << 32) + kSize); },
       "a buffer of 4294967304 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), TAVO_DB_ERR_BAD_PARAMETER) << c.name;
    EXPECT_NE(std::string(tavo_db_last_error(db)).find(c.text), std::string::npos)
        << c.name << ": " << tavo_db_last_error(db);
  }
  EXPECT_EQ(tavo_db_contains(db, 2), 0);  // nothing was stored
}

// Opens that fail: no handle, the code, and the reason in the thread's last error.
TEST(CApi, FailedOpensSayWhy) {
  ScratchDir dir;
  const std::string missing = dir.file("missing.tavo");
  const std::string junk = dir.file("junk.tavo");
  testsupport::WriteFileBytes(junk, std::string(200, 'x'));
  const std::string version = dir.file("version.tavo");
  const std::string damaged = dir.file("damaged.tavo");
  {
    Handle db(damaged, Shape(TAVO_DB_CREATE | TAVO_DB_CHECKSUM));
    ASSERT_EQ(tavo_db_put(db, 9, "ABCDEFGH", kSize), TAVO_DB_OK);
    ASSERT_EQ(tavo_db_save(db, nullptr), TAVO_DB_OK);
    ASSERT_EQ(tavo_db_save(db, version.c_str()), TAVO_DB_OK);
  }
  std::string bytes = testsupport::ReadFileBytes(damaged);
  const size_t at = bytes.find("ABCDEFGH");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] ^= 1;  // one data byte: the digest no longer matches
  testsupport::WriteFileBytes(damaged, bytes);
  bytes = testsupport::ReadFileBytes(version);
  bytes[6] = 2;  // version 0x00020000
  testsupport::WriteFileBytes(version, bytes);

  tavo_db_options plain = Shape(0, 0), otherModule = Shape(0, 0), badSize = Shape(0, 0),
                  badFlags = Shape(0x8000, 0), noSize = Shape(TAVO_DB_CREATE, 0);
  otherModule.module_path = "/nonexistent/libtavo.so";
  badSize.struct_size = sizeof(tavo_db_options) + 4;
  struct Case {
    const char* name;
    std::string path;
    const tavo_db_options* options;
    tavo_status code;
    std::vector<std::string> words;
  } cases[] = {
      {"missing", missing, &plain, TAVO_DB_ERR_FAILURE, {missing, "No such file or directory"}},
      {"missing dir",
       dir.file("no/such.tavo"),
       &plain,
       TAVO_DB_ERR_FAILURE,
       {"No such file or directory"}},
      {"not a database", junk, &plain, TAVO_DB_ERR_BAD_SIGNATURE, {junk, "errBAD_SIGNATURE"}},
      {"newer version", version, &plain, TAVO_DB_ERR_VERSION, {version, "errVERSION_UNSUPPORTED"}},
      {"digest mismatch", damaged, &plain, TAVO_DB_ERR_FAILURE, {damaged}},
      {"no module", missing, &otherModule, TAVO_DB_ERR_MODULE, {"/nonexistent/libtavo.so"}},
      {"struct size", missing, &badSize, TAVO_DB_ERR_BAD_PARAMETER, {"struct_size"}},
      {"unknown flag", missing, &badFlags, TAVO_DB_ERR_BAD_PARAMETER, {"unknown flags"}},
      {"create without size", missing, &noSize, TAVO_DB_ERR_BAD_PARAMETER, {"no data size"}},
  };
  for (const Case& c : cases) {
    tavo_db* db = reinterpret_cast<tavo_db*>(&db);
    EXPECT_EQ(tavo_db_open(c.path.c_str(), c.options, &db), c.code) << c.name;
    EXPECT_EQ(db, nullptr) << c.name;
    const std::string why = tavo_db_last_error(nullptr);
    for (const std::string& w : c.words)
      EXPECT_NE(why.find(w), std::string::npos)
          << c.name << ": '" << why << "' lacks '" << w << "'";
  }
  // A failed open leaves nothing live behind: the missing file can be created.
  Handle db(missing, Shape());
  EXPECT_EQ(tavo_db_contains(db, 1), 0);
}

// 10 000 new IDs into a database that may not grow past 64 KiB: every put
// that evicted says so, and the handle's count is every record lost.
TEST(CApi, PutsThatEvictSayHowManyRecordsTheyLost) {
  ScratchDir dir;
  tavo_db_options o = Shape();
  o.max_size = 64 << 10;
  Handle db(dir.file("full.tavo"), o);
  constexpr uint64_t kPuts = 10000;
  uint64_t lost = 0, evicting = 0;
  for (uint64_t i = 0; i < kPuts; ++i) {
    const std::string key = std::to_string(i);
    const uint64_t id = tavo_key_id(key.data(), key.size());
    const tavo_status s = tavo_db_put(db, id, Data(id).data(), kSize);
    uint32_t last = 99;
    ASSERT_EQ(tavo_db_evictions(db, &last, nullptr), TAVO_DB_OK);
    if (s == TAVO_DB_EVICTED) {
      EXPECT_GE(last, 1u);
      EXPECT_LE(last, 10u);
      ++evicting;
    } else {
      ASSERT_EQ(s, TAVO_DB_OK) << tavo_db_last_error(db);
      EXPECT_EQ(last, 0u);
    }
    lost += last;
  }
  EXPECT_GT(evicting, 0u);
  uint64_t total = 0;
  ASSERT_EQ(tavo_db_evictions(db, nullptr, &total), TAVO_DB_OK);
  EXPECT_EQ(total, lost);
  tavo_db_info info{};
  ASSERT_EQ(tavo_db_info_get(db, &info), TAVO_DB_OK);
  EXPECT_EQ(info.records + lost, kPuts);
  // A put that evicted nothing clears the last count, not the total.
  const uint64_t id = tavo_key_id("9999", 4);
  EXPECT_EQ(tavo_db_put(db, id, Data(id).data(), kSize), TAVO_DB_UPDATED);
  uint32_t last = 99;
  ASSERT_EQ(tavo_db_evictions(db, &last, &total), TAVO_DB_OK);
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(total, lost);
  EXPECT_EQ(tavo_db_evictions(nullptr, &last, &total), TAVO_DB_ERR_NOT_INITIALIZED);
}

// Records the puts of 'n' new IDs into the database of 'file' evict.
uint64_t EvictedByPuts(const std::string& file, const tavo_db_options& o, uint64_t n) {
  Handle db(file, o);
  for (uint64_t i = 0; i < n; ++i) {
    const std::string key = "k" + std::to_string(i);
    const uint64_t id = tavo_key_id(key.data(), key.size());
    EXPECT_GE(tavo_db_put(db, id, Data(id).data(), kSize), 0) << tavo_db_last_error(db);
  }
  uint64_t total = 0;
  EXPECT_EQ(tavo_db_evictions(db, nullptr, &total), TAVO_DB_OK);
  return total;
}

// The size limit a database was created or last resized with stays with
// its file: an open that gives none takes it.
TEST(CApi, TheSizeLimitStaysWithTheFile) {
  ScratchDir dir;
  const std::string file = dir.file("kept.tavo");
  tavo_db_options o = Shape();
  o.max_size = 64 << 10;
  {
    Handle db(file, o);
    ASSERT_EQ(tavo_db_save(db, nullptr), TAVO_DB_OK) << tavo_db_last_error(db);
  }
  tavo::StoredMaxSize kept = tavo::ReadStoredMaxSize(file.c_str());
  ASSERT_TRUE(kept.stored()) << kept.Describe();
  EXPECT_EQ(kept.bytes, 64u << 10);
  // 10 000 records do not fit 64 KiB; the default 1 MiB holds them all.
  EXPECT_GT(EvictedByPuts(file, Shape(0), 10000), 0u);
  ASSERT_EQ(tavo::RemoveStoredMaxSize(file.c_str()), 0);
  EXPECT_EQ(EvictedByPuts(file, Shape(0), 10000), 0u);

  // A resize: an open that gives a limit, then a save, keeps the new one.
  ASSERT_EQ(tavo::WriteStoredMaxSize(file.c_str(), 64 << 10), 0);
  o = Shape(TAVO_DB_SAVE_ON_CLOSE);
  o.max_size = 4 << 20;
  { Handle db(file, o); }  // the close saves
  kept = tavo::ReadStoredMaxSize(file.c_str());
  EXPECT_TRUE(kept.stored() && kept.bytes == 4u << 20) << kept.Describe();
  EXPECT_EQ(EvictedByPuts(file, Shape(0), 10000), 0u);
  // A limit given for one open only, without a save, changes nothing kept.
  o = Shape(0);
  o.max_size = 2 << 20;
  { Handle db(file, o); }
  kept = tavo::ReadStoredMaxSize(file.c_str());
  EXPECT_TRUE(kept.stored() && kept.bytes == 4u << 20) << kept.Describe();
}

TEST(CApi, StatusNames) {
  EXPECT_STREQ(tavo_db_status_name(TAVO_DB_ERR_NOT_FOUND), "errNOT_FOUND");
  EXPECT_STREQ(tavo_db_status_name(TAVO_DB_UPDATED), "warnRECORD_UPDATED");
  EXPECT_STREQ(tavo_db_status_name(TAVO_DB_EVICTED), "warnRECORDS_EVICTED");
  EXPECT_GT(TAVO_DB_EVICTED, 0);  // a success
}

}  // namespace
