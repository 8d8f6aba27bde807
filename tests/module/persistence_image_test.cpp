// Save takes its image in short holds of the lock and writes with none:
// a region of many clusters still saves byte for byte as the format says,
// record methods of this and other databases go on while a save writes,
// saves of one database keep their order, writers in another process
// during a save leave a file that loads and verifies, and a damaged live
// region is refused before anything reaches the file.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <thread>

#include "module/fixture.h"
#include "module/persistence_image.h"
#include "platform/platform.h"

namespace {

using image::Bytes;

// IDs spread over the top bits, so every cluster gets some.
uint64_t Spread(uint64_t k) { return (k * 0x9E3779B97F4A7C15ull) | 1; }

class SaveImage : public testing::Test {
 protected:
  testsupport::ScratchDir dir;
  const std::string path = dir.file("db.tavo");
  image::DayGuard days;
  modtest::ModuleHost mh;
};

// 1024 clusters, far more than one hold or one staging buffer takes, and
// with the scrambler the body is read back and scrambled in the file.
TEST_F(SaveImage, ManyClustersSaveAsTheFormatSays) {
  for (uint32_t flags : {0u, uint32_t{FLAG_CHECKSUM}, uint32_t{FLAG_CHECKSUM | FLAG_SCRAMBLE}}) {
    SCOPED_TRACE(flags);
    modtest::Db db = mh.Object("", flags, 0x800000);
    ASSERT_EQ(db.InitNew(20, 0x400000), 0);
    for (uint64_t k = 0; k < 40000; ++k) ASSERT_GE(db.PutPattern(Spread(k)), 0);
    ASSERT_EQ(db.header()->dwClusters, 1024u);
    ASSERT_EQ(db.Save(path), 0) << mh.log.Dump();
    image::Header h = image::Header::Derive(10, 20, 7);
    h.flags = flags;
    EXPECT_EQ(testsupport::ReadFileBytes(path), image::BuildFile(h, image::Snapshot(db)));
    EXPECT_EQ(image::NonZeroAccessCounts(db), 0u);
    modtest::Db back = mh.Object("", 0, 0x800000);
    ASSERT_EQ(back.Load(path), 0) << mh.log.Dump();
    EXPECT_EQ(image::Snapshot(back), image::Snapshot(db));
  }
}

// A write that waits until the test lets it go, so a save can be held in
// the middle of its writing.
std::atomic<bool> g_writeHeld{false};
std::atomic<bool> g_writeGo{false};
tavo::platform::OsResult (*g_realWrite)(tavo::platform::File*, const void*, uint32_t,
                                        uint32_t*) = nullptr;

tavo::platform::OsResult HeldWrite(tavo::platform::File* f, const void* buf, uint32_t len,
                                   uint32_t* count) {
  g_writeHeld = true;
  while (!g_writeGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return g_realWrite(f, buf, len, count);
}

class HeldWrites {
 public:
  HeldWrites() {
    g_writeHeld = false;
    g_writeGo = false;
    g_realWrite = tavo::platform::os().WriteFile;
    tavo::platform::os().WriteFile = HeldWrite;
  }
  ~HeldWrites() {
    g_writeGo = true;
    tavo::platform::os().WriteFile = g_realWrite;
  }
  void WaitUntilHeld() {
    for (int i = 0; i < 5000 && !g_writeHeld; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(g_writeHeld);
  }
  void Go() { g_writeGo = true; }
};

TEST_F(SaveImage, RecordMethodsRunWhileASaveWrites) {
  modtest::ScratchName name;
  modtest::Db saved = mh.Object(name.path, FLAG_CHECKSUM);
  ASSERT_EQ(saved.InitNew(16, 0x40000), 0);
  for (uint64_t k = 0; k < 2000; ++k) ASSERT_GE(saved.PutPattern(Spread(k)), 0);
  modtest::Db same = mh.Object(name.path);
  ASSERT_EQ(same.InitNew(16, 0x40000), 0);
  modtest::Db other = mh.Object();
  ASSERT_EQ(other.InitNew(16, 0x4000), 0);

  HeldWrites writes;
  tERROR saveResult = 1;
  std::thread saver([&] { saveResult = saved.Save(path); });
  writes.WaitUntilHeld();
  // Far past the record methods' 500 ms: none of them may wait for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::vector<uint8_t> buf(16);
  EXPECT_GE(other.PutPattern(5), 0);
  EXPECT_GE(other.Get(5, buf.data()), 0);
  EXPECT_GE(same.Get(Spread(7), buf.data()), 0);
  EXPECT_GE(same.PutPattern(Spread(7), 3), 0);
  EXPECT_GE(same.PutPattern(Spread(90000)), 0);
  writes.Go();
  saver.join();
  EXPECT_EQ(saveResult, 0) << mh.log.Dump();
  modtest::Db back = mh.Object();
  ASSERT_EQ(back.Load(path), 0) << mh.log.Dump();
  EXPECT_TRUE(back.Sound());
}

// The second save waits for the first to commit, so its newer image is
// the one the file keeps.
TEST_F(SaveImage, SavesOfOneDatabaseKeepTheirOrder) {
  modtest::ScratchName name;
  modtest::Db a = mh.Object(name.path);
  ASSERT_EQ(a.InitNew(16, 0x4000), 0);
  ASSERT_GE(a.PutPattern(1), 0);
  modtest::Db b = mh.Object(name.path);
  ASSERT_EQ(b.InitNew(16, 0x4000), 0);

  std::atomic<bool> secondDone{false};
  tERROR first = 1, second = 1;
  {
    HeldWrites writes;
    std::thread one([&] { first = a.Save(path); });
    writes.WaitUntilHeld();
    // Stored after the first save's image: only a later save has it.
    ASSERT_GE(b.PutPattern(2), 0);
    std::thread two([&] {
      second = b.Save(path);
      secondDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(secondDone);
    writes.Go();
    one.join();
    two.join();
  }
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  a.Close();
  b.Close();
  modtest::Db back = mh.Object();
  ASSERT_EQ(back.Load(path), 0);
  EXPECT_EQ(back.Ids(), (std::vector<uint64_t>{1, 2}));
}

// Writers in another process change every cluster while the save walks
// them: the file still loads, its digest verified, every record sound.
TEST_F(SaveImage, WritersInAnotherProcessLeaveALoadableFile) {
  modtest::ScratchName name;
  modtest::Db db = mh.Object(name.path, FLAG_CHECKSUM | FLAG_SCRAMBLE, 0x800000);
  ASSERT_EQ(db.InitNew(16, 0x400000), 0);
  for (uint64_t k = 0; k < 30000; ++k) ASSERT_GE(db.PutPattern(Spread(k)), 0);
  testsupport::Gate started;
  std::atomic<bool>* stop = static_cast<std::atomic<bool>*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  new (stop) std::atomic<bool>(false);
  const int pid = testsupport::Spawn([&] {
    modtest::ModuleHost h;
    modtest::Db w = h.Object(name.path, 0, 0x800000);
    if (w.InitNew(16, 0x400000) != 0) return 2;
    started.Open();
    for (uint64_t k = 0; !stop->load(); ++k) {
      if (w.PutPattern(Spread(k % 40000), static_cast<uint32_t>(k)) < 0) return 3;
      if (k % 3 == 0) (void)w.Del(Spread((k * 7) % 40000));
    }
    return 0;
  });
  ASSERT_TRUE(started.WaitOpen());
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(db.Save(path), 0) << mh.log.Dump();
    modtest::Db back = mh.Object("", 0, 0x800000);
    ASSERT_EQ(back.Load(path), 0) << mh.log.Dump();
    EXPECT_TRUE(back.Sound());
  }
  stop->store(true);
  EXPECT_EQ(testsupport::Wait(pid), 0);
  munmap(stop, 4096);
}

// A live region damaged behind the module's back: what Load would refuse
// is never saved; the previous file stays and the reason names the mend.
struct Damage {
  const char* name;
  std::function<void(modtest::Db&)> apply;
  std::function<void(modtest::Db&)> undo;
  const char* trace;
};
std::ostream& operator<<(std::ostream& os, const Damage& d) { return os << d.name; }

void SwapFirstTwo(modtest::Db& db) {
  uint8_t* a = db.Record(0, 0);
  uint8_t* b = db.Record(0, 1);
  uint64_t x = tavo::Load64(a), y = tavo::Load64(b);
  std::memcpy(a, &y, 8);
  std::memcpy(b, &x, 8);
}

const Damage kDamages[] = {
    {"Signature", [](modtest::Db& db) { db.header()->dwSignature[0] = 'X'; },
     [](modtest::Db& db) { db.header()->dwSignature[0] = 'T'; },
     "tavo\tSave: database refused: bad signature"},
    {"Version", [](modtest::Db& db) { db.header()->dwVersion = 0x00020000; },
     [](modtest::Db& db) { db.header()->dwVersion = 0x00010000; },
     "tavo\tSave: database refused: unsupported version"},
    {"RecordsPerCluster", [](modtest::Db& db) { db.header()->RecordsPerCluster -= 1; },
     [](modtest::Db& db) { db.header()->RecordsPerCluster += 1; },
     "tavo\tSave: database refused: bad records per cluster"},
    {"SwappedIds", SwapFirstTwo, SwapFirstTwo, "tavo\tSave: Cluster 0 Record 1 "},
    {"Duplicate",
     [](modtest::Db& db) { std::memcpy(db.Record(0, 1), db.Record(0, 0), 8); },
     [](modtest::Db& db) {
       const uint64_t id = 2;
       std::memcpy(db.Record(0, 1), &id, 8);
     },
     "tavo\tSave: Cluster 0 Record 1 0000000000000001 is a duplicate"},
    {"Misplaced",
     [](modtest::Db& db) {
       const uint64_t id = 3ull << 62;
       std::memcpy(db.Record(0, 2), &id, 8);
     },
     [](modtest::Db& db) {
       const uint64_t id = 3;
       std::memcpy(db.Record(0, 2), &id, 8);
     },
     "tavo\tSave: Cluster 0 Record 2 C000000000000000 belongs in Cluster 3"},
};

class SaveRefusesDamage : public testing::TestWithParam<Damage> {
 protected:
  testsupport::ScratchDir dir;
  const std::string path = dir.file("db.tavo");
  modtest::ModuleHost mh;
};

TEST_P(SaveRefusesDamage, AndKeepsThePreviousFile) {
  const Damage& damage = GetParam();
  modtest::Db db = mh.Object("", FLAG_CHECKSUM);
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  for (uint64_t id = 1; id <= 5; ++id) ASSERT_GE(db.PutPattern(id), 0);
  ASSERT_GE(db.PutPattern(3ull << 62), 0);
  ASSERT_EQ(db.Save(path), 0);
  const std::string good = testsupport::ReadFileBytes(path);
  damage.apply(db);
  mh.log.Clear();
  EXPECT_EQ(db.Save(path), errFAILURE);
  EXPECT_TRUE(mh.log.ContainsAt(300, damage.trace)) << mh.log.Dump();
  const std::string why = dv_object_last_error(db.obj);
  EXPECT_NE(why.find("damaged"), std::string::npos) << why;
  EXPECT_NE(why.find("verify --repair"), std::string::npos) << why;
  EXPECT_EQ(testsupport::ReadFileBytes(path), good);
  EXPECT_EQ(image::ListDir(dir.path()), std::vector<std::string>{"db.tavo"});
  damage.undo(db);
  EXPECT_EQ(db.Save(path), 0) << mh.log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Regions, SaveRefusesDamage, testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
