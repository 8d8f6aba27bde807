// Eviction at the size limit: the cluster-full message with the cluster's
// records, the choice of the days to discard, and receivers that change the
// database (or try to pull it away) while the update waits for them, and
// receivers that store again (one message per cluster per outermost update).
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/fixture.h"

namespace {

using modtest::Db;
using modtest::Hex16;
using modtest::ModuleHost;

uint64_t Id(uint32_t k) { return uint64_t{k + 1} << 40; }
constexpr uint64_t kNewId = 0xFFFF;  // below every Id(k): inserted first

struct Receiver {
  int calls = 0;
  hOBJECT obj = nullptr;
  uint32_t msgClass = 0, msgId = 0;
  std::vector<uint8_t> buffer;
  std::function<void()> action;

  static void On(void* ctx, hOBJECT obj, uint32_t msgClass, uint32_t msgId, void* buffer,
                 uint32_t size) {
    auto* r = static_cast<Receiver*>(ctx);
    r->calls++;
    r->obj = obj;
    r->msgClass = msgClass;
    r->msgId = msgId;
    const auto* b = static_cast<const uint8_t*>(buffer);
    r->buffer.assign(b, b + size);
    if (r->action) r->action();
  }
};

class Eviction : public modtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    token_ = dv_host_subscribe(host.host, TAVO_MSG_CLASS_CLUSTER_FULL, TAVO_MSG_ID_CLUSTER_FULL,
                               Receiver::On, &receiver);
  }
  void TearDown() override {
    dv_host_unsubscribe(host.host, token_);
    HostTest::TearDown();
  }

  // One cluster that cannot grow, full, with the days given in ID order.
  // Days beyond the host clock's range are written into the records.
  Db FullCluster(uint32_t perCluster, const std::vector<uint32_t>& days,
                 const std::string& file = "") {
    Db db = host.Object(file, 0, 0x1000);
    EXPECT_EQ(db.InitNew(4092 / perCluster - 16, 0), 0);
    EXPECT_EQ(db.header()->RecordsPerCluster, perCluster);
    for (uint32_t k = 0; k < perCluster; ++k) {
      uint32_t day = days[k % days.size()];
      if (day < 100000) modtest::StampDay(db, day);
      EXPECT_EQ(db.PutPattern(Id(k)), 0);
      if (day >= 100000) tavo::SetLastAccessDay(db.Record(0, k), db.header()->dwRecordSize, day);
    }
    modtest::StampDay(db, 20000);
    return db;
  }

  size_t Discards() const {
    size_t n = 0;
    for (const auto& l : host.log.lines)
      if (l.first == 400 && l.second.find(" discarded") != std::string::npos) ++n;
    return n;
  }

  // Two clusters of four records at the size limit, both full.
  Db FullRegion(const std::string& file = "") {
    Db db = host.Object(file, 0, 0x2000);
    EXPECT_EQ(db.InitNew(1007, 0x2000), 0);
    EXPECT_EQ(db.header()->RecordsPerCluster, 4u);
    for (uint64_t k = 1; k <= 4; ++k) {
      EXPECT_EQ(db.PutPattern(k << 20), 0);
      EXPECT_EQ(db.PutPattern(kHigh | k << 20), 0);
    }
    return db;
  }
  static constexpr uint64_t kHigh = 1ull << 63;  // the second of two clusters

  size_t Unannounced() const {
    size_t n = 0;
    for (const auto& l : host.log.lines)
      if (l.first == 400 && l.second.find("evicted without the message") != std::string::npos) ++n;
    return n;
  }

  Receiver receiver;
  uint32_t token_ = 0;
};

TEST_F(Eviction, DiscardsTheRecordsOfTheDisplacedMinimaLowestIdsFirst) {
  struct Case {
    const char* what;
    uint32_t perCluster;
    std::vector<uint32_t> days;  // repeated over the cluster in ID order
    std::vector<uint32_t> discarded;
  };
  const Case cases[] = {
      {"50,40,60,30: three minima", 4, {50, 40, 60, 30}, {0, 1, 3}},
      {"30,40,50: one minimum", 3, {30, 40, 50}, {0}},
      {"rising days", 4, {10, 20, 30, 40}, {0}},
      {"falling days", 4, {40, 30, 20, 10}, {1, 2, 3}},
      {"one day, more than ten", 16, {70}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"one day, ten or fewer: emptied", 8, {70}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"candidates beyond ten", 16, {50, 40, 60, 30}, {0, 1, 3, 4, 5, 7, 8, 9, 11, 12}},
      {"a day no shift reached", 3, {0xFFFFFFFFu, 10, 20}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db db = FullCluster(c.perCluster, c.days);
    const uint32_t rs = db.header()->dwRecordSize;
    std::vector<uint8_t> records(db.Cluster(0) + 4, db.Cluster(0) + 4 + c.perCluster * rs);
    receiver = Receiver{};
    host.log.Clear();

    EXPECT_EQ(db.PutPattern(kNewId), 0);

    EXPECT_EQ(receiver.calls, 1);
    EXPECT_EQ(receiver.obj, db.obj);
    EXPECT_EQ(receiver.msgClass, 0xBA94E5CFu);
    EXPECT_EQ(receiver.msgId, 0x5FDB5FDCu);
    EXPECT_EQ(receiver.buffer, records);  // every record, whole, in ID order
    EXPECT_EQ(Discards(), c.discarded.size()) << host.log.Dump();
    std::set<uint32_t> gone(c.discarded.begin(), c.discarded.end());
    std::vector<uint64_t> want{kNewId};
    for (uint32_t k = 0; k < c.perCluster; ++k) {
      if (gone.count(k)) {
        EXPECT_TRUE(host.log.ContainsAt(400, "tavo\tRecord " + Hex16(Id(k)) + " discarded")) << k;
      } else {
        want.push_back(Id(k));
      }
    }
    EXPECT_EQ(db.Ids(), want);
    EXPECT_TRUE(db.Sound());
    // The survivors are untouched, the new record is stamped today.
    for (uint32_t k = 1; k < db.CountIn(0); ++k) {
      uint64_t id = tavo::Load64(db.Record(0, k));
      uint32_t was = static_cast<uint32_t>((id >> 40) - 1);
      EXPECT_EQ(std::memcmp(db.Record(0, k), records.data() + was * rs, rs), 0) << k;
    }
    EXPECT_EQ(tavo::LastAccessDay(db.Record(0, 0), rs), 20000u);
    EXPECT_EQ(tavo::AccessCount(db.Record(0, 0), rs), 1u);
  }
}

TEST_F(Eviction, OtherClustersAreUntouched) {
  Db db = host.Object("", 0, 0x2000);
  ASSERT_EQ(db.InitNew(1007, 0x2000), 0);  // two clusters of four, at the limit
  ASSERT_EQ(db.header()->RecordsPerCluster, 4u);
  ASSERT_EQ(db.PutPattern(0x10), 0);
  ASSERT_EQ(db.PutPattern(0x20), 0);
  for (uint64_t i = 1; i <= 4; ++i) ASSERT_EQ(db.PutPattern(1ull << 63 | i), 0);
  std::vector<uint8_t> first(db.Cluster(0), db.Cluster(0) + 4096);
  EXPECT_EQ(db.PutPattern(1ull << 63 | 9), 0);
  EXPECT_EQ(receiver.calls, 1);
  EXPECT_EQ(Discards(), 4u);  // one day: the whole small cluster goes
  EXPECT_EQ(std::vector<uint8_t>(db.Cluster(0), db.Cluster(0) + 4096), first);
  EXPECT_EQ(db.header()->dwClusters, 2u);
  EXPECT_EQ(db.Ids(), (std::vector<uint64_t>{0x10, 0x20, 1ull << 63 | 9}));
}

TEST_F(Eviction, AReceiverThatMakesRoomPreventsDiscarding) {
  Db db = FullCluster(4, {50, 40, 60, 30});
  tERROR deleted = 1;
  receiver.action = [&] { deleted = db.Del(Id(2)); };  // the lock is re-entrant on this thread
  EXPECT_EQ(db.PutPattern(kNewId), 0);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(receiver.calls, 1);
  EXPECT_EQ(Discards(), 0u) << host.log.Dump();
  EXPECT_EQ(db.Ids(), (std::vector<uint64_t>{kNewId, Id(0), Id(1), Id(3)}));
}

TEST_F(Eviction, AReceiverThatClearsLeavesOnlyTheNewRecord) {
  Db db = FullCluster(4, {50, 40, 60, 30});
  receiver.action = [&] { EXPECT_EQ(db.Clear(), 0); };
  EXPECT_EQ(db.PutPattern(kNewId), 0);
  EXPECT_EQ(Discards(), 0u);
  EXPECT_EQ(db.Ids(), std::vector<uint64_t>{kNewId});
}

// A receiver that itself stores the very ID being inserted turns the
// interrupted insertion into an overwrite.
TEST_F(Eviction, AReceiverThatStoresTheSameIdMakesItAnOverwrite) {
  Db db = FullCluster(4, {50, 40, 60, 30});
  tERROR inner = 1;
  bool nested = false;
  receiver.action = [&] {
    if (nested) return;  // the inner update evicts too, without storing again
    nested = true;
    inner = db.PutPattern(kNewId, 1);
  };
  EXPECT_EQ(db.PutPattern(kNewId, 2), warnRECORD_UPDATED);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(receiver.calls, 1);  // the inner update evicts without announcing again
  std::vector<uint8_t> out(db.DataSize());
  ASSERT_EQ(db.Get(kNewId, out.data()), 0);
  EXPECT_EQ(out, db.Pattern(kNewId, 2));
  EXPECT_EQ(db.Ids(), (std::vector<uint64_t>{kNewId, Id(2)}));
  EXPECT_TRUE(db.Sound());
}

// A receiver that makes room, stores the ID and so leaves the cluster full
// again: the update finds its ID and overwrites; nothing is discarded.
TEST_F(Eviction, AReceiverThatStoresTheIdInAFullClusterPreventsDiscarding) {
  Db db = FullCluster(4, {50, 40, 60, 30});
  receiver.action = [&] {
    EXPECT_EQ(db.Del(Id(1)), 0);
    EXPECT_EQ(db.PutPattern(kNewId, 1), 0);
  };
  EXPECT_EQ(db.PutPattern(kNewId, 2), warnRECORD_UPDATED);
  EXPECT_EQ(receiver.calls, 1);
  EXPECT_EQ(Discards(), 0u) << host.log.Dump();
  EXPECT_EQ(db.Ids(), (std::vector<uint64_t>{kNewId, Id(0), Id(2), Id(3)}));
  std::vector<uint8_t> out(db.DataSize());
  ASSERT_EQ(db.Get(kNewId, out.data()), 0);
  EXPECT_EQ(out, db.Pattern(kNewId, 2));
}

TEST_F(Eviction, AReceiverCannotLoadOrReinitialiseTheObjectUnderTheUpdate) {
  modtest::ScratchName name;
  Db db = FullCluster(4, {50, 40, 60, 30}, name.path);
  tERROR load = 1, init = 1;
  receiver.action = [&] {
    load = db.Load(name.path + ".other");
    init = db.InitNew(1007, 0);
  };
  EXPECT_EQ(db.PutPattern(kNewId), 0);
  EXPECT_EQ(load, errFAILURE);
  EXPECT_EQ(init, errFAILURE);
  EXPECT_TRUE(
      host.log.ContainsAt(300, "tavo\tLoad: refused while a method of the object is running"));
  EXPECT_TRUE(
      host.log.ContainsAt(300, "tavo\tInitNew: refused while a method of the object is running"));
  EXPECT_STREQ(db.data()->szFileName, name.path.c_str());
  // The update went on as if nothing had been asked.
  EXPECT_EQ(Discards(), 3u);
  EXPECT_EQ(db.Ids(), (std::vector<uint64_t>{kNewId, Id(2)}));
  EXPECT_EQ(db.header()->dwClients, 1u);
}

// Run in a child: if the host let the object go anyway, the update would go
// on over a freed block.
TEST_F(Eviction, AReceiverCannotCloseTheObjectUnderTheUpdate) {
  int rc = testsupport::RunChild([&] {
    Db db = FullCluster(4, {50, 40, 60, 30});
    tERROR closed = 1;
    receiver.action = [&] { closed = dv_object_close(db.obj); };
    if (db.PutPattern(kNewId) != 0) return 1;
    if (closed != errFAILURE) return 2;
    if (!host.log.ContainsAt(300,
                             "tavo\tObjectClose: refused while a method of the object is running"))
      return 3;
    if (db.Get(kNewId, nullptr) != 0) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(Eviction, AClusterLeftOverFullByTheReceiverIsRefused) {
  Db db = FullCluster(4, {50, 40, 60, 30});
  std::vector<uint8_t> records;
  receiver.action = [&] {
    tavo::Store32(db.Cluster(0), 5);
    records = modtest::ViewBytes(db);
  };
  EXPECT_EQ(db.PutPattern(kNewId), errFAILURE);
  EXPECT_TRUE(host.log.ContainsAt(
      300, "tavo\tDeleteOldestRecordsInCluster: Cluster contain 5 records? (RecordsPerCluster=4)"))
      << host.log.Dump();
  EXPECT_EQ(Discards(), 0u);
  EXPECT_EQ(modtest::ViewBytes(db), records);
}

// A receiver that stores again into the cluster being announced: the
// nested update evicts without a second message. Today's failure mode is a
// stack overflow: run where it cannot take the test runner with it.
TEST_F(Eviction, AReceiverThatInsertsIntoTheSameClusterGetsOneMessage) {
  int rc = testsupport::RunChild([&] {
    Db db = FullRegion();
    uint64_t next = 0x100;
    std::vector<tERROR> inner;
    receiver.action = [&] { inner.push_back(db.PutPattern(next++)); };
    if (db.PutPattern(0x50) != 0) return 1;
    if (receiver.calls != 1) return 2;
    if (inner != std::vector<tERROR>{0}) return 3;
    if (Unannounced() != 1) return 4;
    if (db.Get(0x50, nullptr) != 0 || db.Get(0x100, nullptr) != 0) return 5;
    if (!db.Sound()) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// At most one message per cluster per outermost update: the first
// message's receiver fills the other cluster, whose receiver comes back to
// the first one, which is not announced again. A later update announces.
TEST_F(Eviction, OneMessagePerClusterPerOutermostUpdate) {
  Db db = FullRegion();
  std::vector<uint64_t> announced;  // the first ID of each announced cluster
  std::vector<tERROR> inner;
  receiver.action = [&] {
    announced.push_back(tavo::Load64(receiver.buffer.data()));
    const int n = receiver.calls;
    if (n == 1) inner.push_back(db.PutPattern(kHigh | 0x77));
    if (n == 2) inner.push_back(db.PutPattern(0x78));
  };
  EXPECT_EQ(db.PutPattern(0x50), 0);
  EXPECT_EQ(announced, (std::vector<uint64_t>{1ull << 20, kHigh | 1ull << 20}));
  EXPECT_EQ(inner, (std::vector<tERROR>{0, 0}));
  EXPECT_EQ(Unannounced(), 1u) << host.log.Dump();
  for (uint64_t id : {uint64_t{0x50}, uint64_t{0x78}, kHigh | 0x77})
    EXPECT_EQ(db.Get(id, nullptr), 0) << std::hex << id;
  EXPECT_TRUE(db.Sound());

  receiver.action = nullptr;
  for (uint64_t k = 0; db.CountIn(0) < 4; ++k) ASSERT_GE(db.PutPattern(0x1000 + k), 0);
  receiver.calls = 0;
  host.log.Clear();
  EXPECT_EQ(db.PutPattern(0x51), 0);
  EXPECT_EQ(receiver.calls, 1);
  EXPECT_EQ(Unannounced(), 0u);
}

// The database is the region: a receiver that stores through another object
// attached to the same file is the same re-entry.
TEST_F(Eviction, ASecondObjectOnTheSameRegionIsTheSameDatabase) {
  int rc = testsupport::RunChild([&] {
    modtest::ScratchName name;
    Db db = FullRegion(name.path);
    Db other = host.Object(name.path, 0, 0x2000);
    if (other.InitNew(1007, 0x2000) != 0) return 1;
    uint64_t next = 0x100;
    receiver.action = [&] { other.PutPattern(next++); };
    if (db.PutPattern(0x50) != 0) return 2;
    if (receiver.calls != 1) return 3;
    if (Unannounced() != 1) return 4;
    if (other.Get(0x50, nullptr) != 0 || db.Get(0x100, nullptr) != 0) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
