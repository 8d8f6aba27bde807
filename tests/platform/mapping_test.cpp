// Shared regions with real processes: sharing by name, private unnamed
// regions, exact holder counts, the end of a region whose holders were
// killed, refusal of names that are not the user's, and views and commits
// held to the capacity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/named_objects.h"
#include "platform/platform.h"
#include "platform_test_util.h"
#include "support/test_support.h"

namespace {

using namespace tavo::platform;
using namespace platformtest;
using platformtest::Arrivals;
using platformtest::Exists;
using platformtest::KillAndReap;
using platformtest::ShmPath;
using platformtest::UniqueName;
using testsupport::Gate;
using testsupport::RunChild;
using testsupport::Spawn;
using testsupport::Wait;

const uint32_t kPage = os().PageSize();

// Maps and commits the first 'size' bytes; null on failure.
uint8_t* MapCommitted(Region* m, uint32_t size) {
  void* v = Map(m, size);
  if (v && !Ok(os().CommitView(m, v, size))) {
    Ok(os().UnmapView(v, size));
    return nullptr;
  }
  return static_cast<uint8_t*>(v);
}

bool AllZero(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

class NamedRegionTest : public ::testing::Test {
 protected:
  void TearDown() override { unlink(ShmPath(name_).c_str()); }
  const char* name() const { return name_.c_str(); }

  std::string name_ = UniqueName("m");
};

TEST_F(NamedRegionTest, TwoProcessesShareOneRegion) {
  bool existed = true;
  Region* m = Create(name(), 4 * kPage, &existed);
  ASSERT_NE(m, nullptr) << Last().code();
  EXPECT_FALSE(existed);
  uint8_t* v = MapCommitted(m, 4 * kPage);
  ASSERT_NE(v, nullptr);
  std::memcpy(v + kPage + 1, "parent", 6);  // deliberately unaligned

  int rc = RunChild([&] {
    Region* c = Open(name());
    if (!c) return 10;
    auto* cv = static_cast<uint8_t*>(Map(c, 4 * kPage));
    if (!cv) return 11;
    if (std::memcmp(cv + kPage + 1, "parent", 6) != 0) return 12;
    std::memcpy(cv + 3 * kPage + 5, "child!", 6);
    Ok(os().UnmapView(cv, 4 * kPage));
    os().CloseRegion(c);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::memcmp(v + 3 * kPage + 5, "child!", 6), 0);
  Ok(os().UnmapView(v, 4 * kPage));
  os().CloseRegion(m);
}

// A holder's open file description can outlive its close: a view whose
// unmap failed keeps it, and so does a child forked while it was open.
// Whatever it kept must not be the gate, or the next holder's close (and
// every join of the name) waits for good.
TEST_F(NamedRegionTest, AClosedHolderWhoseFileLivesOnHoldsNoGate) {
  struct Case {
    const char* what;
    bool viewLeft, childKeepsIt;
  } cases[] = {{"its view left mapped", true, false},
               {"a forked child keeps it", false, true},
               {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = ShmPath(name());
    EXPECT_EQ(RunChild([&] {
                alarm(20);  // a close or join that waits for good ends by SIGALRM
                Region* a = Create(name(), kPage, nullptr);
                Region* b = a ? Open(name()) : nullptr;
                void* view = b ? Map(a, kPage) : nullptr;
                if (!view) return 1;
                pid_t keeper = -1;
                const pid_t self = getpid();
                if (c.childKeepsIt && (keeper = fork()) == 0) {
                  prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the child above, however it ends
                  if (getppid() != self) _exit(0);
                  pause();
                  _exit(0);
                }
                if (!c.viewLeft) Ok(os().UnmapView(view, kPage));
                os().CloseRegion(a);
                Region* joined = Open(name());
                if (!joined) return 2;
                os().CloseRegion(joined);
                os().CloseRegion(b);  // the last holder: the name goes with it
                if (keeper > 0) KillAndReap(keeper);
                return Exists(path) ? 3 : 0;
              }),
              0);
    unlink(path.c_str());
  }
}

TEST(UnnamedRegion, EachIsPrivateAndHasOneHolder) {
  bool existedA = true, existedB = true;
  Region* a = Create(nullptr, 2 * kPage, &existedA);
  Region* b = Create("", 2 * kPage, &existedB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(existedA);
  EXPECT_FALSE(existedB);
  uint8_t* va = MapCommitted(a, 2 * kPage);
  uint8_t* vb = MapCommitted(b, 2 * kPage);
  ASSERT_NE(va, nullptr);
  ASSERT_NE(vb, nullptr);
  std::memset(va, 0xAB, 2 * kPage);
  EXPECT_TRUE(AllZero(vb, 2 * kPage));
  EXPECT_EQ(Holders(a), 1u);
  EXPECT_EQ(Holders(b), 1u);
  Ok(os().UnmapView(va, 2 * kPage));
  Ok(os().UnmapView(vb, 2 * kPage));
  os().CloseRegion(a);
  os().CloseRegion(b);
}

TEST_F(NamedRegionTest, LiveHoldersCountsEveryOpenAcrossProcesses) {
  Region* a = Create(name(), 4 * kPage, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Holders(a), 1u);
  Region* b = Open(name());
  ASSERT_NE(b, nullptr);
  bool existed = false;
  Region* c = Create(name(), 4 * kPage, &existed);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(Holders(a), 3u);
  EXPECT_EQ(Holders(b), 3u);

  Arrivals arrived;
  Gate release;
  int pid = Spawn([&] {
    Region* x = Open(name());
    if (!x) return 10;
    arrived.Arrive();
    release.WaitOpen();
    uint32_t n = Holders(x);
    os().CloseRegion(x);
    return n == 4 ? 0 : 20 + static_cast<int>(n);
  });
  ASSERT_TRUE(arrived.WaitFor(1));
  EXPECT_EQ(Holders(c), 4u);
  release.Open();
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(Holders(a), 3u);

  os().CloseRegion(b);
  EXPECT_EQ(Holders(a), 2u);
  os().CloseRegion(c);
  EXPECT_EQ(Holders(a), 1u);
  EXPECT_TRUE(Exists(ShmPath(name_)));
  os().CloseRegion(a);

  // The last holder took the region with it.
  EXPECT_FALSE(Exists(ShmPath(name_)));
  EXPECT_EQ(Open(name()), nullptr);
  EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENOENT));
}

// Two holders in two processes, both killed: nobody closed anything, yet the
// region is over. What comes next decides how the stale name is met.
TEST(StaleRegion, EveryHolderKilledEndsTheRegion) {
  // A directory of objects of this test's own: any other process of the
  // user would reclaim the dead region at its own next attach.
  testsupport::ScratchDir runtime;
  testsupport::ScopedEnv privateObjects("XDG_RUNTIME_DIR", runtime.path().c_str());
  for (bool createNext : {false, true}) {
    SCOPED_TRACE(createNext ? "then create" : "then open");
    std::string name = UniqueName("k");
    Arrivals arrived;
    Gate never;
    auto holder = [&](bool create) {
      return Spawn([&, create] {
        Region* m = create ? Create(name.c_str(), 4 * kPage, nullptr) : Open(name.c_str());
        if (!m) return 10;
        uint8_t* v = MapCommitted(m, 4 * kPage);
        if (!v) return 11;
        std::memset(v, 0x5A, 4 * kPage);
        arrived.Arrive();
        never.WaitOpen();
        return 0;
      });
    };
    int creator = holder(true);
    ASSERT_TRUE(arrived.WaitFor(1));
    int joiner = holder(false);
    ASSERT_TRUE(arrived.WaitFor(1));
    EXPECT_EQ(KillAndReap(creator), 128 + SIGKILL);
    EXPECT_EQ(KillAndReap(joiner), 128 + SIGKILL);
    EXPECT_TRUE(Exists(ShmPath(name)));  // the kernel keeps the name, we do not count it

    if (!createNext) {
      EXPECT_EQ(Open(name.c_str()), nullptr);
      EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENOENT));
      EXPECT_FALSE(Exists(ShmPath(name)));
    } else {
      bool existed = true;
      Region* m = Create(name.c_str(), 4 * kPage, &existed);
      ASSERT_NE(m, nullptr);
      EXPECT_FALSE(existed);
      uint8_t* v = MapCommitted(m, 4 * kPage);
      ASSERT_NE(v, nullptr);
      EXPECT_TRUE(AllZero(v, 4 * kPage)) << "the dead region's bytes came back";
      EXPECT_EQ(Holders(m), 1u);
      Ok(os().UnmapView(v, 4 * kPage));
      os().CloseRegion(m);
    }
    unlink(ShmPath(name).c_str());
  }
}

TEST_F(NamedRegionTest, ALiveRegionOutlivesAKilledHolder) {
  Region* m = Create(name(), 2 * kPage, nullptr);
  ASSERT_NE(m, nullptr);
  uint8_t* v = MapCommitted(m, 2 * kPage);
  ASSERT_NE(v, nullptr);
  std::memcpy(v, "keep", 4);

  Arrivals arrived;
  Gate never;
  int pid = Spawn([&] {
    Region* c = Open(name());
    if (!c) return 10;
    auto* cv = static_cast<uint8_t*>(Map(c, 2 * kPage));
    if (!cv) return 11;
    std::memcpy(cv + kPage, "both", 4);
    arrived.Arrive();
    never.WaitOpen();
    return 0;
  });
  ASSERT_TRUE(arrived.WaitFor(1));
  EXPECT_EQ(Holders(m), 2u);
  EXPECT_EQ(KillAndReap(pid), 128 + SIGKILL);
  EXPECT_EQ(Holders(m), 1u);

  bool existed = false;
  Region* again = Create(name(), 2 * kPage, &existed);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(existed);
  auto* av = static_cast<uint8_t*>(Map(again, 2 * kPage));
  ASSERT_NE(av, nullptr);
  EXPECT_EQ(std::memcmp(av, "keep", 4), 0);
  EXPECT_EQ(std::memcmp(av + kPage, "both", 4), 0);
  EXPECT_EQ(Holders(again), 2u);
  Ok(os().UnmapView(av, 2 * kPage));
  os().CloseRegion(again);
  Ok(os().UnmapView(v, 2 * kPage));
  os().CloseRegion(m);
}

// Many processes create one name at once, over a stale region left by a
// killed holder: exactly one makes a new zero-filled region, all others
// join that same one.
TEST_F(NamedRegionTest, ConcurrentCreatorsMakeExactlyOneRegion) {
  {
    Arrivals arrived;
    Gate never;
    int pid = Spawn([&] {
      Region* m = Create(name(), kPage, nullptr);
      uint8_t* v = m ? MapCommitted(m, kPage) : nullptr;
      if (!v) return 10;
      std::memset(v, 0x7F, kPage);
      arrived.Arrive();
      never.WaitOpen();
      return 0;
    });
    ASSERT_TRUE(arrived.WaitFor(1));
    EXPECT_EQ(KillAndReap(pid), 128 + SIGKILL);
  }

  constexpr int kChildren = 8;
  Arrivals arrived;
  Gate go, release;
  int pids[kChildren];
  for (int& pid : pids) {
    pid = Spawn([&] {
      if (!go.WaitOpen()) return 10;
      bool existed = false;
      Region* m = Create(name(), kPage, &existed);
      uint8_t* v = m ? MapCommitted(m, kPage) : nullptr;
      if (!v) return 11;
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(v)).fetch_add(1);
      arrived.Arrive();
      release.WaitOpen();
      return existed ? 1 : 0;
    });
  }
  go.Open();
  ASSERT_TRUE(arrived.WaitFor(kChildren));
  Region* m = Open(name());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Holders(m), uint32_t{kChildren + 1});
  auto* v = static_cast<uint8_t*>(Map(m, kPage));
  ASSERT_NE(v, nullptr);
  uint32_t count;
  std::memcpy(&count, v, 4);
  EXPECT_EQ(count, uint32_t{kChildren});
  EXPECT_TRUE(AllZero(v + 4, kPage - 4));
  release.Open();
  int created = 0, joined = 0;
  for (int pid : pids) {
    int rc = Wait(pid);
    created += rc == 0;
    joined += rc == 1;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(joined, kChildren - 1);
  Ok(os().UnmapView(v, kPage));
  os().CloseRegion(m);
}

// Whatever sits under the name and is not an owner-only regular object of
// the user is neither joined nor replaced.
TEST_F(NamedRegionTest, AnythingButAnOwnerOnlyObjectOfTheUserIsRefused) {
  // A directory of objects of this test's own: a file being planted is an
  // owner-only region with no holder until its mode is changed, which the
  // sweep of dead regions that any other process of the user runs at its
  // attach would remove.
  testsupport::ScratchDir runtime;
  testsupport::ScopedEnv privateObjects("XDG_RUNTIME_DIR", runtime.path().c_str());
  const std::string path = ShmPath(name_);
  const std::string other = ShmPath(name_ + "target");
  auto plantFile = [&](mode_t mode) {
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4 * kPage), 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool needsRoot;
  };
  const Case cases[] = {
      {"mode 0644", [&] { plantFile(0644); }, false},
      {"mode 0660", [&] { plantFile(0660); }, false},
      {"mode 0400", [&] { plantFile(0400); }, false},
      {"another owner",
       [&] {
         plantFile(0600);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       },
       true},
      {"a symlink to an owner-only object",
       [&] {
         int fd = open(other.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(ftruncate(fd, 4 * kPage), 0);
         close(fd);
         ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
       },
       false},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, false},
      {"a directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) continue;  // cannot give a file away otherwise
    c.plant();
    EXPECT_EQ(Open(name()), nullptr);
    EXPECT_EQ(Last().code(), static_cast<uint32_t>(EACCES));
    bool existed = false;
    EXPECT_EQ(Create(name(), 4 * kPage, &existed), nullptr);
    EXPECT_EQ(Last().code(), static_cast<uint32_t>(EACCES));
    EXPECT_TRUE(Exists(path)) << "the planted object was removed";
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    unlink(other.c_str());
  }
}

TEST(RegionName, NamesThatWouldLeaveTheDirectoryAreRefused) {
  const struct {
    std::string name;
    int err;
  } cases[] = {
      {"a/b", EINVAL},
      {"../TAVO1234", EINVAL},
      {std::string(300, 'N'), ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Create(c.name.c_str(), kPage, nullptr), nullptr);
    EXPECT_EQ(Last().code(), static_cast<uint32_t>(c.err));
    EXPECT_EQ(Open(c.name.c_str()), nullptr);
    EXPECT_EQ(Last().code(), static_cast<uint32_t>(c.err));
  }
}

TEST_F(NamedRegionTest, ViewsAndCommitsStayWithinTheCreatorsCapacity) {
  Region* m = Create(name(), 4 * kPage, nullptr);
  ASSERT_NE(m, nullptr);
  struct stat st;
  ASSERT_EQ(stat(ShmPath(name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{4} * kPage);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_blocks, 0) << "pages are reserved only at the commit";

  EXPECT_EQ(Map(m, 5 * kPage), nullptr);
  EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENOMEM));
  void* v = Map(m, 4 * kPage);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(Ok(os().CommitView(m, v, 5 * kPage)));
  EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENOMEM));
  ASSERT_EQ(stat(ShmPath(name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{4} * kPage) << "a refused commit grew the region";

  EXPECT_TRUE(Ok(os().CommitView(m, v, 3 * kPage)));
  ASSERT_EQ(stat(ShmPath(name_).c_str(), &st), 0);
  EXPECT_GE(st.st_blocks * 512, off_t{3} * kPage);
  EXPECT_TRUE(Ok(os().FlushView(v, 4 * kPage)));

  // A joiner asking for more gets the creator's size all the same.
  bool existed = false;
  Region* j = Create(name(), 8 * kPage, &existed);
  ASSERT_NE(j, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(Map(j, 8 * kPage), nullptr);
  void* jv = Map(j, 4 * kPage);
  EXPECT_NE(jv, nullptr);
  if (jv) Ok(os().UnmapView(jv, 4 * kPage));
  os().CloseRegion(j);
  EXPECT_TRUE(Ok(os().UnmapView(v, 4 * kPage)));
  os().CloseRegion(m);
}

// A result is a value: it names the errno and the call that failed, and
// threads see only their own.
TEST(OsResultTest, CarriesTheErrnoAndTheFailingCall) {
  Region* r = nullptr;
  OsResult bad = os().OpenRegion("a/b", &r);
  EXPECT_EQ(bad.err, EINVAL);
  EXPECT_STREQ(bad.op, "name");
  EXPECT_EQ(r, nullptr) << "a failing call wrote its output";
  OsResult inThread;
  std::thread t([&] { inThread = os().OpenRegion(UniqueName("absent").c_str(), &r); });
  t.join();
  EXPECT_EQ(inThread.err, ENOENT);
  EXPECT_STREQ(inThread.op, "open");
  EXPECT_EQ(bad.err, EINVAL);
  EXPECT_TRUE(Done().ok());
  EXPECT_FALSE(Failed(0, "x").ok()) << "a failure without an errno still fails";
}

// The sweep takes every scope's dead regions of the user and the objects
// dead creators left half made; live regions and fresh temporaries stay.
TEST(ReclaimDeadRegions, TakesDeadRegionsOfEveryScopeAndStaleTemporaries) {
  testsupport::ScratchDir runtime;
  const char* savedXdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string keepXdg = savedXdg ? savedXdg : "";
  const char* savedScope = std::getenv("DOVRAL_SYNC_SCOPE");
  const std::string keepScope = savedScope ? savedScope : "";
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  std::string dir;
  ASSERT_TRUE(UserObjectDirectory(&dir).ok());

  Arrivals arrived;
  Gate never;
  const int pid = Spawn([&] {
    setenv("DOVRAL_SYNC_SCOPE", "elsewhere", 1);
    if (!Create("TAVODEAD0001", kPage, nullptr)) return 10;
    arrived.Arrive();
    never.WaitOpen();
    return 0;
  });
  ASSERT_TRUE(arrived.WaitFor(1));
  EXPECT_EQ(KillAndReap(pid), 128 + SIGKILL);
  Region* live = Create("TAVOLIVE0001", kPage, nullptr);
  ASSERT_NE(live, nullptr);
  const std::string stale = dir + "/" + kNewObjectPrefix + "0123456789ABCDEF";
  const std::string fresh = dir + "/" + kNewObjectPrefix + "FEDCBA9876543210";
  testsupport::WriteFileBytes(stale, "");
  testsupport::WriteFileBytes(fresh, "");
  const timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(stale.c_str(), past), 0);
  const std::string dead = dir + "/region.elsewhere.TAVODEAD0001";
  ASSERT_TRUE(Exists(dead));

  os().ReclaimDeadRegions();
  EXPECT_FALSE(Exists(dead)) << "another scope's dead region stayed";
  EXPECT_TRUE(Exists(ShmPath("TAVOLIVE0001"))) << "a live region was taken";
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(fresh)) << "a creator's object in the making was taken";
  os().CloseRegion(live);
  unlink(fresh.c_str());
  if (savedXdg)
    setenv("XDG_RUNTIME_DIR", keepXdg.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  if (savedScope)
    setenv("DOVRAL_SYNC_SCOPE", keepScope.c_str(), 1);
  else
    unsetenv("DOVRAL_SYNC_SCOPE");
}

// The sweep never waits for a region's gate: a process stopped while it
// holds the gate of a dead region (here a child that takes it and stops
// itself) must not stall another's attach of another database, whose
// every create sweeps first. The dead region goes once the gate is free.
TEST(ReclaimDeadRegions, AGateHeldByAStoppedProcessStallsNoSweep) {
  // A directory of this test's own: any other sweep of the user would
  // take the dead region first.
  testsupport::ScratchDir runtime;
  testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  const std::string dead = ShmPath(UniqueName("gate"));
  const int made = open(dead.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(made, 0);
  ASSERT_EQ(ftruncate(made, kPage), 0);
  close(made);
  constexpr off_t kRegionGateByte = off_t{1} << 39;  // where the regions keep their gate
  Gate gated;
  const int stopped = Spawn([&] {
    const int fd = open(dead.c_str(), O_RDWR);
    if (fd < 0 || LockByte(fd, F_OFD_SETLKW, F_WRLCK, kRegionGateByte) != 0) return 2;
    gated.Open();
    raise(SIGSTOP);
    return 0;
  });
  ASSERT_TRUE(gated.WaitOpen());
  const std::string other = UniqueName("other");
  EXPECT_EQ(RunChild([&] {
              alarm(20);  // a stalled sweep ends the child by SIGALRM
              os().ReclaimDeadRegions();
              Region* r = Create(other.c_str(), kPage, nullptr);
              if (!r) return 1;
              os().CloseRegion(r);
              return 0;
            }),
            0);
  EXPECT_TRUE(Exists(dead)) << "taken without its gate";
  EXPECT_EQ(KillAndReap(stopped), 128 + SIGKILL);
  os().ReclaimDeadRegions();
  EXPECT_FALSE(Exists(dead));
  unlink(dead.c_str());
}

}  // namespace
