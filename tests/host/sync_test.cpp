// The named sync object: one lock per name across processes and threads,
// time-outs, recovery from a holder killed with SIGKILL, re-entry on the
// owning thread, racing creators, and owner-only access.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_objects.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The shared memory object behind a sync name in this process's scope.
std::string ShmName(const std::string& name) {
  std::string path;
  (void)tavo::platform::NamedObjectPath(tavo::platform::kLockKind, name, &path);
  return path;
}

// Temporary objects in the user's directory that stay there: a live
// creator removes its own within moments, so only a dead one's remain.
std::vector<std::string> LastingTemporaries() {
  std::string dir;
  if (!tavo::platform::UserObjectDirectory(&dir).ok()) return {};
  auto scan = [&] {
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind(tavo::platform::kNewObjectPrefix, 0) == 0)
          found.push_back(e->d_name);
      closedir(d);
    }
    return found;
  };
  std::vector<std::string> first = scan();
  if (first.empty()) return first;
  usleep(200 * 1000);
  std::vector<std::string> lasting;
  for (const std::string& n : scan())
    if (std::find(first.begin(), first.end(), n) != first.end()) lasting.push_back(n);
  return lasting;
}

// A host whose root makes sync children, as a module's object would.
class SyncHost {
 public:
  SyncHost() : host_(dv_host_create()) {}
  ~SyncHost() { dv_host_destroy(host_); }
  SyncHost(const SyncHost&) = delete;
  SyncHost& operator=(const SyncHost&) = delete;

  // Created, named and finished; the result of the failing step otherwise.
  tERROR Make(const std::string& name, hOBJECT* out) {
    hOBJECT root = dv_host_root(host_);
    tERROR e = root->sys->CreateChildObject(root, out, DV_IID_SYNC, 0, 0);
    if (e >= 0)
      e = root->sys->SetStringProperty(*out, 0, DV_PROP_OBJECT_NAME, name.c_str(),
                                       static_cast<uint32_t>(name.size() + 1), -12);
    if (e >= 0) e = root->sys->FinishChildObject(*out);
    return e;
  }
  hOBJECT Sync(const std::string& name) {
    hOBJECT s = nullptr;
    const tERROR e = Make(name, &s);
    EXPECT_EQ(e, 0) << dv_host_last_error(host_);
    return e == 0 ? s : nullptr;
  }
  DvHost* host() const { return host_; }

 private:
  DvHost* host_;
};

tERROR Lock(hOBJECT s, uint32_t ms) { return reinterpret_cast<DvLockFn>(s->methods[0])(s, ms); }
tERROR Release(hOBJECT s) { return reinterpret_cast<DvReleaseFn>(s->methods[1])(s); }

// Each test uses its own name and removes it afterwards.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    name = std::string("test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    unlink(ShmName(name).c_str());
  }
  void TearDown() override { unlink(ShmName(name).c_str()); }
  std::string name;
};

// In a fresh child: can the lock be taken within ms? 0 yes, 1 no, 2 error.
int ChildCanLock(const std::string& name, uint32_t ms) {
  return testsupport::RunChild([&] {
    SyncHost h;
    hOBJECT s = h.Sync(name);
    if (!s) return 2;
    const tERROR e = Lock(s, ms);
    if (e >= 0) Release(s);
    return e >= 0 ? 0 : 1;
  });
}

// A child that takes the lock, opens 'held', and then waits for 'done'
// (releasing or not before it exits), or, without 'done', for its death.
int SpawnHolder(const std::string& name, testsupport::Gate& held, testsupport::Gate* done,
                bool release) {
  return testsupport::Spawn([&name, &held, done, release] {
    SyncHost ch;
    hOBJECT cs = ch.Sync(name);
    if (!cs || Lock(cs, 1000) != 0) return 2;
    held.Open();
    if (!done)
      for (;;) pause();
    done->WaitOpen();
    if (release) Release(cs);
    return 0;
  });
}

TEST_F(Sync, ExcludesAnotherProcessUntilReleased) {
  SyncHost h;
  hOBJECT s = h.Sync(name);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(Lock(s, 1000), 0);
  EXPECT_EQ(ChildCanLock(name, 200), 1);
  ASSERT_EQ(Release(s), 0);
  EXPECT_EQ(ChildCanLock(name, 5000), 0);
  // The other way round: a child holds it, this process waits it out.
  testsupport::Gate held, done;
  const int pid = SpawnHolder(name, held, &done, true);
  ASSERT_TRUE(held.WaitOpen());
  EXPECT_LT(Lock(s, 100), 0);
  done.Open();
  EXPECT_EQ(Lock(s, 10000), 0);
  EXPECT_EQ(Release(s), 0);
  EXPECT_EQ(testsupport::Wait(pid), 0);
}

TEST_F(Sync, TimesOutWithANegativeResultAfterTheTimeOut) {
  testsupport::Gate held, done;
  const int pid = SpawnHolder(name, held, &done, false);  // exits holding it
  ASSERT_TRUE(held.WaitOpen());
  SyncHost h;
  hOBJECT s = h.Sync(name);
  ASSERT_NE(s, nullptr);
  for (uint32_t ms : {0u, 300u}) {
    const auto start = Clock::now();
    EXPECT_EQ(Lock(s, ms), errDV_TIMEOUT) << ms;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_GE(waited.count(), static_cast<long>(ms) * 8 / 10) << ms;
    EXPECT_LT(waited.count(), static_cast<long>(ms) + 10000) << ms;
  }
  done.Open();
  EXPECT_EQ(testsupport::Wait(pid), 0);
  EXPECT_EQ(Lock(s, 5000), 0);
  EXPECT_EQ(Release(s), 0);
}

TEST_F(Sync, SurvivesAHolderKilledWithSigkill) {
  SyncHost h;
  hOBJECT s = h.Sync(name);
  ASSERT_NE(s, nullptr);
  const uint32_t before = dv_sync_recoveries(s);
  testsupport::Gate held;
  const int pid = SpawnHolder(name, held, nullptr, false);
  ASSERT_TRUE(held.WaitOpen());
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(testsupport::Wait(pid), 128 + SIGKILL);

  EXPECT_EQ(Lock(s, 5000), 0);  // the usual success, not a special code
  EXPECT_EQ(dv_sync_recoveries(s), before + 1);
  EXPECT_EQ(Release(s), 0);
  // Usable as before; the count is shared with every holder of the name.
  EXPECT_EQ(Lock(s, 1000), 0);
  EXPECT_EQ(Release(s), 0);
  EXPECT_EQ(dv_sync_recoveries(s), before + 1);
  EXPECT_EQ(testsupport::RunChild([&] {
              SyncHost ch;
              hOBJECT cs = ch.Sync(name);
              return cs && dv_sync_recoveries(cs) == before + 1 ? 0 : 1;
            }),
            0);
}

TEST_F(Sync, ReentrantOnTheOwningThreadOnly) {
  SyncHost h;
  hOBJECT s = h.Sync(name);
  hOBJECT again = h.Sync(name);  // a second object of the same name
  ASSERT_NE(s, nullptr);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(Lock(s, 0), 0);
  ASSERT_EQ(Lock(s, 0), 0);
  ASSERT_EQ(Lock(again, 0), 0);

  tERROR other = 0;
  std::thread([&] { other = Lock(again, 100); }).join();
  EXPECT_EQ(other, errDV_TIMEOUT);  // another thread of this process is excluded

  EXPECT_EQ(Release(again), 0);
  EXPECT_EQ(Release(s), 0);
  EXPECT_EQ(ChildCanLock(name, 100), 1);  // still held once
  EXPECT_EQ(Release(s), 0);
  EXPECT_EQ(ChildCanLock(name, 5000), 0);
#if !defined(__SANITIZE_THREAD__)  // it reports the unlock below, rightly, and fails the run
  EXPECT_LT(Release(s), 0);        // not held any more
#endif
}

TEST_F(Sync, ProcessesCreatingOneNameAtOnceShareOneLock) {
  // A directory of objects of this test's own, so the temporaries counted
  // at the end are its racers' alone: the user's directory also holds those
  // of other processes that are creating objects now, or were killed while
  // they did.
  testsupport::ScratchDir runtime;
  testsupport::ScopedEnv privateObjects("XDG_RUNTIME_DIR", runtime.path().c_str());
  // Several races, each on a name that nobody has opened yet.
  constexpr int kRaces = 8;
  constexpr int kProcs = 8;
  constexpr int kRounds = 50;
  struct Shared {
    std::atomic<int> inside;
    std::atomic<int> overlaps;
    int total;  // changed only under the lock
  };
  void* mem =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared{};
  std::vector<int> pids;
  for (int race = 0; race < kRaces; ++race) {
    const std::string fresh = name + "-" + std::to_string(race);
    unlink(ShmName(fresh).c_str());
    shared->total = 0;
    testsupport::Gate go;
    std::vector<int> racers;
    for (int i = 0; i < kProcs; ++i)
      racers.push_back(testsupport::Spawn([&] {
        go.WaitOpen();
        SyncHost ch;
        hOBJECT cs = ch.Sync(fresh);  // every child creates or opens it now
        if (!cs) return 2;
        for (int r = 0; r < kRounds; ++r) {
          if (Lock(cs, 30000) != 0) return 3;
          if (shared->inside.fetch_add(1) != 0) shared->overlaps++;
          const int seen = shared->total;
          std::this_thread::yield();
          shared->total = seen + 1;
          shared->inside.fetch_sub(1);
          Release(cs);
        }
        return 0;
      }));
    go.Open();
    for (int pid : racers) EXPECT_EQ(testsupport::Wait(pid), 0) << "race " << race;
    EXPECT_EQ(shared->overlaps.load(), 0) << "race " << race;
    EXPECT_EQ(shared->total, kProcs * kRounds) << "race " << race;
    struct stat st {};
    EXPECT_EQ(stat(ShmName(fresh).c_str(), &st), 0);
    unlink(ShmName(fresh).c_str());
    pids.insert(pids.end(), racers.begin(), racers.end());
  }
  munmap(mem, sizeof(Shared));

  // No temporary object left behind by any of them.
  EXPECT_EQ(LastingTemporaries(), std::vector<std::string>{});
}

TEST_F(Sync, ObjectIsOwnerOnlyAndForeignOnesAreRefused) {
  {
    SyncHost h;
    ASSERT_NE(h.Sync(name), nullptr);
    struct stat st {};
    ASSERT_EQ(stat(ShmName(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  // Objects under our name that this host did not make are not used: a
  // fresh process (no mapping inherited) must refuse each one.
  struct Foreign {
    const char* what;
    mode_t mode;
    bool otherOwner;
    const char* reason;
  };
  const Foreign cases[] = {
      {"group and world readable", 0644, false, "mode"},
      {"group writable", 0660, false, "mode"},
      {"someone else's", 0600, true, "another user"},
  };
  for (const Foreign& f : cases) {
    if (f.otherOwner && geteuid() != 0) continue;  // only root can give a file away
    const std::string fresh = name + "-" + std::to_string(f.mode) + (f.otherOwner ? "-x" : "");
    const std::string shm = ShmName(fresh);
    unlink(shm.c_str());
    const int fd = open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    ASSERT_EQ(fchmod(fd, f.mode), 0);
    if (f.otherOwner) {
      ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    }
    close(fd);
    EXPECT_EQ(testsupport::RunChild([&] {
                SyncHost ch;
                hOBJECT cs = nullptr;
                if (ch.Make(fresh, &cs) != errDV_FAILURE) return 1;
                const std::string why = dv_host_last_error(ch.host());
                return why.find(f.reason) != std::string::npos ? 0 : 2;
              }),
              0)
        << f.what;
    unlink(shm.c_str());
  }
}

TEST_F(Sync, ChildObjectsNeedTheSyncIdAndAPlainName) {
  SyncHost h;
  hOBJECT root = dv_host_root(h.host());
  hOBJECT child = nullptr;
  EXPECT_EQ(root->sys->CreateChildObject(root, &child, 15, 0, 0), errDV_INTERFACE_UNKNOWN);
  EXPECT_EQ(child, nullptr);
  ASSERT_EQ(root->sys->CreateChildObject(root, &child, DV_IID_SYNC, 0, 0), 0);
  EXPECT_EQ(child->methods, nullptr);  // not usable before it is finished
  EXPECT_EQ(root->sys->FinishChildObject(child), errDV_BAD_PARAMETER);  // no name yet
  EXPECT_EQ(root->sys->SetStringProperty(child, 0, DV_PROP_OBJECT_NAME, "../x", 5, -12),
            errDV_BAD_PARAMETER);
  EXPECT_EQ(root->sys->SetStringProperty(child, 0, DV_PROP_OBJECT_NAME, "", 1, -12),
            errDV_BAD_PARAMETER);
  EXPECT_EQ(root->sys->SetStringProperty(child, 0, 0x1234, name.c_str(), 5, -12),
            errDV_PROPERTY_UNKNOWN);
  ASSERT_EQ(root->sys->SetStringProperty(child, 0, DV_PROP_OBJECT_NAME, name.c_str(),
                                         static_cast<uint32_t>(name.size() + 1), -12),
            0);
  ASSERT_EQ(root->sys->FinishChildObject(child), 0);
  EXPECT_EQ(Lock(child, 0), 0);
  EXPECT_EQ(Release(child), 0);
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An object of ours under the lock's name that is no whole lock (never
// initialised, cut short, a stamp scribbled over) is built again where it
// is, not refused: every command would fail on it otherwise.
TEST_F(Sync, ADamagedObjectIsBuiltAgainInPlace) {
  const struct {
    const char* what;
    off_t size;
    uint32_t magic;
  } cases[] = {
      {"never initialised", 4096, 0},
      {"too small to hold a lock", 16, 0x324B4C44},
      {"a stamp scribbled over", 1 << 20, 0xDEADBEEF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shm = ShmName(name);
    unlink(shm.c_str());
    const int fd = open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, c.size), 0);
    ASSERT_EQ(pwrite(fd, &c.magic, 4, 0), 4);
    close(fd);
    const ino_t before = InodeOf(shm);
    EXPECT_EQ(ChildCanLock(name, 1000), 0) << c.what;
    EXPECT_EQ(InodeOf(shm), before);
    // And it excludes as a lock does.
    testsupport::Gate held, done;
    const int pid = SpawnHolder(name, held, &done, true);
    ASSERT_TRUE(held.WaitOpen());
    EXPECT_EQ(ChildCanLock(name, 50), 1);
    done.Open();
    EXPECT_EQ(testsupport::Wait(pid), 0);
    EXPECT_EQ(ChildCanLock(name, 1000), 0);
  }
}

// "truncate -s 0" of the lock object while processes use it: none of them
// dies of SIGBUS; each goes on taking and giving the lock (the one release
// made across the cut may find its state gone), and a process that comes
// later works too.
TEST_F(Sync, AnObjectCutShortUnderItsUsersKillsNobody) {
  SyncHost h;
  hOBJECT s = h.Sync(name);
  ASSERT_NE(s, nullptr);
  testsupport::Gate started, cut;
  const int pid = testsupport::Spawn([&] {
    SyncHost ch;
    hOBJECT cs = ch.Sync(name);
    if (!cs) return 2;
    started.Open();
    const auto until = Clock::now() + std::chrono::milliseconds(400);
    bool sawCut = false;
    // The cut loses the lock's state: a release made across it finds the
    // lock no longer its own (one failure), and then all goes on.
    int lostReleases = 0;
    while (Clock::now() < until || !sawCut) {
      if (Lock(cs, 1000) < 0) return 3;
      if (Release(cs) < 0 && ++lostReleases > 1) return 4;
      if (!sawCut && cut.WaitOpen(0)) sawCut = true;
    }
    return 0;
  });
  ASSERT_TRUE(started.WaitOpen());
  usleep(50 * 1000);
  ASSERT_EQ(truncate(ShmName(name).c_str(), 0), 0);
  cut.Open();
  // This process, whose mapping lost its pages too, locks on.
  EXPECT_EQ(Lock(s, 1000), 0);
  EXPECT_EQ(Release(s), 0);
  EXPECT_EQ(testsupport::Wait(pid), 0);
  EXPECT_EQ(ChildCanLock(name, 1000), 0);
  struct stat st {};
  ASSERT_EQ(stat(ShmName(name).c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
}

// Threads that used the lock before its object was cut short go on with
// the ids they cached: one takes the lock on the cut block and holds it
// while a new process rebuilds the object in place and the others wait,
// and none of them, nor the newcomer, may get in beside it; then all of
// them take turns, never two at once. A holder killed after the cut is
// still taken over from.
TEST_F(Sync, HoldersAcrossACutAndARebuildKeepExcludingEachOther) {
  struct Shared {
    std::atomic<int> inside;
    std::atomic<int> overlaps;
  };
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* sh = new (mem) Shared{};
  // In the lock: one at a time, or an overlap is counted.
  auto enter = [sh] {
    if (sh->inside.exchange(1) != 0) sh->overlaps.fetch_add(1);
  };
  auto leave = [sh] { sh->inside.store(0); };
  constexpr int kWorkers = 3;
  constexpr int kTurns = 300;
  testsupport::Gate claimed[kWorkers], cut, held, release;
  std::vector<int> pids;
  for (int i = 0; i < kWorkers; ++i)
    pids.push_back(testsupport::Spawn([&, i] {
      SyncHost ch;
      hOBJECT cs = ch.Sync(name);
      if (!cs || Lock(cs, 1000) != 0 || Release(cs) != 0) return 2;  // its id is cached now
      claimed[i].Open();
      if (!cut.WaitOpen()) return 3;
      if (i == 0) {
        if (Lock(cs, 1000) != 0) return 4;
        enter();
        held.Open();
        if (!release.WaitOpen()) return 5;
        leave();
        if (Release(cs) != 0) return 6;
      }
      for (int t = 0; t < kTurns; ++t) {
        if (Lock(cs, 30000) < 0) return 7;
        enter();
        sched_yield();
        leave();
        if (Release(cs) != 0) return 8;
      }
      return 0;
    }));
  for (auto& g : claimed) ASSERT_TRUE(g.WaitOpen());
  ASSERT_EQ(truncate(ShmName(name).c_str(), 0), 0);
  cut.Open();
  ASSERT_TRUE(held.WaitOpen());
  // A newcomer finds the object cut, builds it again where it is, and
  // waits like the others.
  EXPECT_EQ(ChildCanLock(name, 300), 1);
  EXPECT_EQ(sh->overlaps.load(), 0) << "someone got in beside the holder";
  release.Open();
  for (int pid : pids) EXPECT_EQ(testsupport::Wait(pid), 0);
  EXPECT_EQ(sh->overlaps.load(), 0);
  // A holder that dies after the rebuild is still found dead.
  testsupport::Gate dyingHeld;
  const int dying = SpawnHolder(name, dyingHeld, nullptr, false);
  ASSERT_TRUE(dyingHeld.WaitOpen());
  ASSERT_EQ(kill(dying, SIGKILL), 0);
  EXPECT_EQ(testsupport::Wait(dying), 128 + SIGKILL);
  EXPECT_EQ(ChildCanLock(name, 5000), 0);
  munmap(mem, sizeof(Shared));
}

// A lock object no process maps any more goes at the next first open of a
// lock, once it is a minute old; one a live process maps stays.
TEST_F(Sync, ALockObjectNobodyMapsIsReclaimed) {
  const std::string left = name + "-left";
  const std::string kept = name + "-kept";
  ASSERT_EQ(ChildCanLock(left, 1000), 0);  // made and let go with its process
  testsupport::Gate held, done;
  const int pid = SpawnHolder(kept, held, &done, true);
  ASSERT_TRUE(held.WaitOpen());
  const timespec old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  for (const std::string& n : {left, kept}) ASSERT_EQ(utimensat(AT_FDCWD, ShmName(n).c_str(), old, 0), 0);
  EXPECT_EQ(ChildCanLock(name, 1000), 0);
  struct stat st {};
  EXPECT_NE(stat(ShmName(left).c_str(), &st), 0) << "the unheld lock object stayed";
  EXPECT_EQ(stat(ShmName(kept).c_str(), &st), 0) << "a held lock object went";
  done.Open();
  EXPECT_EQ(testsupport::Wait(pid), 0);
  unlink(ShmName(kept).c_str());
}

}  // namespace
