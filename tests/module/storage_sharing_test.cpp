// Regions shared by file name across objects and processes: attach and
// create, the client count, the end of a region with its last holder (also
// a killed one), growth seen by other processes, refused shapes and headers.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/fixture.h"

namespace {

using modtest::Db;
using modtest::ModuleHost;
using modtest::ScratchName;
using testsupport::Gate;

// Tests for the region's backing file by path, without attaching. An attach would itself change
// the client count and keep the region alive, so the checks on a region's end need a look from
// outside.
bool ShmExists(const Db& db) { return access(modtest::ShmPath(db).c_str(), F_OK) == 0; }

// IDs spread over the top bits, so a region grows evenly.
uint64_t SpreadId(uint64_t i) {
  // The splitmix64 mixing steps. The addition, the xor-shifts and the odd multipliers can each be
  // undone, so different inputs give different IDs. The tests that count or look up records rely
  // on that: 700 inputs make 700 records.
  uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// gtest builds a new fixture for each test. The Db objects are locals of the test bodies, so they
// are destroyed before the name and the host they were made from.
class Sharing : public testing::Test {
 protected:
  ModuleHost host;
  ScratchName name;
};

TEST_F(Sharing, TwoObjectsWithOneFileNameShareOneRegion) {
  Db a = host.Object(name.path);
  Db b = host.Object(name.path);
  ASSERT_EQ(a.InitNew(16, 0x4000), 0);
  ASSERT_EQ(b.InitNew(16, 0x100000), 0);  // the second request size is not used
  EXPECT_STREQ(a.data()->szMappingName, b.data()->szMappingName);
  // The log line tells attach from create. Equal mapping names alone would not show that b joined
  // the region a had made.
  EXPECT_TRUE(host.log.Contains(std::string("tavo\tOpenMappedFile: connected to MMF '") +
                                b.data()->szMappingName + "'"));
  // The first request decides: 0x4000 / 4096 = 4 clusters. Had b's 0x100000 been used, this would
  // be 256.
  EXPECT_EQ(b.header()->dwClusters, 4u);
  EXPECT_EQ(a.header()->dwClients, 2u);
  EXPECT_EQ(b.header()->dwClients, 2u);
  EXPECT_NE(a.data()->pMappingView, b.data()->pMappingView);  // a view each

  ASSERT_EQ(a.PutPattern(0x4000000000000001ull), 0);
  std::vector<uint8_t> out(16);
  ASSERT_EQ(b.Get(0x4000000000000001ull, out.data()), 0);
  EXPECT_EQ(out, a.Pattern(0x4000000000000001ull));

  // A record-sized write through one view shows in the other.
  uint8_t* at = a.Cluster(3) + 4096 - 64;
  // A record is the payload plus 16 bytes, here 16 + 16 = 32. The loop writes straight into the
  // view at bytes 4032 to 4063 of the cluster and goes past Put, so the check covers shared memory
  // and not the record code.
  for (int i = 0; i < 32; ++i) at[i] = static_cast<uint8_t>(0xC0 + i);
  EXPECT_EQ(std::memcmp(b.Cluster(3) + 4096 - 64, at, 32), 0);

  b.Close();
  EXPECT_EQ(a.header()->dwClients, 1u);
  EXPECT_EQ(a.Get(0x4000000000000001ull, nullptr), 0);
}

TEST_F(Sharing, TwoProcessesSeeEachOthersWrites) {
  Db a = host.Object(name.path);
  ASSERT_EQ(a.InitNew(16, 0x4000), 0);
  ASSERT_EQ(a.PutPattern(0x1111), 0);
  uint8_t* mark = a.Cluster(3) + 4096 - 64;
  for (int i = 0; i < 32; ++i) mark[i] = static_cast<uint8_t>(i * 7);
  const std::string file = name.path;

  // The child answers with its return code, a different number for each step, because a failed
  // gtest check in another process would not reach this one's result. Zero means all steps passed.
  int rc = testsupport::RunChild([&] {
    Db b = host.Object(file);
    if (b.InitNew(16, 0) != 0) return 1;
    // Two clients are the parent's a and this b. Since b is local to the lambda, it leaves when
    // the lambda returns, and the parent then finds the count at 1 again.
    if (b.header()->dwClients != 2) return 2;
    std::vector<uint8_t> out(16);
    // Pattern derives the expected bytes from the ID and an optional second argument, so either
    // process can work them out alone and nothing but the region has to pass between them.
    if (b.Get(0x1111, out.data()) != 0 || out != b.Pattern(0x1111)) return 3;
    const uint8_t* seen = b.Cluster(3) + 4096 - 64;
    for (int i = 0; i < 32; ++i)
      if (seen[i] != static_cast<uint8_t>(i * 7)) return 4;
    uint8_t* back = b.Cluster(2) + 4096 - 32;
    for (int i = 0; i < 32; ++i) back[i] = static_cast<uint8_t>(0xF0 ^ i);
    // The other direction: the child stores a record and the parent reads it after the child has
    // ended. The region survives the child because a still holds it.
    if (b.PutPattern(0xC000000000002222ull, 5) != 0) return 5;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(a.header()->dwClients, 1u);
  std::vector<uint8_t> out(16);
  ASSERT_EQ(a.Get(0xC000000000002222ull, out.data()), 0);
  EXPECT_EQ(out, a.Pattern(0xC000000000002222ull, 5));
  const uint8_t* back = a.Cluster(2) + 4096 - 32;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(back[i], static_cast<uint8_t>(0xF0 ^ i)) << i;
}

TEST_F(Sharing, ObjectsWithoutAFileNameGetPrivateRegions) {
  Db a = host.Object();
  Db b = host.Object();
  ASSERT_EQ(a.InitNew(16), 0);
  ASSERT_EQ(b.InitNew(16), 0);
  EXPECT_STREQ(a.data()->szMappingName, "");
  // InitNew has already returned 0 here, so the failed CreateFile is logged but does not become an
  // error of the call.
  EXPECT_TRUE(
      host.log.ContainsAt(600, "tavo\tOpenMappedFile: CreateFile failed with error=0x00000002"))
      << host.log.Dump();
  EXPECT_EQ(a.header()->dwClients, 1u);
  EXPECT_EQ(b.header()->dwClients, 1u);
  ASSERT_EQ(a.PutPattern(42), 0);
  EXPECT_EQ(b.Get(42, nullptr), errNOT_FOUND);
  ASSERT_EQ(b.PutPattern(43), 0);
  a.Close();
  EXPECT_EQ(b.Get(43, nullptr), 0);
  EXPECT_EQ(b.Get(42, nullptr), errNOT_FOUND);
}

TEST_F(Sharing, ClientCountStaysExact) {
  Db a = host.Object(name.path);
  Db b = host.Object(name.path);
  Db c = host.Object(name.path);
  ASSERT_EQ(a.InitNew(16, 0x4000), 0);
  // All three objects exist, yet the count is 1: an object joins by InitNew, not by being
  // constructed.
  EXPECT_EQ(a.header()->dwClients, 1u);
  ASSERT_EQ(b.InitNew(16), 0);
  ASSERT_EQ(c.InitNew(16), 0);
  EXPECT_EQ(a.header()->dwClients, 3u);
  ASSERT_EQ(a.PutPattern(0x8000000000000007ull), 0);

  // Attaching again leaves and rejoins: no change.
  ASSERT_EQ(b.InitNew(16), 0);
  EXPECT_EQ(a.header()->dwClients, 3u);
  EXPECT_EQ(b.Get(0x8000000000000007ull, nullptr), 0);

  struct Shape {
    uint32_t dbId, idSize, dataSize;
  };
  // Each shape changes one of the three fields, database ID, ID size or data size, so each
  // comparison in the attach is tested by itself.
  for (Shape s : {Shape{8, 8, 16}, Shape{7, 16, 16}, Shape{7, 8, 17}}) {
    SCOPED_TRACE(testing::Message() << s.dbId << "/" << s.idSize << "/" << s.dataSize);
    tavo::DatabaseHeader before;
    std::memcpy(&before, a.header(), sizeof before);
    std::vector<uint8_t> clusters = modtest::ViewBytes(a);
    // Cleared in each round, or the message of an earlier shape would satisfy the check below.
    host.log.Clear();
    Db d = host.Object(name.path);
    EXPECT_EQ(d.InitNew(s.dataSize, 0, s.dbId, s.idSize), errOBJECT_ALREADY_EXISTS);
    EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tCreate mapped errOBJECT_ALREADY_EXISTS"));
    EXPECT_EQ(d.header(), nullptr);
    EXPECT_EQ(d.data()->pMappingView, nullptr);
    EXPECT_EQ(d.Get(0x8000000000000007ull, nullptr), errNOT_INITIALIZED);
    // The snapshot includes dwClients, so this also shows that the refused attach did not leave a
    // count behind, even before d is closed.
    EXPECT_EQ(std::memcmp(a.header(), &before, sizeof before), 0);
    EXPECT_EQ(modtest::ViewBytes(a), clusters);
    // Closing an object that never joined must not take a client away: the count has to stay 3,
    // not drop to 2.
    d.Close();
    EXPECT_EQ(a.header()->dwClients, 3u);
  }

  c.Close();
  EXPECT_EQ(a.header()->dwClients, 2u);
  b.Close();
  EXPECT_EQ(a.header()->dwClients, 1u);

  // The only client attaching again ends its region first: a new, empty one.
  host.log.Clear();
  ASSERT_EQ(a.InitNew(16, 0x4000), 0);
  // This message marks the create path: the attach was tried first and found no region under the
  // name.
  EXPECT_TRUE(host.log.Contains("tavo\tOpen mapped (existing) file failed"));
  EXPECT_EQ(a.header()->dwClients, 1u);
  EXPECT_EQ(a.Get(0x8000000000000007ull, nullptr), errNOT_FOUND);
}

TEST_F(Sharing, ARegionEndsWithItsLastHolder) {
  {
    Db a = host.Object(name.path);
    Db b = host.Object(name.path);
    ASSERT_EQ(a.InitNew(16), 0);
    ASSERT_EQ(b.InitNew(16), 0);
    ASSERT_EQ(a.PutPattern(5), 0);
    ASSERT_TRUE(ShmExists(a));
    // The creator leaves first. The region belongs to whoever still holds it, so b keeps both the
    // file and the record.
    a.Close();
    EXPECT_TRUE(ShmExists(b));
    EXPECT_EQ(b.Get(5, nullptr), 0);
    std::string shm = modtest::ShmPath(b);
    b.Close();
    EXPECT_NE(access(shm.c_str(), F_OK), 0);
  }
  host.log.Clear();
  Db c = host.Object(name.path);
  ASSERT_EQ(c.InitNew(16), 0);
  EXPECT_TRUE(host.log.Contains("tavo\tOpen mapped (existing) file failed"));
  EXPECT_EQ(c.Get(5, nullptr), errNOT_FOUND);
  EXPECT_EQ(c.header()->dwClients, 1u);
}

TEST_F(Sharing, ARegionEndsWithItsLastHolderKilled) {
  Gate ready;
  const std::string file = name.path;
  int pid = testsupport::Spawn([&] {
    Db b = host.Object(file);
    if (b.InitNew(16) != 0) return 1;
    for (uint64_t i = 1; i <= 50; ++i)
      if (b.PutPattern(SpreadId(i)) != 0) return 2;
    // Opened after the last Put, so the kill cannot come before the region holds all 50 records.
    ready.Open();
    // The child must never return from here: leaving the lambda would destroy b and close it in
    // the normal way, and the test needs a holder that ends without any cleanup.
    for (;;) pause();
  });
  ASSERT_TRUE(ready.WaitOpen());
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // A death by signal is reported as 128 plus the signal number, 137 for SIGKILL. Waiting also
  // makes sure the holder is really gone before c looks for the region.
  EXPECT_EQ(testsupport::Wait(pid), 128 + SIGKILL);

  Db c = host.Object(name.path);
  ASSERT_EQ(c.InitNew(16), 0);
  EXPECT_TRUE(host.log.Contains("tavo\tOpen mapped (existing) file failed"));
  EXPECT_EQ(c.header()->dwClients, 1u);
  EXPECT_TRUE(c.Ids().empty());
  for (uint64_t i = 1; i <= 50; ++i) EXPECT_EQ(c.Get(SpreadId(i), nullptr), errNOT_FOUND);
  // Fresh and zero-filled, not the dead holder's bytes under a new header.
  std::vector<uint8_t> view = modtest::ViewBytes(c);
  // The first 4096 bytes are the header, which the new region has filled in, so the check for
  // zeros starts at the first cluster.
  for (size_t i = 4096; i < view.size(); ++i) ASSERT_EQ(view[i], 0) << i;
}

TEST_F(Sharing, ClientCountIsRepairedAfterAHolderWasKilled) {
  Db a = host.Object(name.path);
  ASSERT_EQ(a.InitNew(16), 0);
  const std::string file = name.path;
  // The gates fix the order: the victim attaches, then the survivor, then the victim dies and c
  // attaches, and only then does the survivor read the count.
  Gate readyVictim, readySurvivor, check;

  int victim = testsupport::Spawn([&] {
    Db b = host.Object(file);
    if (b.InitNew(16) != 0) return 1;
    readyVictim.Open();
    for (;;) pause();
  });
  ASSERT_TRUE(readyVictim.WaitOpen());
  int survivor = testsupport::Spawn([&] {
    Db s = host.Object(file);
    if (s.InitNew(16) != 0) return 1;
    readySurvivor.Open();
    if (!check.WaitOpen()) return 2;
    uint32_t seen = s.header()->dwClients;
    // The offset of 10 keeps a wrong count apart from the codes 1 and 2. A count of 4, for
    // example, ends the child with 14.
    return seen == 3 ? 0 : 10 + static_cast<int>(seen);
  });
  ASSERT_TRUE(readySurvivor.WaitOpen());
  EXPECT_EQ(a.header()->dwClients, 3u);

  ASSERT_EQ(kill(victim, SIGKILL), 0);
  EXPECT_EQ(testsupport::Wait(victim), 128 + SIGKILL);

  // The next attach counts the live holders again: a, the survivor and c.
  Db c = host.Object(name.path);
  ASSERT_EQ(c.InitNew(16), 0);
  // The killed victim never lowered the count, so it still stood at 3. Adding one for c would give
  // 4; counting the live holders gives 3.
  EXPECT_EQ(c.header()->dwClients, 3u);
  check.Open();
  EXPECT_EQ(testsupport::Wait(survivor), 0);
  // The survivor has returned and so left in the normal way, which leaves a and c.
  EXPECT_EQ(a.header()->dwClients, 2u);
  c.Close();
  EXPECT_EQ(a.header()->dwClients, 1u);
}

TEST_F(Sharing, KilledHoldersAloneLeaveTheLastLiveObjectAtOne) {
  Db a = host.Object(name.path);
  ASSERT_EQ(a.InitNew(16), 0);
  const std::string file = name.path;
  std::vector<int> pids;
  for (int i = 0; i < 2; ++i) {
    // A new gate for each child: one shared gate would already be open in the second round, and
    // the parent would go on before that child had attached.
    Gate ready;
    pids.push_back(testsupport::Spawn([&] {
      Db b = host.Object(file);
      if (b.InitNew(16) != 0) return 1;
      ready.Open();
      for (;;) pause();
    }));
    ASSERT_TRUE(ready.WaitOpen());
  }
  EXPECT_EQ(a.header()->dwClients, 3u);
  for (int pid : pids) {
    kill(pid, SIGKILL);
    testsupport::Wait(pid);
  }
  // A second object joins and leaves; the count follows the live holders.
  Db b = host.Object(name.path);
  ASSERT_EQ(b.InitNew(16), 0);
  // Both killed holders are still in the old count of 3. The attach drops them and adds b, giving
  // 2 and not 4.
  EXPECT_EQ(a.header()->dwClients, 2u);
  b.Close();
  EXPECT_EQ(a.header()->dwClients, 1u);
}

TEST_F(Sharing, AShapeWithoutRoomForOneRecordIsRefused) {
  struct Case {
    uint32_t dataSize;
    tERROR want;
  };
  // The boundary: 4076 + 16 = 4092 bytes is accepted with one record per cluster, while 4093 is
  // refused although it is below 4096, so a record cannot take up the whole cluster.
  for (Case c : {Case{4076, 0}, Case{4077, errFAILURE}, Case{4096, errFAILURE}}) {
    SCOPED_TRACE(c.dataSize);
    host.log.Clear();
    // Local to the loop body, so the region made for 4076 ends before 4077 is tried under the same
    // name. Otherwise the later cases would meet an existing region, and the file check would find
    // it.
    Db db = host.Object(name.path);
    EXPECT_EQ(db.InitNew(c.dataSize), c.want);
    if (c.want == 0) {
      EXPECT_EQ(db.header()->RecordsPerCluster, 1u);
      continue;
    }
    EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tInitNew: a record of " +
                                             std::to_string(c.dataSize + 16) +
                                             " bytes does not fit a cluster of 4096 bytes"))
        << host.log.Dump();
    EXPECT_EQ(db.header(), nullptr);
    EXPECT_EQ(db.data()->hMapping, nullptr);
    EXPECT_FALSE(ShmExists(db));
    EXPECT_EQ(db.PutPattern(1), errNOT_INITIALIZED);
  }
}

// Payload sizes whose record size wraps 32 bits would give a record
// smaller than its own fields: refused, nothing created.
TEST_F(Sharing, AShapeWhoseRecordSizeWrapsIsRefused) {
  // With 16 added in 32 bits these wrap to 4, 8 and 15, small values that would pass a test of
  // whether the record fits a cluster.
  for (uint32_t dataSize : {0xFFFFFFF4u, 0xFFFFFFF8u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(dataSize);
    host.log.Clear();
    Db db = host.Object(name.path);
    EXPECT_EQ(db.InitNew(dataSize), errFAILURE);
    EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tInitNew: shape refused: bad record size"))
        << host.log.Dump();
    EXPECT_EQ(db.header(), nullptr);
    EXPECT_FALSE(ShmExists(db));
  }
}

TEST_F(Sharing, ARequestBeyondTheCapacityFailsAtTheView) {
  Db db = host.Object(name.path);
  // 0x200000 asks for 512 clusters, twice the capacity of 256. The failure comes when the view is
  // mapped, after the region was created, so the file check below shows that it was removed again.
  EXPECT_EQ(db.InitNew(16, 0x200000), errFAILURE);
  EXPECT_TRUE(host.log.ContainsAt(
      300, "tavo\tCreateMappedFile: MapViewOfFile failed with error=0x0000000C"))
      << host.log.Dump();
  EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tCreate mapped file failed errFAILURE"));
  EXPECT_EQ(db.header(), nullptr);
  EXPECT_FALSE(ShmExists(db));

  // The whole capacity is fine: 0x180000 rounds down to 256 clusters.
  ASSERT_EQ(db.InitNew(16, 0x180000), 0);
  EXPECT_EQ(db.header()->dwClusters, 256u);
  // 256 clusters of 0x1000 bytes plus the 0x1000 byte header.
  EXPECT_EQ(db.header()->dwDatabaseSize, 0x101000u);
}

TEST_F(Sharing, AGrowthByOneProcessIsSeenByAnotherAfterItsRemap) {
  Db a = host.Object(name.path);
  ASSERT_EQ(a.InitNew(16, 0), 0);
  const std::string file = name.path;
  constexpr uint64_t kCount = 700;
  int rc = testsupport::RunChild([&] {
    Db b = host.Object(file);
    if (b.InitNew(16, 0) != 0) return 1;
    for (uint64_t i = 0; i < kCount; ++i)
      if (b.PutPattern(SpreadId(i), 3) != 0) return 2;
    // 700 records of 32 bytes are 22400 bytes, more than five clusters can hold. Cluster counts
    // are powers of two, so the region must have reached at least 8.
    return b.header()->dwClusters >= 8 ? 0 : 3;
  });
  ASSERT_EQ(rc, 0);
  // Nothing has told this object yet: its view is still the one-cluster one.
  EXPECT_EQ(a.data()->dwMappedSize, 0x2000u);
  // The header lies in shared memory, so the new size shows even through the old view, while
  // dwMappedSize belongs to this object and has not moved from header plus one cluster.
  const uint32_t grown = a.header()->dwDatabaseSize;
  EXPECT_GT(grown, 0x2000u);

  std::vector<uint8_t> out(16);
  for (uint64_t i = 0; i < kCount; ++i) {
    // No explicit remap is made: Get itself has to bring the view up to the grown size before it
    // can reach records in the new clusters.
    ASSERT_EQ(a.Get(SpreadId(i), out.data()), 0) << i;
    ASSERT_EQ(out, a.Pattern(SpreadId(i), 3)) << i;
  }
  EXPECT_EQ(a.data()->dwMappedSize, grown);
  EXPECT_EQ(a.Ids().size(), kCount);
  EXPECT_TRUE(a.Sound());
}

// A region whose header breaks the layout's invariants is repaired by the
// attach before it joins, under the region lock, from what the control
// block keeps and the rules: nothing later is steered outside the view by
// it, and the holder sees the header put back.
TEST_F(Sharing, AnAttachRepairsACorruptedHeaderBeforeItJoins) {
  Db a = host.Object(name.path);
  ASSERT_EQ(a.InitNew(16, 0x2000), 0);
  ASSERT_EQ(a.PutPattern(9), 0);
  tavo::DatabaseHeader good;
  std::memcpy(&good, a.header(), sizeof good);

  struct Case {
    uint32_t offset, value;
    const char* why;
  };
  // Each case overwrites one 32-bit field at a byte offset and names the reason expected in the
  // log. At 0x44, 200 records of 32 bytes would need 6400 bytes of a 4096 byte cluster; at 0x28,
  // 0x1000 covers the header but not the two clusters.
  const Case cases[] = {
      {0x00, 0x4F564158, "bad signature"},  // "XAVO"
      {0x04, 0x00020000, "unsupported version"}, {0x18, 40, "bad cluster count"},
      {0x1C, 0x12345678, "bad index mask"},      {0x20, 3, "bad cluster count"},
      {0x24, 8192, "bad header size"},           {0x28, 0x1000, "database size below its clusters"},
      {0x2C, 100, "bad cluster size"},           {0x40, 33, "bad record size"},
      {0x44, 200, "bad records per cluster"},    {0x44, 0, "bad records per cluster"},
      // A size no view of the region can cover.
      {0x28, 0x7FFFF000, "database size beyond the region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << c.offset << " = 0x" << c.value);
    // Starts each case from the sound header, so one damaged field is tested at a time. Its saved
    // client count of 1 is right again too, as the b of the round before has been destroyed.
    std::memcpy(a.header(), &good, sizeof good);
    tavo::Store32(reinterpret_cast<uint8_t*>(a.header()) + c.offset, c.value);
    host.log.Clear();
    Db b = host.Object(name.path);
    EXPECT_EQ(b.InitNew(16, 0x2000), 0) << host.log.Dump();
    EXPECT_TRUE(host.log.ContainsAt(300, std::string("tavo\tOpenMappedFile: region ") +
                                             a.data()->szMappingName + " damaged (" + c.why +
                                             "); repaired first"))
        << host.log.Dump();
    EXPECT_EQ(b.Get(9, nullptr), 0);
    // The holder that was attached during the damage must go on working as well, without a new
    // InitNew.
    EXPECT_EQ(a.Get(9, nullptr), 0);
    EXPECT_EQ(a.header()->dwClients, 2u);
    tavo::DatabaseHeader now;
    std::memcpy(&now, a.header(), sizeof now);
    // The count is the one field that rightly differs, 2 now against 1 in the snapshot. Made
    // equal, it lets the whole header be compared byte for byte.
    now.dwClients = good.dwClients;
    EXPECT_EQ(std::memcmp(&now, &good, sizeof now), 0);
    EXPECT_TRUE(a.Sound());
  }

  // Last, an attach to an undamaged header, to show that the repairs left the region fit for
  // normal use.
  std::memcpy(a.header(), &good, sizeof good);
  Db b = host.Object(name.path);
  ASSERT_EQ(b.InitNew(16, 0x2000), 0);
  EXPECT_EQ(a.header()->dwClients, 2u);
  EXPECT_EQ(b.Get(9, nullptr), 0);
}

}  // namespace
