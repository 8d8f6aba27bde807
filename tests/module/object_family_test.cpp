// The older platform family's branches: no security block, new regions
// and grown pages cleared by the module itself, an existing region left
// untouched by a creation that finds its name taken.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "module/fixture.h"
#include "platform/platform.h"
#include "tavo/storage/mapped_file.h"

namespace {

using modtest::Db;
using modtest::ModuleHost;

tavo::platform::OsResult ReportOlderFamily(tavo::platform::Family* family) {
  *family = tavo::platform::Family::kUnclearedPages;
  return tavo::platform::Done();
}

// Swaps the platform's family answer for the scope of a test.
class OlderFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = tavo::platform::os().GetFamily;
    tavo::platform::os().GetFamily = ReportOlderFamily;
  }
  void TearDown() override { tavo::platform::os().GetFamily = saved_; }
  tavo::platform::OsResult (*saved_)(tavo::platform::Family*) = nullptr;
  ModuleHost host;
};

TEST_F(OlderFamily, ObjectsCarryNoSecurityAndStillWork) {
  Db db = host.Object();
  EXPECT_EQ(db.data()->bClearNewPages, 1u);
  EXPECT_EQ(db.data()->pSecurity, nullptr);
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  // Cleared by the module: every cluster count reads 0.
  for (uint32_t i = 0; i < db.header()->dwClusters; ++i) EXPECT_EQ(db.CountIn(i), 0u) << i;
  ASSERT_EQ(db.PutPattern(1), 0);
  std::vector<uint8_t> out(16);
  EXPECT_EQ(db.Get(1, out.data()), 0);
  EXPECT_EQ(out, db.Pattern(1));
}

// The pages a growth takes in are cleared by the module on this family:
// stale bytes planted behind the region's end are gone afterwards, while
// on the other family they stay (the platform's zero pages are trusted).
TEST_F(OlderFamily, GrowthClearsTheNewPages) {
  for (bool older : {true, false}) {
    SCOPED_TRACE(older ? "older family" : "current family");
    if (!older) tavo::platform::os().GetFamily = saved_;
    modtest::ScratchName name;
    Db db = host.Object(name.path);
    ASSERT_EQ(db.InitNew(16, 0), 0);
    const uint32_t oldSize = db.header()->dwDatabaseSize;
    {
      int fd = open(modtest::ShmPath(db).c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      struct stat st;
      ASSERT_EQ(fstat(fd, &st), 0);
      void* all = mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);
      ASSERT_NE(all, MAP_FAILED);
      std::memset(static_cast<uint8_t*>(all) + oldSize, 0xAB, st.st_size - oldSize);
      munmap(all, st.st_size);
    }
    // 100 IDs in the lower half, 50 in the upper: one doubling, after
    // which cluster 1 holds 50 records and the rest of its page is what
    // the growth left there.
    for (uint64_t i = 0; i < 150; ++i) ASSERT_GE(db.PutPattern(i < 100 ? i : (1ull << 63) | i), 0);
    ASSERT_EQ(db.header()->dwClusters, 2u);
    ASSERT_EQ(db.CountIn(1), 50u);
    const uint8_t* behind = db.Record(1, 50);
    const size_t rest = db.Cluster(1) + db.header()->dwClusterSize - behind;
    const size_t stale = std::count(behind, behind + rest, uint8_t{0xAB});
    EXPECT_EQ(stale, older ? 0u : rest);
    EXPECT_TRUE(db.Sound());
  }
}

TEST_F(OlderFamily, ACreationThatFindsTheNameTakenOnlyCountsItself) {
  modtest::ScratchName name;
  Db a = host.Object(name.path);
  ASSERT_EQ(a.InitNew(16), 0);
  ASSERT_EQ(a.PutPattern(42), 0);
  const std::vector<uint8_t> before = modtest::ViewBytes(a);

  // A second object creates straight away, as InitNew does when its
  // attach failed: the live region under the name is joined, not cleared.
  Db b = host.Object(name.path);
  tavo::DatabaseHeader templ;
  std::memcpy(&templ, a.header(), sizeof templ);
  {
    modtest::HeldLock lock(b);
    ASSERT_EQ(tavo::CreateMappedFile(b.obj, &templ), 0);
  }
  EXPECT_EQ(a.header()->dwClients, 2u);
  std::vector<uint8_t> after = modtest::ViewBytes(a);
  ASSERT_EQ(after.size(), before.size());
  // Only dwClients differs.
  const size_t clients = offsetof(tavo::DatabaseHeader, dwClients);
  for (size_t i = 0; i < after.size(); ++i) {
    if (i < clients || i >= clients + 4) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(b.Get(42, nullptr), 0);
}

}  // namespace
