// The region's control block: where it lies, what it carries, and that no
// view, header byte or saved byte ever shows it.
#include <sys/stat.h>

#include "module/fixture.h"
#include "tavo/storage/control.h"
#include "util/md5.h"

namespace {

using modtest::Db;

TEST(ControlBlock, CarriesTheRegionsIdentityAndShapeOutsideTheView) {
  modtest::ModuleHost host;
  modtest::ScratchName name;
  Db db = host.Object(name.path);
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  const tavo::RegionControl* c = db.data()->pControl;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dwMagic, tavo::kControlMagic);
  EXPECT_EQ(c->dwVersion, tavo::kControlVersion);
  EXPECT_EQ(c->dwState, tavo::kRegionReady);
  uint8_t digest[16];
  tavo::Md5Of(reinterpret_cast<const uint8_t*>(name.path.data()), name.path.size(), digest);
  EXPECT_EQ(std::memcmp(c->NameDigest, digest, 16), 0);
  const tavo::DatabaseHeader* h = db.header();
  EXPECT_EQ(c->dwClusterSize, h->dwClusterSize);
  EXPECT_EQ(c->dwRecordDataSize, 16u);
  EXPECT_EQ(c->dwCapacity, h->dwHeaderSize + 0x100000u);
  EXPECT_EQ(c->jr.dwOp, 0u);

  // Beyond the header area and the creator's whole capacity.
  const uint8_t* view = db.data()->pMappingView;
  struct stat st;
  ASSERT_EQ(stat(modtest::ShmPath(db).c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), uint64_t{c->dwCapacity} + c->dwSize);

  // The header area behind the 80-byte header stays zero.
  for (uint32_t i = sizeof(tavo::DatabaseHeader); i < h->dwHeaderSize; ++i)
    ASSERT_EQ(view[i], 0) << i;

  // A second object shares the block; a private region has its own.
  Db other = host.Object(name.path);
  ASSERT_EQ(other.InitNew(16), 0);
  EXPECT_EQ(std::memcmp(other.data()->pControl, c, sizeof *c), 0);
  Db lone = host.Object();
  ASSERT_EQ(lone.InitNew(16), 0);
  EXPECT_NE(lone.data()->pControl, c);
  uint8_t zero[16] = {};
  EXPECT_EQ(std::memcmp(lone.data()->pControl->NameDigest, zero, 16), 0);

  db.Close();
  EXPECT_EQ(db.obj, nullptr);
}

// An object allowed more than the region's creator never grows into the
// control block: it evicts at the region's capacity.
TEST(ControlBlock, NoGrowthReachesIt) {
  modtest::ModuleHost host;
  modtest::ScratchName name;
  Db small = host.Object(name.path, 0, 0x2000);
  ASSERT_EQ(small.InitNew(16, 0x2000), 0);
  Db big = host.Object(name.path, 0, 0x100000);
  ASSERT_EQ(big.InitNew(16), 0);
  const uint32_t per = big.header()->RecordsPerCluster;
  for (uint64_t i = 0; i < 3 * per; ++i) ASSERT_GE(big.PutPattern(i << 40), 0) << i;
  EXPECT_EQ(big.header()->dwClusters, 2u);
  EXPECT_EQ(big.data()->pControl->dwMagic, tavo::kControlMagic);
  EXPECT_TRUE(big.Sound());
}

}  // namespace
