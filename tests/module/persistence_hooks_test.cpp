// The save at an object's close and the load when its file name is set:
// each runs only when all its conditions hold.
#include <signal.h>

#include <functional>
#include <string>
#include <thread>

#include "module/fixture.h"
#include "module/persistence_image.h"
#include "support/os_faults.h"

namespace {

using testsupport::OsCall;
using testsupport::ScopedOsFault;

class Hooks : public testing::Test {
 protected:
  // An object attached to a database of 'name' holding record 'id'.
  modtest::Db Attached(const std::string& name, uint32_t flags, uint64_t id = 1) {
    modtest::Db db = mh.Object(name, flags);
    EXPECT_EQ(db.InitNew(16, 0x2000), 0);
    EXPECT_GE(db.PutPattern(id), 0);
    return db;
  }

  // Whether the file holds exactly the records 'ids', read by a new object.
  bool HoldsRecords(const std::string& file, std::vector<uint64_t> ids) {
    modtest::Db reader = mh.Object();
    if (reader.Load(file) != 0) return false;
    return reader.Ids() == ids;
  }

  testsupport::ScratchDir dir;
  const std::string path = dir.file("db.tavo");
  modtest::ModuleHost mh;
};

TEST_F(Hooks, LastAttachedObjectSavesOnClose) {
  modtest::Db first = Attached(path, FLAG_SAVE_ON_CLOSE, 1);
  modtest::Db second = mh.Object(path, FLAG_SAVE_ON_CLOSE);
  ASSERT_EQ(second.InitNew(16, 0x2000), 0);  // joins: two clients
  ASSERT_EQ(second.header()->dwClients, 2u);
  ASSERT_GE(second.PutPattern(2), 0);

  first.Close();
  EXPECT_FALSE(image::Exists(path)) << "saved while another object was attached";
  second.Close();
  EXPECT_TRUE(HoldsRecords(path, {1, 2}));
}

TEST_F(Hooks, NoSaveOnCloseWithoutNameFlagOrDatabase) {
  struct Case {
    const char* what;
    std::string name;
    uint32_t flags;
    bool attach;
  };
  const Case cases[] = {
      {"empty name", "", FLAG_SAVE_ON_CLOSE, true},
      {"flag clear", path, FLAG_CHECKSUM | FLAG_LOAD_ON_NAME, true},
      {"not attached", path, FLAG_SAVE_ON_CLOSE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    modtest::Db db = mh.Object(c.name, c.flags);
    if (c.attach) {
      ASSERT_EQ(db.InitNew(16, 0x2000), 0);
      ASSERT_GE(db.PutPattern(1), 0);
    }
    ScopedOsFault watch(OsCall::kCreateReplacement, 5 /*EIO*/, 0, -1);
    db.Close();
    EXPECT_EQ(watch.hits(), 0) << "a save was attempted";
    EXPECT_FALSE(image::Exists(path));
  }
}

// A holder killed without detaching leaves dwClients too high; the close
// of the one that is really last still saves.
TEST_F(Hooks, SavesOnCloseWhenTheOtherHolderDied) {
  modtest::Db db = Attached(path, FLAG_SAVE_ON_CLOSE, 7);
  testsupport::Gate attached;
  const int child = testsupport::Spawn([&] {
    modtest::ModuleHost other;
    modtest::Db peer = other.Object(path);
    if (peer.InitNew(16, 0x2000) != 0) return 1;
    attached.Open();
    pause();
    return 0;
  });
  ASSERT_TRUE(attached.WaitOpen(30000));
  EXPECT_EQ(db.header()->dwClients, 2u);
  kill(child, SIGKILL);
  EXPECT_EQ(testsupport::Wait(child), 128 + SIGKILL);
  db.Close();
  EXPECT_TRUE(HoldsRecords(path, {7}));
}

// Interposes on one object's sync child at the host boundary: follows how
// deep the object's thread holds the lock and, the first time it lets the
// lock go entirely, runs 'onFree'.
struct LockSpy {
  static tERROR Lock(hOBJECT sync, uint32_t ms) {
    const tERROR e = reinterpret_cast<DvLockFn>(real[0])(sync, ms);
    if (e >= 0) ++depth;
    return e;
  }
  static tERROR Release(hOBJECT sync) {
    const tERROR e = reinterpret_cast<DvReleaseFn>(real[1])(sync);
    if (--depth == 0 && onFree) {
      std::function<void()> f = std::move(onFree);
      onFree = nullptr;
      f();
    }
    return e;
  }
  static void Install(hOBJECT sync) {
    real = sync->methods;
    depth = 0;
    sync->methods = table;
  }
  static inline const DvFn* real = nullptr;
  static inline int depth = 0;
  static inline std::function<void()> onFree;
  static inline const DvFn table[2] = {reinterpret_cast<DvFn>(&Lock),
                                       reinterpret_cast<DvFn>(&Release)};
};

// Two last objects closing at once: whichever the lock lets through first,
// one of them must find itself last. Here the second one closes, on its own
// thread, at the first moment the first one holds no lock during its close.
TEST_F(Hooks, TwoLastObjectsClosingTogetherStillSave) {
  modtest::Db a = Attached(path, FLAG_SAVE_ON_CLOSE, 1);
  modtest::Db b = mh.Object(path, FLAG_SAVE_ON_CLOSE);
  ASSERT_EQ(b.InitNew(16, 0x2000), 0);
  ASSERT_GE(b.PutPattern(2), 0);
  LockSpy::Install(a.data()->hSync);
  LockSpy::onFree = [&] { std::thread([&] { b.Close(); }).join(); };
  a.Close();
  EXPECT_EQ(b.obj, nullptr) << "the second close never ran";
  EXPECT_TRUE(HoldsRecords(path, {1, 2})) << "neither object saved";
}

TEST_F(Hooks, LoadOnNameOnlyWhenAttachedAndFlagged) {
  const std::string golden = dir.file("golden.tavo");
  testsupport::WriteFileBytes(golden, image::GoldenFixture("plain.hex"));
  std::vector<uint64_t> goldenIds;
  for (const auto& list : image::GoldenContent())
    for (const image::Rec& r : list) goldenIds.push_back(r.id);

  {  // attached and flagged: the file is loaded
    modtest::Db db = Attached(dir.file("own.tavo"), FLAG_LOAD_ON_NAME, 5);
    ASSERT_EQ(db.SetName(golden), 0);
    EXPECT_EQ(db.Ids(), goldenIds);
    EXPECT_EQ(image::Snapshot(db), image::GoldenContent());
  }
  {  // flagged but without a database: nothing is loaded
    modtest::Db db = mh.Object("", FLAG_LOAD_ON_NAME);
    ASSERT_EQ(db.SetName(golden), 0);
    EXPECT_EQ(db.header(), nullptr);
    std::vector<uint8_t> out(16);
    EXPECT_EQ(db.Get(1, out.data()), errNOT_INITIALIZED);
  }
  {  // attached without the flag: the object keeps its own database
    modtest::Db db = Attached(dir.file("own2.tavo"), FLAG_CHECKSUM | FLAG_COMPACT_ON_SAVE, 5);
    ASSERT_EQ(db.SetName(golden), 0);
    EXPECT_EQ(db.Ids(), std::vector<uint64_t>{5});
  }
  {  // an empty name loads nothing
    modtest::Db db = Attached("", FLAG_LOAD_ON_NAME, 5);
    ASSERT_EQ(db.SetName(""), 0);
    EXPECT_EQ(db.Ids(), std::vector<uint64_t>{5});
  }
}

TEST_F(Hooks, FailedLoadOnNameIsSilentToTheCaller) {
  const std::string bad = dir.file("bad.tavo");
  const std::string junk = "NOT A DATABASE" + std::string(200, '.');
  testsupport::WriteFileBytes(bad, junk);
  modtest::Db db = Attached(dir.file("own.tavo"), FLAG_LOAD_ON_NAME | FLAG_SAVE_ON_CLOSE, 5);
  mh.log.Clear();
  uint32_t size = 0;
  EXPECT_EQ(dv_property_set(db.obj, PROP_FILE_NAME, bad.c_str(),
                            static_cast<uint32_t>(bad.size() + 1), &size),
            0);
  EXPECT_EQ(size, bad.size() + 1);
  EXPECT_TRUE(mh.log.ContainsAt(300, "tavo\tLoad: ")) << mh.log.Dump();
  EXPECT_EQ(db.header(), nullptr);
  db.Close();
  EXPECT_FALSE(image::Exists(dir.file("own.tavo")));
  EXPECT_EQ(testsupport::ReadFileBytes(bad), junk);
}

}  // namespace
