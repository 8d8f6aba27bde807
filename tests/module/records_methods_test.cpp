// The record methods other than update: lookup, delete, info, clear and
// enumeration, their frame (not attached, the lock's time-out) and traces.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/fixture.h"

namespace {

using modtest::Db;
using modtest::Hex16;
using modtest::ModuleHost;

// Checks lookup, delete, info, clear and enumeration by their return codes, their log lines and
// the raw bytes they leave in the mapped view. Apart from the detached-object test, the tests
// initialize an object, store records whose payload can be recomputed from the ID, and compare
// records, clusters or the whole view before and after a call. Log lines are matched by level and
// text, so the log is cleared before a call whose trace matters. Two tests start a second process,
// one to show that the lock was released and one to keep it held.
class RecordMethods : public modtest::HostTest {};

TEST_F(RecordMethods, ALookupCopiesThePayloadAndCountsAnAccess) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0), 0);
  modtest::StampDay(db, 20000);
  ASSERT_EQ(db.PutPattern(0x77, 4), 0);
  // Points straight into the mapped view, so the checks below see what a lookup writes without
  // making another one. The record stays in slot 0 because nothing else is inserted.
  uint8_t* rec = db.Record(0, 0);
  // Storing the record already counts as its first access, which is why the first lookup brings
  // the count to 2. The 32 is the record size: 16 payload bytes plus 16 bytes of ID and
  // bookkeeping.
  ASSERT_EQ(tavo::AccessCount(rec, 32), 1u);

  // A lookup on a later day, with a payload buffer.
  modtest::StampDay(db, 20003);
  std::vector<uint8_t> out(16);
  host.log.Clear();
  EXPECT_EQ(db.Get(0x77, out.data()), 0);
  EXPECT_EQ(out, db.Pattern(0x77, 4));
  EXPECT_EQ(tavo::AccessCount(rec, 32), 2u);
  EXPECT_EQ(tavo::LastAccessDay(rec, 32), 20003u);
  EXPECT_TRUE(host.log.ContainsAt(600, "tavo\tGetRecord"));
  EXPECT_TRUE(host.log.ContainsAt(600, "tavo\tGetRecord: dwIndex=0"));
  EXPECT_TRUE(host.log.ContainsAt(600, "RecordsInCluster=1"));
  EXPECT_TRUE(host.log.ContainsAt(600, "tavo\tGetRecord: bsearch("));

  // Without a buffer it is an existence test that still counts; the same
  // day twice leaves the day alone.
  EXPECT_EQ(db.Get(0x77, nullptr), 0);
  EXPECT_EQ(db.Get(0x77, nullptr), 0);
  // The count was 2 and two lookups without a buffer followed: 2 + 2 = 4.
  EXPECT_EQ(tavo::AccessCount(rec, 32), 4u);
  EXPECT_EQ(tavo::LastAccessDay(rec, 32), 20003u);

  // The counter wraps.
  tavo::SetAccessCount(rec, 32, 0xFFFFFFFFu);
  EXPECT_EQ(db.Get(0x77, nullptr), 0);
  EXPECT_EQ(tavo::AccessCount(rec, 32), 0u);
}

TEST_F(RecordMethods, ALookupOfAMissingIdChangesNothing) {
  Db db = host.Object();
  // 0x4000 bytes make four clusters of 4096, chosen by the top two bits of the ID. The three IDs
  // below go to clusters 0, 1 and 3, so cluster 2 stays empty.
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  for (uint64_t id : {0x10ull, 0x4000000000000010ull, 0xC000000000000010ull})
    ASSERT_EQ(db.PutPattern(id), 0);
  std::vector<uint8_t> before = modtest::ViewBytes(db);
  // The misses cover each way a search can end: below and above the only record of cluster 0, just
  // below the one in cluster 1, in the empty cluster 2, and above the one in cluster 3.
  for (uint64_t id : {0x0ull, 0x11ull, 0x400000000000000Full, 0x8000000000000010ull, ~0ull}) {
    host.log.Clear();
    std::vector<uint8_t> out(16, 0xEE);
    EXPECT_EQ(db.Get(id, out.data()), errNOT_FOUND) << std::hex << id;
    EXPECT_TRUE(host.log.ContainsAt(600, "tavo\tGetRecord: record not found"));
    EXPECT_TRUE(host.log.ContainsAt(600, "tavo\tGetRecord: pRecord=0000000000000000"));
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
  }
  // Comparing the whole view also shows that no stored record had its access count or day changed
  // by a search that missed.
  EXPECT_EQ(modtest::ViewBytes(db), before);
}

TEST_F(RecordMethods, EveryMethodOfADetachedObjectIsNotInitialized) {
  // InitNew is left out on purpose: the object exists but is attached to no database.
  Db db = host.Object();
  // Recognizable starting values, so that an output written by a refused call shows up in the
  // checks after the loop.
  uint32_t a = 0xAAAA, b = 0xBBBB, c = 0xCCCC;
  uint64_t id = 0x55;
  uint8_t payload[16] = {};
  struct Case {
    const char* text;
    std::function<tERROR()> call;
  };
  const Case cases[] = {
      {"tavo\tGetRecord: database not initialized", [&] { return db.Get(id, payload); }},
      {"tavo\tUpdateRecord: database not initialized", [&] { return db.Put(id, payload); }},
      {"tavo\tDeleteRecord: database not initialized", [&] { return db.Del(id); }},
      {"tavo\tGetDBInfo: database not initialized", [&] { return db.Info(&a, &b, &c); }},
      {"tavo\tClearDatabase: database not initialized", [&] { return db.Clear(); }},
      {"tavo\tEnumRecords: database not initialized", [&] { return db.Enum(0, &id, payload); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    host.log.Clear();
    EXPECT_EQ(k.call(), errNOT_INITIALIZED);
    EXPECT_TRUE(host.log.ContainsAt(300, k.text)) << host.log.Dump();
  }
  EXPECT_EQ(a, 0xAAAAu);
  EXPECT_EQ(b, 0xBBBBu);
  EXPECT_EQ(c, 0xCCCCu);
  EXPECT_EQ(id, 0x55u);
  // The lock was let go every time: another process takes it at once.
  EXPECT_EQ(testsupport::RunChild([&] {
              // The check needs another process. The lock is re-entrant, so this thread would get
              // it again even if one of the calls had kept it.
              Db other = host.Object();
              modtest::HeldLock lock(other, 500);
              return lock.result() >= 0 ? 0 : 1;
            }),
            0);
}

// While another process holds the database's lock, every method gives up
// after its time-out with the lock's result and touches nothing.
TEST_F(RecordMethods, ALockThatIsNotObtainedIsReturned) {
  testsupport::ScratchDir dir;
  Db db = host.Object(dir.file("held.tavo"));
  ASSERT_EQ(db.InitNew(16, 0), 0);
  ASSERT_EQ(db.PutPattern(9), 0);
  std::vector<uint8_t> before = modtest::ViewBytes(db);
  // The child opens the first gate once it has the lock, and the parent opens the second after its
  // calls. Without the first, the parent could call before the lock is taken and succeed.
  testsupport::Gate held, done;
  int pid = testsupport::Spawn([&] {
    Db other = host.Object(dir.file("held.tavo"));
    if (other.InitNew(16, 0) != 0) return 3;
    modtest::HeldLock lock(other);
    if (lock.result() < 0) return 1;
    held.Open();
    // The lock object is a local of this lambda, so the database stays locked while the child
    // waits here. The limit ends the child even if the parent never opens the gate.
    return done.WaitOpen(60000) ? 0 : 2;
  });
  ASSERT_TRUE(held.WaitOpen());

  uint8_t payload[16] = {};
  uint32_t info = 0xAAAA;
  const std::function<tERROR()> calls[] = {
      [&] { return db.Get(9, payload); }, [&] { return db.Put(10, payload); },
      [&] { return db.Del(9); },          [&] { return db.Info(&info, nullptr, nullptr); },
      [&] { return db.Clear(); },         [&] { return db.Enum(0, nullptr, payload); },
  };
  // The exact code is not fixed here: it must be negative, and the other five methods must return
  // the same one as the first.
  tERROR first = 0;
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    host.log.Clear();
    tERROR e = calls[i]();
    EXPECT_LT(e, 0);
    if (i == 0) first = e;
    EXPECT_EQ(e, first);
    EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tSyncronisation failed with")) << host.log.Dump();
    // The update announces itself before it waits.
    if (i == 1) {
      // The ID 10 is printed as 16 uppercase hex digits, hence the final A.
      EXPECT_TRUE(host.log.ContainsAt(500, "tavo\tUpdateRecord 000000000000000A"));
    }
  }
  done.Open();
  EXPECT_EQ(testsupport::Wait(pid), 0);
  EXPECT_EQ(info, 0xAAAAu);
  // This has to come before the lookup below, which counts an access and so changes the view.
  EXPECT_EQ(modtest::ViewBytes(db), before);
  // With the child gone the lock is free again, and record 9 has outlived the refused delete and
  // clear.
  EXPECT_EQ(db.Get(9, nullptr), 0);
}

TEST_F(RecordMethods, DeleteRemovesOneRecordAndKeepsTheRestInOrder) {
  const uint64_t ids[] = {0x10, 0x20, 0x30, 0x40, 0x50};
  struct Case {
    const char* where;
    size_t position;
  };
  // The position decides how much has to move: deleting the first of five records shifts four, the
  // middle one shifts two, and the last shifts none.
  for (Case c : {Case{"first", 0}, Case{"middle", 2}, Case{"last", 4}}) {
    SCOPED_TRACE(c.where);
    Db db = host.Object();
    ASSERT_EQ(db.InitNew(16, 0x2000), 0);  // two clusters; the second one must stay as it is
    for (uint64_t id : ids) ASSERT_EQ(db.PutPattern(id), 0);
    ASSERT_EQ(db.PutPattern(0x8000000000000001ull), 0);
    std::vector<uint8_t> other(db.Cluster(1), db.Cluster(1) + 4096);
    // The cluster starts with its 4-byte record count; the five records of 32 bytes follow it.
    std::vector<uint8_t> records(db.Cluster(0) + 4, db.Cluster(0) + 4 + 5 * 32);

    host.log.Clear();
    EXPECT_EQ(db.Del(ids[c.position]), 0);
    EXPECT_TRUE(
        host.log.ContainsAt(500, "tavo\tDeleteRecord " + Hex16(ids[c.position]) + " - deleted"))
        << host.log.Dump();
    ASSERT_EQ(db.CountIn(0), 4u);
    // The freed slot at the end keeps its old bytes: deleting the last
    // record moves nothing at all.
    EXPECT_EQ(std::memcmp(db.Cluster(0) + 4 + 4 * 32, records.data() + 4 * 32, 32), 0);
    if (c.position == 4) {
      EXPECT_EQ(std::memcmp(db.Cluster(0) + 4, records.data(), 4 * 32), 0);
    }
    std::vector<uint64_t> want;
    for (size_t k = 0; k < 5; ++k)
      if (k != c.position) want.push_back(ids[k]);
    std::vector<uint8_t> out(16);
    for (uint32_t k = 0; k < 4; ++k) {
      EXPECT_EQ(tavo::Load64(db.Record(0, k)), want[k]) << k;
      // Reading the payload back through its ID shows that whole records moved, not just their
      // IDs.
      ASSERT_EQ(db.Get(want[k], out.data()), 0);
      EXPECT_EQ(out, db.Pattern(want[k]));
    }
    EXPECT_EQ(std::vector<uint8_t>(db.Cluster(1), db.Cluster(1) + 4096), other);

    // Twice: the second one finds nothing and changes nothing.
    std::vector<uint8_t> before = modtest::ViewBytes(db);
    host.log.Clear();
    EXPECT_EQ(db.Del(ids[c.position]), errNOT_FOUND);
    // A miss is logged at level 400, while a successful delete uses 500.
    EXPECT_TRUE(
        host.log.ContainsAt(400, "tavo\tDeleteRecord " + Hex16(ids[c.position]) + " - not found"));
    EXPECT_EQ(modtest::ViewBytes(db), before);
  }
}

TEST_F(RecordMethods, DeletingTheOnlyRecordLeavesAnEmptyCluster) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0), 0);
  ASSERT_EQ(db.PutPattern(0xFEDCBA9876543210ull), 0);
  EXPECT_EQ(db.Del(0xFEDCBA9876543210ull), 0);
  EXPECT_TRUE(host.log.ContainsAt(500, "tavo\tDeleteRecord FEDCBA9876543210 - deleted"));
  // The count goes from 1 to 0 and the cluster stays usable: lookup and enumeration report a miss,
  // not a failure.
  EXPECT_EQ(db.CountIn(0), 0u);
  EXPECT_EQ(db.Get(0xFEDCBA9876543210ull, nullptr), errNOT_FOUND);
  EXPECT_EQ(db.Enum(0, nullptr, nullptr), errNOT_FOUND);
}

TEST_F(RecordMethods, InfoReportsTheShapeIntoTheArgumentsGiven) {
  Db db = host.Object();
  // The third argument is the value that Info later returns through its first output; the payload
  // size of 13 comes back through the third.
  ASSERT_EQ(db.InitNew(13, 0, 0xDEADBEEF), 0);
  uint32_t a = 1, b = 2, c = 3;
  EXPECT_EQ(db.Info(&a, &b, &c), 0);
  EXPECT_EQ(a, 0xDEADBEEFu);
  EXPECT_EQ(b, 8u);
  EXPECT_EQ(c, 13u);
  // Resetting all three shows which ones the following calls write: an output passed as null is
  // skipped and the call still succeeds.
  a = 1, b = 2, c = 3;
  EXPECT_EQ(db.Info(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(db.Info(nullptr, nullptr, &c), 0);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 13u);
  EXPECT_EQ(db.Info(nullptr, &b, nullptr), 0);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 8u);
}

TEST_F(RecordMethods, ClearLeavesOneEmptyClusterAndTheSize) {
  modtest::ScratchName name;
  Db db = host.Object(name.path);
  Db peer = host.Object(name.path);
  ASSERT_EQ(db.InitNew(16, 0x100000), 0);
  // The peer joins the region that the first object created, which is why two clients are expected
  // below.
  ASSERT_EQ(peer.InitNew(16), 0);
  std::vector<uint64_t> ids;
  // The odd multiplier keeps the 1000 IDs distinct modulo 2^64. Each step is about a thousandth of
  // the ID range, so they spread evenly over it and fill many clusters.
  for (uint64_t i = 0; i < 1000; ++i) ids.push_back(i * 0x0041C64E6DA3BC57ull);
  for (uint64_t id : ids) ASSERT_GE(db.PutPattern(id), 0);
  // This must be a copy, because the clear changes the header in place; the reference taken
  // afterwards reads the live one.
  const tavo::DatabaseHeader before = *db.header();
  // 0x100000 bytes are 256 clusters. Clusters 1 to 255 must keep their old bytes, since the clear
  // drops them from the index without wiping them.
  std::vector<uint8_t> tail(db.Cluster(1), db.Cluster(255) + 4096);

  host.log.Clear();
  EXPECT_EQ(db.Clear(), 0);
  EXPECT_TRUE(host.log.lines.empty()) << host.log.Dump();  // no trace when it works
  const tavo::DatabaseHeader& h = *db.header();
  EXPECT_EQ(h.dwClusters, 1u);
  EXPECT_EQ(h.dwIndexBits, 0u);
  EXPECT_EQ(h.dwIndexMask, 0u);
  EXPECT_EQ(db.CountIn(0), 0u);
  EXPECT_EQ(h.dwDatabaseSize, before.dwDatabaseSize);
  EXPECT_EQ(h.dwClients, 2u);
  EXPECT_EQ(std::memcmp(h.CheckSum, before.CheckSum, 16), 0);
  EXPECT_EQ(std::vector<uint8_t>(db.Cluster(1), db.Cluster(255) + 4096), tail);

  // Both objects must miss every ID: the peer made no call of its own, but it reads the same
  // header.
  for (uint64_t id : ids) {
    ASSERT_EQ(db.Get(id, nullptr), errNOT_FOUND);
    ASSERT_EQ(peer.Get(id, nullptr), errNOT_FOUND);
  }
  host.log.Clear();
  EXPECT_EQ(peer.Enum(0, nullptr, nullptr), errNOT_FOUND);
  EXPECT_TRUE(host.log.ContainsAt(600, "tavo\tEnumRecords: record not found"));

  // Every ID now has index 0.
  ASSERT_EQ(peer.PutPattern(0xFFFFFFFFFFFFFFFFull), 0);
  EXPECT_EQ(db.CountIn(0), 1u);
  EXPECT_EQ(tavo::Load64(db.Record(0, 0)), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(db.header()->dwDatabaseSize, before.dwDatabaseSize);

  // A clear of one empty cluster changes nothing.
  ASSERT_EQ(db.Del(0xFFFFFFFFFFFFFFFFull), 0);
  std::vector<uint8_t> empty = modtest::ViewBytes(db);
  EXPECT_EQ(db.Clear(), 0);
  EXPECT_EQ(modtest::ViewBytes(db), empty);
}

TEST_F(RecordMethods, EnumerationWalksTheIdsInOrderAcrossEmptyClusters) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0x8000), 0);  // eight clusters: the top three bits
  const uint64_t ids[] = {0x6000000000000001ull, 0x6FFFFFFFFFFFFFFFull, 0x7000000000000000ull,
                          0xE000000000000000ull, 0xE123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull};
  // Storing from the highest ID down means that ascending order can't come from the order of
  // arrival.
  for (size_t i = std::size(ids); i-- > 0;) ASSERT_EQ(db.PutPattern(ids[i], 9), 0);
  // The leading digits 6 and 7 have the top bits 011, which is cluster 3; E and F have 111,
  // cluster 7. Enumeration must therefore skip clusters 0 to 2 and 4 to 6.
  ASSERT_EQ(db.CountIn(3), 3u);
  ASSERT_EQ(db.CountIn(7), 3u);
  std::vector<uint8_t> before = modtest::ViewBytes(db);

  // The ordinal counts through the whole database: 0 to 2 lie in cluster 3, and 3 is the first
  // record of cluster 7.
  for (uint32_t n = 0; n < std::size(ids); ++n) {
    uint64_t id = 0;
    std::vector<uint8_t> out(16);
    EXPECT_EQ(db.Enum(n, &id, out.data()), 0);
    EXPECT_EQ(id, ids[n]) << n;
    EXPECT_EQ(out, db.Pattern(ids[n], 9)) << n;
  }
  host.log.Clear();
  uint64_t id = 0x1234;
  std::vector<uint8_t> out(16, 0xEE);
  // Six records make 5 the last valid ordinal, so 6 is the first miss. Neither output may be
  // written then.
  EXPECT_EQ(db.Enum(std::size(ids), &id, out.data()), errNOT_FOUND);
  EXPECT_EQ(db.Enum(0xFFFFFFFFu, &id, out.data()), errNOT_FOUND);
  EXPECT_TRUE(host.log.ContainsAt(600, "tavo\tEnumRecords: record not found"));
  EXPECT_EQ(id, 0x1234u);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
  EXPECT_EQ(db.Enum(2, nullptr, nullptr), 0);
  // Reading this way is no access: counts and days stay.
  EXPECT_EQ(modtest::ViewBytes(db), before);

  ASSERT_EQ(db.Clear(), 0);
  EXPECT_EQ(db.Enum(0, &id, nullptr), errNOT_FOUND);
}

}  // namespace
