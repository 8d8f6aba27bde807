// Which lock excludes what: an object stopped inside a method of its
// database in another process makes that database's record methods here
// time out after 500 ms and leaves other databases alone; the attach lock
// "TAVOv2" held elsewhere excludes only what sends the cluster-full
// message (and attaching, detaching).
#include <chrono>
#include <functional>
#include <string>

#include "module/fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Parked {
  testsupport::Gate* held;
  testsupport::Gate* release;
};

// Cluster-full receiver that parks the writer inside its UpdateRecord.
void Park(void* ctx, hOBJECT, uint32_t, uint32_t, void*, uint32_t) {
  auto* p = static_cast<Parked*>(ctx);
  p->held->Open();
  p->release->WaitOpen(30000);
}

// GetRecord of an absent ID, timed in milliseconds.
int64_t TimedGet(modtest::Db& db, tERROR* result) {
  std::vector<uint8_t> data(db.DataSize() + 1);
  const auto t0 = Clock::now();
  *result = db.Get(42, data.data());
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The record method gave up at its 500 ms time-out, not earlier and not at
// the 30 s one, and said why.
void ExpectTimedOut(modtest::ModuleHost& mh, const std::function<tERROR()>& call) {
  mh.log.Clear();
  const auto t0 = Clock::now();
  const tERROR e = call();
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_EQ(e, errDV_TIMEOUT);
  EXPECT_GE(ms, 450);
  EXPECT_LT(ms, 20000);
  EXPECT_TRUE(mh.log.ContainsAt(300, "tavo\tSyncronisation failed with ")) << mh.log.Dump();
}
void ExpectTimedOut(modtest::ModuleHost& mh, modtest::Db& db) {
  ExpectTimedOut(mh, [&] {
    tERROR e = 0;
    TimedGet(db, &e);
    return e;
  });
}

// A lookup that waits for nobody.
void ExpectFree(modtest::Db& db) {
  tERROR e = 0;
  EXPECT_LT(TimedGet(db, &e), 450);
  EXPECT_EQ(e, errNOT_FOUND);
}

// A one-page database that cannot grow, its page full: four 1016-byte
// records fill it, so the next new record must send the cluster-full
// message.
bool FullPage(modtest::Db& db) {
  if (db.InitNew(1000, 0x1000) != 0) return false;
  for (uint64_t id = 1; id <= 4; ++id)
    if (db.PutPattern(id) < 0) return false;
  return true;
}

class DatabaseLock : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mine.InitNew(16, 0x2000), 0); }

  modtest::ModuleHost mh;
  modtest::Db mine = mh.Object();
  testsupport::Gate held, release;
};

TEST_F(DatabaseLock, ObjectInAClusterFullHandlerExcludesItsOwnDatabaseOnly) {
  testsupport::ScratchDir dir;
  const std::string file = dir.file("elsewhere.tavo");
  modtest::Db same = mh.Object(file, 0, 0x1000);
  ASSERT_EQ(same.InitNew(1000, 0x1000), 0);
  modtest::Db third = mh.Object(dir.file("third.tavo"), 0, 0x1000);
  ASSERT_TRUE(FullPage(third));
  const int child = testsupport::Spawn([&] {
    modtest::ModuleHost other;
    Parked p{&held, &release};
    dv_host_subscribe(other.host, TAVO_MSG_CLASS_CLUSTER_FULL, TAVO_MSG_ID_CLUSTER_FULL, Park, &p);
    modtest::Db db = other.Object(file, 0, 0x1000);
    return FullPage(db) && db.PutPattern(5) >= 0 ? 0 : 1;
  });
  ASSERT_TRUE(held.WaitOpen(30000));
  ExpectTimedOut(mh, same);
  ExpectFree(mine);
  ExpectTimedOut(mh, [&] { return third.PutPattern(5); });
  release.Open();
  EXPECT_EQ(testsupport::Wait(child), 0);
  ExpectFree(mine);
  EXPECT_GE(third.PutPattern(5), 0);
}

// A bare sync object of the host with a given name, held by another process.
struct NamedLock {
  std::string name;
  bool excludes;  // the cluster-full message waits for it
};
class NamedLockHeldElsewhere : public DatabaseLock,
                               public testing::WithParamInterface<NamedLock> {};

TEST_P(NamedLockHeldElsewhere, ExcludesOnlyUnderTheAttachLockName) {
  const NamedLock lock = GetParam();
  modtest::Db full = mh.Object("", 0, 0x1000);
  ASSERT_TRUE(FullPage(full));
  const int child = testsupport::Spawn([&] {
    modtest::ModuleHost other;
    modtest::Db db = other.Object();
    hOBJECT sync = nullptr;
    const DvSystemMethods* sys = db.obj->sys;
    if (sys->CreateChildObject(db.obj, &sync, DV_IID_SYNC, 0, 0) < 0) return 1;
    if (sys->SetStringProperty(sync, 0, DV_PROP_OBJECT_NAME, lock.name.c_str(),
                               static_cast<uint32_t>(lock.name.size() + 1),
                               static_cast<int32_t>(0xFFFFFFF4u)) < 0)
      return 2;
    if (sys->FinishChildObject(sync) < 0) return 3;
    if (reinterpret_cast<DvLockFn>(sync->methods[0])(sync, 5000) < 0) return 4;
    held.Open();
    release.WaitOpen(30000);
    reinterpret_cast<DvReleaseFn>(sync->methods[1])(sync);
    return 0;
  });
  ASSERT_TRUE(held.WaitOpen(30000));
  ExpectFree(mine);
  if (lock.excludes) {
    ExpectTimedOut(mh, [&] { return full.PutPattern(5); });
  } else {
    EXPECT_GE(full.PutPattern(5), 0);
  }
  release.Open();
  EXPECT_EQ(testsupport::Wait(child), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, NamedLockHeldElsewhere,
                         testing::Values(NamedLock{"TAVOv2", true}, NamedLock{"TAVOv1", false},
                                         NamedLock{"tavov2", false}));

}  // namespace
