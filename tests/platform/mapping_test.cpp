// Shared regions with real processes: sharing by name, private unnamed
// regions, exact holder counts, the end of a region whose holders were
// killed, refusal of names that are not the user's, and views and commits
// held to the capacity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform_test_util.h"
#include "support/test_support.h"

namespace {

using namespace tavo::platform;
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
uint8_t* MapCommitted(Mapping* m, uint32_t size) {
  void* v = os().MapView(m, size);
  if (v && !os().Commit(m, v, size)) {
    os().UnmapView(v, size);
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
  Mapping* m = os().CreateMapping(name(), 4 * kPage, nullptr, &existed);
  ASSERT_NE(m, nullptr) << LastError();
  EXPECT_FALSE(existed);
  uint8_t* v = MapCommitted(m, 4 * kPage);
  ASSERT_NE(v, nullptr);
  std::memcpy(v + kPage + 1, "parent", 6);  // deliberately unaligned

  int rc = RunChild([&] {
    Mapping* c = os().OpenMapping(name());
    if (!c) return 10;
    auto* cv = static_cast<uint8_t*>(os().MapView(c, 4 * kPage));
    if (!cv) return 11;
    if (std::memcmp(cv + kPage + 1, "parent", 6) != 0) return 12;
    std::memcpy(cv + 3 * kPage + 5, "child!", 6);
    os().UnmapView(cv, 4 * kPage);
    os().CloseMapping(c);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::memcmp(v + 3 * kPage + 5, "child!", 6), 0);
  os().UnmapView(v, 4 * kPage);
  os().CloseMapping(m);
}

TEST(UnnamedRegion, EachIsPrivateAndHasOneHolder) {
  bool existedA = true, existedB = true;
  Mapping* a = os().CreateMapping(nullptr, 2 * kPage, nullptr, &existedA);
  Mapping* b = os().CreateMapping("", 2 * kPage, nullptr, &existedB);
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
  EXPECT_EQ(os().LiveHolders(a), 1u);
  EXPECT_EQ(os().LiveHolders(b), 1u);
  os().UnmapView(va, 2 * kPage);
  os().UnmapView(vb, 2 * kPage);
  os().CloseMapping(a);
  os().CloseMapping(b);
}

TEST_F(NamedRegionTest, LiveHoldersCountsEveryOpenAcrossProcesses) {
  Mapping* a = os().CreateMapping(name(), 4 * kPage, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(os().LiveHolders(a), 1u);
  Mapping* b = os().OpenMapping(name());
  ASSERT_NE(b, nullptr);
  bool existed = false;
  Mapping* c = os().CreateMapping(name(), 4 * kPage, nullptr, &existed);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(os().LiveHolders(a), 3u);
  EXPECT_EQ(os().LiveHolders(b), 3u);

  Arrivals arrived;
  Gate release;
  int pid = Spawn([&] {
    Mapping* x = os().OpenMapping(name());
    if (!x) return 10;
    arrived.Arrive();
    release.WaitOpen();
    uint32_t n = os().LiveHolders(x);
    os().CloseMapping(x);
    return n == 4 ? 0 : 20 + static_cast<int>(n);
  });
  ASSERT_TRUE(arrived.WaitFor(1));
  EXPECT_EQ(os().LiveHolders(c), 4u);
  release.Open();
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(os().LiveHolders(a), 3u);

  os().CloseMapping(b);
  EXPECT_EQ(os().LiveHolders(a), 2u);
  os().CloseMapping(c);
  EXPECT_EQ(os().LiveHolders(a), 1u);
  EXPECT_TRUE(Exists(ShmPath(name_)));
  os().CloseMapping(a);

  // The last holder took the region with it.
  EXPECT_FALSE(Exists(ShmPath(name_)));
  SetLastError(0);
  EXPECT_EQ(os().OpenMapping(name()), nullptr);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(ENOENT));
}

// Two holders in two processes, both killed: nobody closed anything, yet the
// region is over. What comes next decides how the stale name is met.
TEST(StaleRegion, EveryHolderKilledEndsTheRegion) {
  for (bool createNext : {false, true}) {
    SCOPED_TRACE(createNext ? "then create" : "then open");
    std::string name = UniqueName("k");
    Arrivals arrived;
    Gate never;
    auto holder = [&](bool create) {
      return Spawn([&, create] {
        Mapping* m = create ? os().CreateMapping(name.c_str(), 4 * kPage, nullptr, nullptr)
                            : os().OpenMapping(name.c_str());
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
      SetLastError(0);
      EXPECT_EQ(os().OpenMapping(name.c_str()), nullptr);
      EXPECT_EQ(LastError(), static_cast<uint32_t>(ENOENT));
      EXPECT_FALSE(Exists(ShmPath(name)));
    } else {
      bool existed = true;
      Mapping* m = os().CreateMapping(name.c_str(), 4 * kPage, nullptr, &existed);
      ASSERT_NE(m, nullptr);
      EXPECT_FALSE(existed);
      uint8_t* v = MapCommitted(m, 4 * kPage);
      ASSERT_NE(v, nullptr);
      EXPECT_TRUE(AllZero(v, 4 * kPage)) << "the dead region's bytes came back";
      EXPECT_EQ(os().LiveHolders(m), 1u);
      os().UnmapView(v, 4 * kPage);
      os().CloseMapping(m);
    }
    unlink(ShmPath(name).c_str());
  }
}

TEST_F(NamedRegionTest, ALiveRegionOutlivesAKilledHolder) {
  Mapping* m = os().CreateMapping(name(), 2 * kPage, nullptr, nullptr);
  ASSERT_NE(m, nullptr);
  uint8_t* v = MapCommitted(m, 2 * kPage);
  ASSERT_NE(v, nullptr);
  std::memcpy(v, "keep", 4);

  Arrivals arrived;
  Gate never;
  int pid = Spawn([&] {
    Mapping* c = os().OpenMapping(name());
    if (!c) return 10;
    auto* cv = static_cast<uint8_t*>(os().MapView(c, 2 * kPage));
    if (!cv) return 11;
    std::memcpy(cv + kPage, "both", 4);
    arrived.Arrive();
    never.WaitOpen();
    return 0;
  });
  ASSERT_TRUE(arrived.WaitFor(1));
  EXPECT_EQ(os().LiveHolders(m), 2u);
  EXPECT_EQ(KillAndReap(pid), 128 + SIGKILL);
  EXPECT_EQ(os().LiveHolders(m), 1u);

  bool existed = false;
  Mapping* again = os().CreateMapping(name(), 2 * kPage, nullptr, &existed);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(existed);
  auto* av = static_cast<uint8_t*>(os().MapView(again, 2 * kPage));
  ASSERT_NE(av, nullptr);
  EXPECT_EQ(std::memcmp(av, "keep", 4), 0);
  EXPECT_EQ(std::memcmp(av + kPage, "both", 4), 0);
  EXPECT_EQ(os().LiveHolders(again), 2u);
  os().UnmapView(av, 2 * kPage);
  os().CloseMapping(again);
  os().UnmapView(v, 2 * kPage);
  os().CloseMapping(m);
}

// Many processes create one name at once, over a stale region left by a
// killed holder: exactly one makes a new zero-filled region, all others
// join that same one.
TEST_F(NamedRegionTest, ConcurrentCreatorsMakeExactlyOneRegion) {
  {
    Arrivals arrived;
    Gate never;
    int pid = Spawn([&] {
      Mapping* m = os().CreateMapping(name(), kPage, nullptr, nullptr);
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
      Mapping* m = os().CreateMapping(name(), kPage, nullptr, &existed);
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
  Mapping* m = os().OpenMapping(name());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(os().LiveHolders(m), uint32_t{kChildren + 1});
  auto* v = static_cast<uint8_t*>(os().MapView(m, kPage));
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
  os().UnmapView(v, kPage);
  os().CloseMapping(m);
}

// Whatever sits under the name and is not an owner-only regular object of
// the user is neither joined nor replaced.
TEST_F(NamedRegionTest, AnythingButAnOwnerOnlyObjectOfTheUserIsRefused) {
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
    SetLastError(0);
    EXPECT_EQ(os().OpenMapping(name()), nullptr);
    EXPECT_EQ(LastError(), static_cast<uint32_t>(EACCES));
    SetLastError(0);
    bool existed = false;
    EXPECT_EQ(os().CreateMapping(name(), 4 * kPage, nullptr, &existed), nullptr);
    EXPECT_EQ(LastError(), static_cast<uint32_t>(EACCES));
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
    SetLastError(0);
    EXPECT_EQ(os().CreateMapping(c.name.c_str(), kPage, nullptr, nullptr), nullptr);
    EXPECT_EQ(LastError(), static_cast<uint32_t>(c.err));
    SetLastError(0);
    EXPECT_EQ(os().OpenMapping(c.name.c_str()), nullptr);
    EXPECT_EQ(LastError(), static_cast<uint32_t>(c.err));
  }
}

TEST_F(NamedRegionTest, ViewsAndCommitsStayWithinTheCreatorsCapacity) {
  Mapping* m = os().CreateMapping(name(), 4 * kPage, nullptr, nullptr);
  ASSERT_NE(m, nullptr);
  struct stat st;
  ASSERT_EQ(stat(ShmPath(name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{4} * kPage);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_blocks, 0) << "pages are reserved only at the commit";

  SetLastError(0);
  EXPECT_EQ(os().MapView(m, 5 * kPage), nullptr);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(ENOMEM));
  void* v = os().MapView(m, 4 * kPage);
  ASSERT_NE(v, nullptr);
  SetLastError(0);
  EXPECT_FALSE(os().Commit(m, v, 5 * kPage));
  EXPECT_EQ(LastError(), static_cast<uint32_t>(ENOMEM));
  ASSERT_EQ(stat(ShmPath(name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{4} * kPage) << "a refused commit grew the region";

  EXPECT_TRUE(os().Commit(m, v, 3 * kPage));
  ASSERT_EQ(stat(ShmPath(name_).c_str(), &st), 0);
  EXPECT_GE(st.st_blocks * 512, off_t{3} * kPage);
  EXPECT_TRUE(os().FlushView(v, 4 * kPage));

  // A joiner asking for more gets the creator's size all the same.
  bool existed = false;
  Mapping* j = os().CreateMapping(name(), 8 * kPage, nullptr, &existed);
  ASSERT_NE(j, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(os().MapView(j, 8 * kPage), nullptr);
  void* jv = os().MapView(j, 4 * kPage);
  EXPECT_NE(jv, nullptr);
  if (jv) os().UnmapView(jv, 4 * kPage);
  os().CloseMapping(j);
  EXPECT_TRUE(os().UnmapView(v, 4 * kPage));
  os().CloseMapping(m);
}

TEST(LastErrorTest, IsKeptPerThread) {
  SetLastError(1234);
  uint32_t seenInThread = 0;
  std::thread t([&] {
    os().OpenMapping("a/b");
    seenInThread = LastError();
  });
  t.join();
  EXPECT_EQ(seenInThread, static_cast<uint32_t>(EINVAL));
  EXPECT_EQ(LastError(), 1234u);
}

}  // namespace
