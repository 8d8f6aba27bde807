// The module's change feed through its properties, as the agent uses it:
// what is noted (inserts, overwrites, deletes of other objects) and what is
// not (the agent's own changes, evictions), drains with current values,
// commit and rewind, the overflow range, and the apply that leaves a
// pending local change alone.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <tavo/client.hpp>
#include <tavo/feed.h>

#include "support/test_support.h"

namespace {

using testsupport::ScratchDir;

struct Drained {
  uint32_t op;
  uint64_t id, last;
  std::string data;
};

class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.LoadModule(TAVO_MODULE_PATH).ok());
    // Each test its own scope, so its regions are its own.
    scope_ = std::make_unique<testsupport::ScopedEnv>(
        "DOVRAL_SYNC_SCOPE", testsupport::OwnScope("feed" + std::to_string(getpid())).c_str());
    Open(writer_);
    Open(agent_);
  }
  void Open(tavo::Database& db, uint32_t maxSize = 1 << 20, const char* name = "db.tavo",
            uint32_t dataSize = 8) {
    ASSERT_TRUE(db.Create(host_).ok());
    ASSERT_TRUE(db.SetMaxSize(maxSize).ok());
    ASSERT_TRUE(db.SetFileName(dir_.file(name)).ok());
    ASSERT_TRUE(db.InitDone().ok());
    ASSERT_TRUE(db.InitNew({.dataSize = dataSize, .initialSize = 4096}).ok());
  }
  tERROR Claim(tavo::Database& db, uint32_t pid, uint32_t replace = 0) {
    TavoFeedClaim c{};
    c.dwSize = sizeof c;
    c.dwPid = pid;
    c.dwReplacePid = replace;
    std::strcpy(c.szFleet, "f");
    return dv_property_set(db.get(), PROP_FEED_AGENT, &c, sizeof c, nullptr);
  }
  std::vector<Drained> Drain(size_t bufSize = 1 << 16) {
    std::vector<uint8_t> buf(bufSize);
    uint32_t got = 0;
    tERROR e = dv_property_get(agent_.get(), PROP_FEED_CHANGES, buf.data(),
                               static_cast<uint32_t>(buf.size()), &got);
    EXPECT_GE(e, 0);
    std::vector<Drained> out;
    if (e < 0) return out;
    TavoFeedBatch b;
    std::memcpy(&b, buf.data(), sizeof b);
    size_t at = sizeof b;
    for (uint32_t i = 0; i < b.dwCount; ++i) {
      TavoFeedChange c;
      std::memcpy(&c, buf.data() + at, sizeof c);
      at += sizeof c;
      out.push_back({c.dwOp, c.qwId, c.qwLast,
                     std::string(reinterpret_cast<char*>(buf.data() + at), c.dwSize)});
      at += (c.dwSize + 7) & ~7u;
    }
    return out;
  }
  tERROR Settle(uint32_t commit) {
    return dv_property_set(agent_.get(), PROP_FEED_CHANGES, &commit, 4, nullptr);
  }
  tERROR Apply(uint64_t id, const char* data) {
    std::vector<uint8_t> buf(sizeof(TavoFeedChange) + 8);
    TavoFeedChange c{id, 0, data ? TAVO_FEED_OP_PUT : TAVO_FEED_OP_DELETE, data ? 8u : 0u};
    std::memcpy(buf.data(), &c, sizeof c);
    if (data) std::memcpy(buf.data() + sizeof c, data, 8);
    return dv_property_set(agent_.get(), PROP_FEED_APPLY, buf.data(),
                           static_cast<uint32_t>(data ? buf.size() : sizeof c), nullptr);
  }
  static std::span<const uint8_t> D(const char* s) {
    return {reinterpret_cast<const uint8_t*>(s), 8};
  }

  ScratchDir dir_;
  tavo::Host host_;
  std::unique_ptr<testsupport::ScopedEnv> scope_;
  tavo::Database writer_, agent_;
};

constexpr uint64_t kA = 0x1000000000000001ull, kB = 0x9000000000000002ull;

TEST_F(Feed, NothingIsNotedBeforeAnAgentClaimsIt) {
  ASSERT_TRUE(writer_.Put(kA, D("aaaaaaaa")).ok());
  std::vector<uint8_t> buf(4096);
  uint32_t got = 0;
  EXPECT_EQ(dv_property_get(agent_.get(), PROP_FEED_CHANGES, buf.data(), 4096, &got), errFAILURE);
  TavoFeedStatus s{};
  EXPECT_EQ(dv_property_get(writer_.get(), PROP_FEED_AGENT, &s, sizeof s, &got), errNOT_FOUND);
  ASSERT_EQ(Claim(agent_, 4242), 0);
  EXPECT_TRUE(Drain().empty()) << "a change before the claim is the resync's business";
}

TEST_F(Feed, OtherObjectsChangesAreDrainedWithTheirLastData) {
  ASSERT_EQ(Claim(agent_, 4242), 0);
  ASSERT_TRUE(writer_.Put(kA, D("aaaaaaaa")).ok());
  ASSERT_TRUE(writer_.Put(kA, D("AAAAAAAA")).ok());  // one ID, drained once, as it is now
  ASSERT_TRUE(writer_.Put(kB, D("bbbbbbbb")).ok());
  ASSERT_TRUE(writer_.Delete(kB).ok());
  ASSERT_TRUE(agent_.Put(0x5000000000000000ull, D("agent!!!")).ok());  // the agent's own
  std::map<uint64_t, Drained> got;
  for (const Drained& d : Drain()) got[d.id] = d;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[kA].op, TAVO_FEED_OP_PUT);
  EXPECT_EQ(got[kA].data, "AAAAAAAA");
  EXPECT_EQ(got[kB].op, TAVO_FEED_OP_DELETE);
  // Handed out once; after a rewind, again; after a commit, never.
  EXPECT_TRUE(Drain().empty());
  ASSERT_EQ(Settle(0), 0);
  EXPECT_EQ(Drain().size(), 2u);
  ASSERT_EQ(Settle(1), 0);
  ASSERT_EQ(Settle(0), 0);
  EXPECT_TRUE(Drain().empty());
  // A new agent (the old one died) gets what was drained and not committed.
  ASSERT_TRUE(writer_.Put(kA, D("again!!!")).ok());
  EXPECT_EQ(Drain().size(), 1u);
  tavo::Database next;
  Open(next);
  EXPECT_EQ(Claim(next, 4343), errOBJECT_ALREADY_EXISTS);
  ASSERT_EQ(Claim(next, 4343, 4242), 0);
  std::swap(next, agent_);
  std::vector<Drained> again = Drain();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].data, "again!!!");
  TavoFeedStatus s{};
  uint32_t size = 0;
  ASSERT_EQ(dv_property_get(writer_.get(), PROP_FEED_AGENT, &s, sizeof s, &size), 0);
  EXPECT_EQ(s.dwPid, 4343u);
  EXPECT_STREQ(s.szFleet, "f");
}

TEST_F(Feed, ChangesOfOneIdByTwoObjectsComeOutAsTheLastOne) {
  // Each object writes a log of its own: the drain orders one ID's changes
  // across them, whichever log it reads first.
  ASSERT_EQ(Claim(agent_, 4242), 0);
  tavo::Database other;
  Open(other);
  for (int round = 0; round < 3; ++round) {
    const char* last = round == 1 ? "writer-1" : "other--2";
    ASSERT_TRUE(writer_.Put(kA, D("writer-1")).ok());
    ASSERT_TRUE(other.Put(kA, D("other--2")).ok());
    if (round == 1) {
      ASSERT_TRUE(writer_.Put(kA, D("writer-1")).ok());
    }
    ASSERT_TRUE(other.Put(kB, D("bbbbbbbb")).ok());
    std::vector<Drained> got = Drain();
    ASSERT_EQ(got.size(), 2u);
    for (const Drained& d : got) {
      if (d.id != kA) continue;
      if (d.op == TAVO_FEED_OP_RECHECK) continue;  // the record then says it
      EXPECT_EQ(d.op, TAVO_FEED_OP_PUT);
      EXPECT_EQ(d.data, last) << round;
    }
    ASSERT_EQ(Settle(1), 0);
  }
  // An object's detach gives its log back; the next object continues it.
  other = tavo::Database();
  tavo::Database third;
  Open(third);
  ASSERT_TRUE(third.Put(kB, D("third!!!")).ok());
  std::vector<Drained> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "third!!!");
}

TEST_F(Feed, AnApplyLeavesAnIdWithAPendingLocalChangeAlone) {
  ASSERT_EQ(Claim(agent_, 4242), 0);
  ASSERT_TRUE(writer_.Put(kA, D("local!!!")).ok());
  EXPECT_EQ(Apply(kA, "fleet!!!"), TAVO_FEED_SKIPPED);
  EXPECT_EQ(Apply(kB, "fleet!!!"), 0);
  uint8_t data[8];
  ASSERT_TRUE(writer_.Get(kA, data).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 8), "local!!!");
  ASSERT_TRUE(writer_.Get(kB, data).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 8), "fleet!!!");
  // Once drained (its value is on its way out), fleet entries apply again,
  // and what the agent applies is not noted.
  ASSERT_EQ(Drain().size(), 1u);
  EXPECT_EQ(Apply(kA, "fleet!!!"), warnRECORD_UPDATED);
  EXPECT_EQ(Apply(kB, nullptr), 0);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(writer_.Get(kB, data).notFound());
  // Entries not in form are refused before anything is touched.
  std::vector<uint8_t> bad(sizeof(TavoFeedChange) + 8);
  TavoFeedChange c{kA, 0, TAVO_FEED_OP_PUT, 7};
  std::memcpy(bad.data(), &c, sizeof c);
  EXPECT_EQ(dv_property_set(agent_.get(), PROP_FEED_APPLY, bad.data(), bad.size(), nullptr),
            errDV_BAD_PARAMETER);
  // The writer is no agent: it may not apply.
  EXPECT_EQ(dv_property_set(writer_.get(), PROP_FEED_APPLY, bad.data(), bad.size(), nullptr),
            errFAILURE);
}

TEST_F(Feed, AFullLogYieldsTheRangesOfWhatItMissedAndEvictionsAreNotNoted) {
  ASSERT_EQ(Claim(agent_, 4242), 0);
  // More changes between two drains than the writer's log holds: every ID
  // written comes out, as its change or inside a range.
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 3000; ++i) ids.push_back((i + 1) * 0x9E3779B97F4A7C15ull);
  for (uint64_t i = 0; i < 40000; ++i) ASSERT_TRUE(writer_.Put(ids[i % 3000], D("xxxxxxxx")).ok());
  std::vector<Drained> got;
  for (int round = 0; round < 50; ++round) {
    std::vector<Drained> more = Drain(1 << 20);
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
    ASSERT_EQ(Settle(1), 0);
  }
  std::set<uint64_t> puts;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const Drained& d : got) {
    if (d.op == TAVO_FEED_OP_RANGE) ranges.emplace_back(d.id, d.last);
    if (d.op == TAVO_FEED_OP_PUT || d.op == TAVO_FEED_OP_RECHECK) puts.insert(d.id);
  }
  EXPECT_FALSE(ranges.empty());
  EXPECT_FALSE(puts.empty());
  size_t missing = 0;
  for (uint64_t id : ids) {
    bool in = puts.count(id) > 0;
    for (auto [lo, hi] : ranges) in = in || (id >= lo && id <= hi);
    missing += !in;
  }
  EXPECT_EQ(missing, 0u);
  // Once drained, the writer's log takes changes again.
  ASSERT_TRUE(writer_.Put(kA, D("after!!!")).ok());
  std::vector<Drained> after = Drain();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].op, TAVO_FEED_OP_PUT);
  EXPECT_EQ(after[0].data, "after!!!");
  ASSERT_EQ(Settle(1), 0);
  // A full database evicts to make room: the evicted records are not
  // noted as deletes (only the insert is).
  tavo::Database small;
  ASSERT_TRUE(small.Create(host_).ok());
  ASSERT_TRUE(small.SetMaxSize(4096).ok());
  ASSERT_TRUE(small.SetFileName(dir_.file("small.tavo")).ok());
  ASSERT_TRUE(small.InitDone().ok());
  ASSERT_TRUE(small.InitNew({.dataSize = 8, .initialSize = 4096}).ok());
  tavo::Database smallAgent;
  ASSERT_TRUE(smallAgent.Create(host_).ok());
  ASSERT_TRUE(smallAgent.SetFileName(dir_.file("small.tavo")).ok());
  ASSERT_TRUE(smallAgent.InitDone().ok());
  ASSERT_TRUE(smallAgent.Load(dir_.file("small.tavo")).ok());
  ASSERT_EQ(Claim(smallAgent, 4444), 0);
  std::swap(smallAgent, agent_);
  uint32_t evicted = 0;
  for (uint64_t i = 0; i < 300; ++i) {
    tavo::Status s = small.Put((i + 1) * 0x0100000000000001ull, D("yyyyyyyy"));
    ASSERT_TRUE(s.ok());
    evicted += s.evicted();
    if (i % 8 == 0) {
      for (const Drained& d : Drain(1 << 20)) EXPECT_NE(d.op, TAVO_FEED_OP_DELETE);
      ASSERT_EQ(Settle(1), 0);
    }
  }
  EXPECT_GT(evicted, 0u);
  std::swap(smallAgent, agent_);
}

TEST_F(Feed, ALargeDatabasesSharedBucketsDrainEveryChangeToo) {
  // 64 MiB of clusters may become more clusters than the feed has buckets:
  // writers of different clusters then share a bucket.
  tavo::Database big, bigAgent;
  Open(big, 64u << 20, "big.tavo");
  Open(bigAgent, 64u << 20, "big.tavo");
  std::swap(bigAgent, agent_);
  ASSERT_EQ(Claim(agent_, 4545), 0);
  std::map<uint64_t, std::string> want;
  for (uint64_t i = 0; i < 3000; ++i) {
    const uint64_t id = (i * 0x9E3779B97F4A7C15ull) | 1;
    char data[9];
    std::snprintf(data, sizeof data, "%08llu", static_cast<unsigned long long>(i));
    ASSERT_TRUE(big.Put(id, D(data)).ok());
    want[id] = data;
  }
  std::map<uint64_t, std::string> got;
  for (int round = 0; round < 10 && got.size() < want.size(); ++round) {
    for (const Drained& d : Drain(1 << 20)) {
      ASSERT_EQ(d.op, TAVO_FEED_OP_PUT);
      got[d.id] = d.data;
    }
    ASSERT_EQ(Settle(1), 0);
  }
  EXPECT_EQ(got, want);
  std::swap(bigAgent, agent_);
}

TEST_F(Feed, EveryChangeComesOutOnceWithItsDataAcrossManyLapsOfTheLog) {
  // Far more changes than a log holds, drained as they come: the writer's
  // slots come round again and again (laps of the ring, the agent's commit
  // catching up), for data the writer copies word by word and data it
  // copies whole, each change once with its op and data, a rewind giving
  // the same again.
  const uint32_t sizes[] = {8, 12, 16, 32, 40};
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "laps" + std::to_string(size) + ".tavo";
    tavo::Database writer, agent;
    Open(writer, 16u << 20, name.c_str(), size);
    Open(agent, 16u << 20, name.c_str(), size);
    std::swap(agent, agent_);
    ASSERT_EQ(Claim(agent_, 4646), 0);
    std::set<uint64_t> present;
    std::map<uint64_t, Drained> want;
    uint64_t changes = 0;
    for (uint64_t i = 0; i < 100000; ++i) {
      const uint64_t id = ((i % 5000) + 1) * 0x9E3779B97F4A7C15ull;
      if (i % 7 == 3 && present.count(id)) {
        ASSERT_TRUE(writer.Delete(id).ok());
        present.erase(id);
        want[id] = {TAVO_FEED_OP_DELETE, id, 0, ""};
      } else {
        std::string data(size, '\0');
        for (uint32_t k = 0; k < size; ++k) data[k] = static_cast<char>('a' + (i + k) % 26);
        ASSERT_TRUE(writer.Put(id, std::span<const uint8_t>(
                                       reinterpret_cast<const uint8_t*>(data.data()), size))
                        .ok());
        present.insert(id);
        want[id] = {TAVO_FEED_OP_PUT, id, 0, data};
      }
      if (++changes % 1000 != 0) continue;
      const bool rewind = changes % 9000 == 0;
      for (int pass = 0; pass < (rewind ? 2 : 1); ++pass) {
        std::map<uint64_t, Drained> got;
        for (const Drained& d : Drain(1 << 20)) {
          EXPECT_TRUE(got.emplace(d.id, d).second) << "twice: " << d.id;
        }
        ASSERT_EQ(got.size(), want.size()) << "at change " << changes;
        for (const auto& [gid, d] : got) {
          auto it = want.find(gid);
          ASSERT_NE(it, want.end()) << gid;
          EXPECT_EQ(d.op, it->second.op) << gid;
          EXPECT_EQ(d.data, it->second.data) << gid;
        }
        ASSERT_EQ(Settle(pass == 0 && rewind ? 0 : 1), 0);
      }
      want.clear();
    }
    std::swap(agent, agent_);
  }
}

TEST_F(Feed, TheAgentsCursorIsKeptForItsNextRunAndEmptiedForAnotherFleet) {
  std::vector<uint8_t> buf(TAVO_FEED_CURSOR_BYTES + 1, 0x5A);
  uint32_t got = 0;
  ASSERT_EQ(Claim(agent_, 4242), 0);
  EXPECT_EQ(dv_property_get(agent_.get(), PROP_FEED_CURSOR, buf.data(), 16, &got), 0);
  EXPECT_EQ(got, 0u) << "none kept yet";
  // Kept whole, up to its bound; the writer is no agent and may not touch it.
  const std::string cursor = "shard0=1735-0;shard1=1736-4";
  ASSERT_EQ(dv_property_set(agent_.get(), PROP_FEED_CURSOR, cursor.data(),
                            static_cast<uint32_t>(cursor.size()), nullptr),
            0);
  EXPECT_EQ(dv_property_set(agent_.get(), PROP_FEED_CURSOR, buf.data(),
                            TAVO_FEED_CURSOR_BYTES + 1, nullptr),
            errDV_BAD_PARAMETER);
  EXPECT_EQ(dv_property_set(writer_.get(), PROP_FEED_CURSOR, buf.data(), 4, nullptr), errFAILURE);
  EXPECT_EQ(dv_property_get(writer_.get(), PROP_FEED_CURSOR, buf.data(), 64, &got), errFAILURE);
  EXPECT_EQ(dv_property_get(agent_.get(), PROP_FEED_CURSOR, buf.data(), 4, &got), errBUFFER_SMALL);
  // The next agent of the same fleet reads it; an agent of another fleet
  // starts with none.
  tavo::Database next;
  Open(next);
  ASSERT_EQ(Claim(next, 4343, 4242), 0);
  ASSERT_EQ(dv_property_get(next.get(), PROP_FEED_CURSOR, buf.data(),
                            static_cast<uint32_t>(buf.size()), &got),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got), cursor);
  ASSERT_EQ(dv_property_set(next.get(), PROP_FEED_CURSOR, buf.data(), TAVO_FEED_CURSOR_BYTES,
                            nullptr),
            0);
  tavo::Database other;
  Open(other);
  TavoFeedClaim c{};
  c.dwSize = sizeof c;
  c.dwPid = 4444;
  c.dwReplacePid = 4343;
  std::strcpy(c.szFleet, "another");
  ASSERT_EQ(dv_property_set(other.get(), PROP_FEED_AGENT, &c, sizeof c, nullptr), 0);
  got = 99;
  ASSERT_EQ(dv_property_get(other.get(), PROP_FEED_CURSOR, buf.data(),
                            static_cast<uint32_t>(buf.size()), &got),
            0);
  EXPECT_EQ(got, 0u);
}

}  // namespace
