// Growth of a region: doubling the clusters and splitting them in place,
// driven through updates, up to the size limit and the mapping's capacity.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mman.h>

#include "module/fixture.h"
#include "tavo/storage/expand.h"
#include "tavo/storage/mapped_file.h"

namespace {

using modtest::Db;
using modtest::ModuleHost;

size_t CountLines(const testsupport::TraceLog& log, uint32_t level, const std::string& text) {
  size_t n = 0;
  for (const auto& l : log.lines)
    if (l.first == level && l.second.find(text) != std::string::npos) ++n;
  return n;
}

// Every stored ID is found with its payload, enumeration gives them in
// ascending order, and the clusters are sound.
void ExpectHolds(Db& db, const std::set<uint64_t>& ids, uint32_t salt = 0) {
  std::vector<uint8_t> out(db.DataSize());
  for (uint64_t id : ids) {
    ASSERT_EQ(db.Get(id, out.data()), 0) << std::hex << id;
    ASSERT_EQ(out, db.Pattern(id, salt)) << std::hex << id;
  }
  EXPECT_EQ(db.Ids(), std::vector<uint64_t>(ids.begin(), ids.end()));
  EXPECT_TRUE(db.Sound());
}

// The threads of this process.
size_t Threads() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

class Expansion : public testing::Test {
 protected:
  ModuleHost host;
  std::set<uint64_t> stored;

  void Put(Db& db, uint64_t id) {
    ASSERT_GE(db.PutPattern(id), 0) << std::hex << id;
    stored.insert(id);
  }
};

TEST_F(Expansion, FromOneClusterToTwoToFourKeepsEveryRecord) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0), 0);
  ASSERT_EQ(db.header()->RecordsPerCluster, 127u);
  // Top two bits cycle through 0..3, so the first split halves the cluster.
  for (uint64_t i = 0; i < 127; ++i) Put(db, (i % 4) << 62 | (i << 20) | 1);
  ASSERT_EQ(db.header()->dwClusters, 1u);
  ASSERT_EQ(db.CountIn(0), 127u);

  Put(db, 0x0000000000000077ull);
  const tavo::DatabaseHeader* h = db.header();
  EXPECT_EQ(h->dwClusters, 2u);
  EXPECT_EQ(h->dwIndexBits, 1u);
  EXPECT_EQ(h->dwIndexMask, 0x80000000u);
  EXPECT_EQ(h->dwDatabaseSize, 0x3000u);
  EXPECT_EQ(db.data()->dwMappedSize, 0x3000u);
  EXPECT_EQ(CountLines(host.log, 100, "tavo\tExpandDatabase returned"), 1u);
  EXPECT_TRUE(host.log.ContainsAt(500, "tavo\tEnter ExpandDatabase method"));
  EXPECT_TRUE(
      host.log.ContainsAt(500, "tavo\tLeave ExpandDatabase method, ret tERROR = 0x00000000"));
  EXPECT_EQ(db.CountIn(0) + db.CountIn(1), 128u);
  ExpectHolds(db, stored);

  // Fill cluster 0 (bit 63 clear) until it must split again.
  for (uint64_t i = 0; db.header()->dwClusters == 2; ++i) Put(db, (i % 2) << 62 | (i << 24) | 3);
  h = db.header();
  EXPECT_EQ(h->dwClusters, 4u);
  EXPECT_EQ(h->dwIndexMask, 0xC0000000u);
  EXPECT_EQ(h->dwDatabaseSize, 0x5000u);
  for (uint32_t j = 0; j < 4; ++j)
    for (uint32_t k = 0; k < db.CountIn(j); ++k)
      EXPECT_EQ(tavo::Load64(db.Record(j, k)) >> 62, j) << j << "/" << k;
  ExpectHolds(db, stored);
}

TEST_F(Expansion, OneUpdateDoublesAsOftenAsItsClusterStaysFull) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0), 0);
  // Every ID has bit 63 set: the first split leaves cluster 0 empty and
  // cluster 1 full, so the same update splits once more.
  for (uint64_t i = 0; i < 127; ++i) Put(db, 1ull << 63 | (i % 2) << 62 | i);
  host.log.Clear();
  Put(db, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(CountLines(host.log, 100, "tavo\tExpandDatabase returned"), 2u) << host.log.Dump();
  EXPECT_EQ(db.header()->dwClusters, 4u);
  EXPECT_EQ(db.CountIn(0), 0u);
  EXPECT_EQ(db.CountIn(1), 0u);
  EXPECT_EQ(db.CountIn(2), 64u);
  EXPECT_EQ(db.CountIn(3), 64u);
  ExpectHolds(db, stored);
}

TEST_F(Expansion, GrowsThroughManyDoublingsAndFindsEverything) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(5, 0), 0);
  uint64_t x = 0x243F6A8885A308D3ull;
  for (int i = 0; i < 6000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    Put(db, x);
  }
  EXPECT_GE(db.header()->dwClusters, 32u);
  EXPECT_EQ(db.header()->dwDatabaseSize, 4096u + db.header()->dwClusters * 4096u);
  ExpectHolds(db, stored);
}

TEST_F(Expansion, StopsWithSizeLimitAndChangesNothing) {
  struct Case {
    uint32_t maxSize, requested, clusters;
  };
  for (Case c : {Case{0x100000, 0x100000, 256}, Case{0x4000, 0x4000, 4}, Case{0x1000, 0, 1}}) {
    SCOPED_TRACE(c.maxSize);
    Db db = host.Object("", 0, c.maxSize);
    ASSERT_EQ(db.InitNew(16, c.requested), 0);
    ASSERT_EQ(db.header()->dwClusters, c.clusters);
    ASSERT_EQ(db.PutPattern(0x8000000000000000ull), 0);
    std::vector<uint8_t> before = modtest::ViewBytes(db);
    host.log.Clear();
    {
      modtest::HeldLock lock(db);
      ASSERT_GE(lock.result(), 0);
      EXPECT_EQ(tavo::ExpandDatabase(db.obj), errSIZE_LIMIT);
    }
    EXPECT_EQ(modtest::ViewBytes(db), before);
    EXPECT_EQ(db.data()->dwMappedSize, before.size());
    EXPECT_FALSE(host.log.Contains("tavo\tLeave ExpandDatabase method"));
  }
}

TEST_F(Expansion, UpdatesStopGrowingAtTheLimit) {
  Db db = host.Object("", 0, 0x4000);
  ASSERT_EQ(db.InitNew(16, 0), 0);
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 4 * 127 + 50; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ASSERT_GE(db.PutPattern(x), 0);
  }
  EXPECT_EQ(db.header()->dwClusters, 4u);
  EXPECT_EQ(db.header()->dwDatabaseSize, 0x5000u);
  EXPECT_TRUE(host.log.ContainsAt(400, "discarded"));
  EXPECT_TRUE(db.Sound());
}

TEST_F(Expansion, WithoutAHeaderIsNotInitialized) {
  Db db = host.Object();
  EXPECT_EQ(tavo::ExpandDatabase(db.obj), errNOT_INITIALIZED);
  EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tExpandDatabase: database not initialized"));
}

// An object allowed more than the region's creator grows the region only
// as far as its capacity, then evicts there as the creator does: never an
// error for want of a mapping it cannot have.
TEST_F(Expansion, BeyondTheCreatorsCapacityAJoinerEvicts) {
  modtest::ScratchName name;
  Db small = host.Object(name.path, 0, 0x2000);
  Db large = host.Object(name.path, 0, 0x10000000);
  ASSERT_EQ(small.InitNew(16, 0), 0);
  ASSERT_EQ(large.InitNew(16, 0), 0);
  host.log.Clear();
  for (uint64_t k = 0; k < 2000; ++k)
    ASSERT_GE(large.PutPattern(k * 0x9E3779B97F4A7C15ull), 0) << k << host.log.Dump();
  EXPECT_FALSE(host.log.ContainsAt(300, "failed")) << host.log.Dump();
  EXPECT_TRUE(host.log.ContainsAt(400, "discarded"));
  EXPECT_EQ(large.header()->dwClusters, 2u);
  EXPECT_EQ(large.Get(1999 * 0x9E3779B97F4A7C15ull, nullptr), 0);
  EXPECT_TRUE(large.Sound());
  // The creator, at its own limit, evicts the same way.
  EXPECT_EQ(small.PutPattern(0x00000000FFFFFFFFull), 0);
  EXPECT_TRUE(small.Sound());
}

// After a clear the region has one cluster again, while its size stays;
// the next doubling maps every view smaller.
TEST_F(Expansion, AfterAClearTheNextDoublingShrinksTheViews) {
  modtest::ScratchName name;
  Db a = host.Object(name.path);
  Db b = host.Object(name.path);
  ASSERT_EQ(a.InitNew(16, 0x100000), 0);
  ASSERT_EQ(b.InitNew(16), 0);
  ASSERT_EQ(a.PutPattern(1), 0);
  ASSERT_EQ(a.Clear(), 0);
  EXPECT_EQ(a.header()->dwDatabaseSize, 0x101000u);
  for (uint64_t i = 0; i < 128; ++i) Put(a, i << 57 | 5);
  EXPECT_EQ(a.header()->dwClusters, 2u);
  EXPECT_EQ(a.header()->dwDatabaseSize, 0x3000u);
  EXPECT_EQ(a.data()->dwMappedSize, 0x3000u);
  ExpectHolds(b, stored);
  EXPECT_EQ(b.data()->dwMappedSize, 0x3000u);
}

// The view a doubling replaces stays mapped while the region is held (its
// unmapping is no part of the hold) and goes when the last hold ends.
TEST_F(Expansion, TheReplacedViewGoesWhenTheLastHoldEnds) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16, 0), 0);
  for (uint64_t i = 0; i < 127; ++i) Put(db, (i % 2) << 63 | i);
  tavo::DatabaseObject* d = db.data();
  uint8_t* const old = d->pMappingView;
  const uint32_t oldSize = d->dwMappedSize;
  auto mapped = [](uint8_t* p, uint32_t n) { return msync(p, n, MS_ASYNC) == 0; };
  {
    modtest::HeldLock outer(db);
    ASSERT_GE(outer.result(), 0);
    {
      modtest::HeldLock inner(db);
      ASSERT_GE(inner.result(), 0);
      ASSERT_EQ(tavo::ExpandDatabase(db.obj), 0);
    }
    EXPECT_NE(d->pMappingView, old);
    EXPECT_EQ(d->pRetiredView, old);
    EXPECT_TRUE(mapped(old, oldSize));
  }
  EXPECT_EQ(d->pRetiredView, nullptr);
  EXPECT_FALSE(mapped(old, oldSize));
  ExpectHolds(db, stored);
}

#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS
// The split shared among threads: any crew, any level size from which it
// is used, leaves the region byte for byte as one thread does.
TEST_F(Expansion, ACrewSplitsToTheSameBytesAsOneThread) {
  struct Case {
    uint32_t threads, minSources;
  };
  // One thread first: the reference. Then crews on every level, on the
  // upper levels only, an odd crew with chunks that end inside a level.
  const Case cases[] = {{1, 0}, {2, 1}, {8, 1}, {3, 7}, {4, 64}};
  std::vector<uint8_t> reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads from " + std::to_string(c.minSources));
    Db db = host.Object("", 0, 0x1000000);
    ASSERT_EQ(db.InitNew(16, 256 * 4096), 0);
    ASSERT_EQ(db.header()->dwClusters, 256u);
    // Every cluster some records, some clusters none, cluster 255 full;
    // the new bit (55) of each record random.
    std::set<uint64_t> ids;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t cl = 0; cl < 256; ++cl) {
      const uint32_t n = cl == 255 ? db.header()->RecordsPerCluster : (cl * 37) % 90;
      for (uint32_t k = 0; k < n; ++k) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const uint64_t id = cl << 56 | (x >> 8);
        ASSERT_GE(db.PutPattern(id), 0);
        ids.insert(id);
      }
    }
    ASSERT_EQ(db.header()->dwClusters, 256u);
    tavo::seam::SetSplitCrew(c.threads, c.minSources);
    host.log.Clear();
    const size_t threads = Threads();
    {
      modtest::HeldLock lock(db);
      ASSERT_GE(lock.result(), 0);
      EXPECT_EQ(tavo::ExpandDatabase(db.obj), 0) << host.log.Dump();
      // The crew is gone with the doubling, before its hold ends.
      EXPECT_EQ(Threads(), threads);
    }
    tavo::seam::SetSplitCrew(0, 0);
    ASSERT_EQ(db.header()->dwClusters, 512u);
    const std::vector<uint8_t> bytes = modtest::ViewBytes(db);
    if (reference.empty())
      reference = bytes;
    else
      EXPECT_TRUE(bytes == reference);
    stored = ids;
    ExpectHolds(db, stored);
  }
}

// A fault in the split, in whichever of its threads it happens, fails
// the doubling with the fault's trace; the journal names the level the
// split was in, and the next holder makes it again.
TEST_F(Expansion, AFaultInTheCrewFailsTheDoublingAndTheNextHolderFinishesIt) {
  modtest::ScratchName name;
  Db db = host.Object(name.path, 0, 0x1000000);
  ASSERT_EQ(db.InitNew(16, 128 * 4096), 0);
  ASSERT_EQ(db.header()->dwClusters, 128u);
  for (uint64_t k = 0; k < 4000; ++k) Put(db, (k * 0x9E3779B97F4A7C15ull) | 1);
  for (uint64_t k = 0; db.CountIn(127) < db.header()->RecordsPerCluster; ++k)
    Put(db, (0x7Full << 57) | (k << 20) | ((k & 1) << 56));
  ASSERT_EQ(db.header()->dwClusters, 128u);
  // The grown view, prepared as a doubling prepares it, with one target
  // of the top level (sources 64 to 127) that cannot be written.
  tavo::PrepareGrowth(db.obj);
  tavo::DatabaseObject* d = db.data();
  ASSERT_NE(d->pGrownView, nullptr);
  const uint32_t target = 2 * 120;
  uint8_t* page = d->pGrownView + 4096 + size_t{target} * 4096;
  ASSERT_EQ(mprotect(page, 4096, PROT_READ), 0);
  tavo::seam::SetSplitCrew(4, 1);
  host.log.Clear();
  {
    modtest::HeldLock lock(db);
    ASSERT_GE(lock.result(), 0);
    EXPECT_EQ(tavo::ExpandDatabase(db.obj), errFAILURE);
  }
  EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tExpandDatabase: exception handled 0xC0000005"))
      << host.log.Dump();
  EXPECT_TRUE(modtest::JournalOpen(db));
  ASSERT_EQ(mprotect(page, 4096, PROT_READ | PROT_WRITE), 0);
  // Another object of the region is the next holder.
  Db other = host.Object(name.path, 0, 0x1000000);
  ASSERT_EQ(other.InitNew(16), 0);
  ExpectHolds(other, stored);
  tavo::seam::SetSplitCrew(0, 0);
  EXPECT_EQ(other.header()->dwClusters, 256u);
  EXPECT_FALSE(modtest::JournalOpen(db));
  ExpectHolds(db, stored);
}
#endif

}  // namespace
