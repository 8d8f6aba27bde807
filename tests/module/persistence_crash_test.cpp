// A process killed with SIGKILL while it saves a large database leaves the
// previous file whole and loadable, and nothing the leftover cleaning
// would take for its own.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "module/fixture.h"
#include "module/persistence_image.h"

namespace {

// 2048 clusters of four 1016-byte records: a file of about 8 MiB.
constexpr uint32_t kDataSize = 1000;
constexpr uint32_t kSize = 0x800000;
constexpr uint32_t kClusters = kSize / 4096;
constexpr uint64_t kToggled = 5ull << 53;  // the record that tells the two versions apart

// Fills a database, saves two versions of it (copies kept as refA and
// refB), opens the gate and then saves the two versions in turn until it
// is killed.
int SaveForever(const std::string& path, testsupport::Gate& saving) {
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object("", FLAG_CHECKSUM, kSize);
  if (db.InitNew(kDataSize, kSize) != 0 || db.header()->dwClusters != kClusters) return 1;
  for (uint64_t c = 0; c < kClusters; ++c)
    for (uint64_t k = 0; k < 4; ++k)
      if (db.PutPattern((c << 53) | k) < 0) return 2;
  for (uint32_t version : {0u, 1u}) {
    if (db.PutPattern(kToggled, version) < 0 || db.Save(path) < 0) return 3;
    testsupport::WriteFileBytes(path + (version ? ".refB" : ".refA"),
                                testsupport::ReadFileBytes(path));
  }
  saving.Open();
  for (uint32_t version = 0;; version ^= 1) {
    if (db.PutPattern(kToggled, version) < 0 || db.Save(path) < 0) return 4;
  }
}

TEST(SaveKilled, PreviousFileStaysWholeAndLoadable) {
  testsupport::ScratchDir dir;
  const std::string path = dir.file("big.tavo");
  int interrupted = 0;
  for (int delayMs : {1, 4, 9, 17}) {
    SCOPED_TRACE(delayMs);
    testsupport::Gate saving;
    const int child = testsupport::Spawn([&] { return SaveForever(path, saving); });
    ASSERT_TRUE(saving.WaitOpen(60000));
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    kill(child, SIGKILL);
    ASSERT_EQ(testsupport::Wait(child), 128 + SIGKILL);

    const std::string file = testsupport::ReadFileBytes(path);
    const std::string refA = testsupport::ReadFileBytes(path + ".refA");
    const std::string refB = testsupport::ReadFileBytes(path + ".refB");
    ASSERT_FALSE(refA.empty());
    EXPECT_TRUE(file == refA || file == refB) << "file of " << file.size() << " bytes";
    EXPECT_TRUE(image::TavoTempFiles().empty());

    // The dead holder's lock is taken over; the file verifies and loads.
    modtest::ModuleHost mh;
    modtest::Db db = mh.Object("", 0, kSize);
    ASSERT_EQ(db.Load(path), 0) << mh.log.Dump();
    EXPECT_EQ(db.Ids().size(), kClusters * 4u);

    for (const std::string& n : image::ListDir(dir.path()))
      if (n.rfind(".tavo-save-", 0) == 0) {
        ++interrupted;
        unlink(dir.file(n).c_str());
      }
  }
  // How many kills found a save half written (its temporary file left).
  RecordProperty("interrupted_saves", interrupted);
}

}  // namespace
