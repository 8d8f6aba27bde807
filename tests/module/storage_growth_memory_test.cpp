// A doubling takes its new pages with no lock held, and a doubling the
// system has no memory for evicts as at the size limit: with the shared
// memory file system full (a small private one in a mount namespace of a
// child) and under an address-space limit, every put succeeds, the pages
// of the failed growth go back, the reason is traced and the growth is not
// tried again on every put.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "module/fixture.h"
#include "tavo/storage/control.h"
#include "platform/platform.h"
#include "support/os_faults.h"
#include "tavo/records/check.h"

namespace {

using modtest::Db;

constexpr int kNoNamespace = 77;
constexpr char kCannotGrow[] = "tavo\tExpandDatabase: the database cannot grow to ";

// What the trace said, counted as it goes: no line is kept, so nothing is
// allocated while memory is short.
struct Counts {
  int refusals = 0;
  int evictions = 0;
  bool reasonSeen = false;
  const char* reason = "";
  static void Sink(void* ctx, hOBJECT, uint32_t level, const char* line) {
    auto* c = static_cast<Counts*>(ctx);
    if (std::strncmp(line, kCannotGrow, sizeof kCannotGrow - 1) == 0) {
      ++c->refusals;
      if (std::strstr(line, c->reason)) c->reasonSeen = true;
    }
    if (level == 400 && std::strstr(line, " discarded")) ++c->evictions;
  }
};

// Puts 'count' random records; the exit code of the first thing wrong, 0
// when every put succeeded, a refusal for 'reason' was traced, no more
// than a few were, records were evicted and the region is sound.
int PutsThatMustAllSucceed(modtest::ModuleHost& mh, Db& db, int count, const char* reason) {
  Counts counts;
  counts.reason = reason;
  dv_host_set_trace_sink(mh.host, Counts::Sink, &counts);
  std::mt19937_64 rng(11);
  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k)
    if (db.PutPattern(rng()) < 0) ++failed;
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  dv_host_set_trace_sink(mh.host, testsupport::TraceLog::Sink, &mh.log);
  if (failed) return 10;
  if (counts.refusals < 1 || !counts.reasonSeen) return 11;
  // Tried again about once a second, not on every put.
  if (counts.refusals > 2 + static_cast<int>(seconds)) return 12;
  if (counts.evictions == 0) return 14;
  modtest::HeldLock lock(db);
  tavo::CheckReport r;
  if (tavo::CheckRegion(db.obj, false, &r) != 0) return 15;
  return 0;
}

// The user's objects on a private tmpfs of 'bytes', in a mount namespace
// of this (child) process only. False when namespaces are not available.
bool PrivateSmallShm(const std::string& dir, size_t bytes) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
  if (mount("tavo-test", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return false;
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  return true;
}

uint64_t UsedBytes(const std::string& dir) {
  struct statvfs s;
  if (statvfs(dir.c_str(), &s) != 0) return ~uint64_t{0};
  return uint64_t{s.f_blocks - s.f_bfree} * s.f_frsize;
}

TEST(GrowthWithoutMemory, AFullSharedMemoryEvicts) {
  testsupport::ScratchDir scratch;
  const std::string shm = scratch.file("shm");
  ASSERT_EQ(mkdir(shm.c_str(), 0700), 0);
  const std::string file = scratch.file("db.tavo");
  constexpr size_t kShmBytes = 3u << 20;
  int rc = testsupport::RunChild([&] {
    if (!PrivateSmallShm(shm, kShmBytes)) return kNoNamespace;
    modtest::ModuleHost mh;
    Db db = mh.Object(file, 0, 64u << 20);
    if (db.InitNew(16, 0) != 0) return 2;
    const int bad = PutsThatMustAllSucceed(mh, db, 60000, "(No space left on device)");
    if (bad) return bad;
    // The pages of the growth that failed went back: the file system holds
    // the region as it is, not the half-made larger one.
    const uint64_t used = UsedBytes(shm);
    // The control block's pages (locks, journals) count as the region's.
    const uint64_t control = tavo::ControlBytes(db.header()->dwClusterSize);
    if (used > uint64_t{db.header()->dwDatabaseSize} + control + (256u << 10)) return 20;
    if (used >= kShmBytes) return 21;
    return 0;
  });
  if (rc == kNoNamespace) {
    // Without mount namespaces the full file system is the fault seam's.
    std::printf("no mount namespace here: shared memory made full through the fault seam\n");
    modtest::ModuleHost mh;
    modtest::ScratchName name;
    Db db = mh.Object(name.path, 0, 64u << 20);
    ASSERT_EQ(db.InitNew(16, 0x40000), 0);
    testsupport::ScopedOsFault full(testsupport::OsCall::kCommitView, 28 /* ENOSPC */, 0, -1);
    rc = PutsThatMustAllSucceed(mh, db, 60000, "(No space left on device)");
  }
  EXPECT_EQ(rc, 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers reserve far more address space than any limit leaves.
uint64_t VirtualBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t pages = 0;
  in >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(GrowthWithoutMemory, AnAddressSpaceLimitEvicts) {
  modtest::ScratchName name;
  const int rc = testsupport::RunChild([&] {
    modtest::ModuleHost mh;
    Db db = mh.Object(name.path, 0, 256u << 20);
    if (db.InitNew(16, 0) != 0) return 2;
    // Room for a few MiB of views more than the process maps now.
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = VirtualBytes() + (4u << 20);
    if (setrlimit(RLIMIT_AS, &lim) != 0) return 3;
    return PutsThatMustAllSucceed(mh, db, 150000, "(Cannot allocate memory)");
  });
  EXPECT_EQ(rc, 0);
}
#endif

// A page commit that waits until the test lets it go.
std::atomic<bool> g_commitHeld{false};
std::atomic<bool> g_commitGo{false};
std::atomic<bool> g_holdNextCommit{false};
tavo::platform::OsResult (*g_realCommit)(tavo::platform::Region*, void*, uint32_t) = nullptr;

tavo::platform::OsResult HeldCommit(tavo::platform::Region* r, void* view, uint32_t size) {
  if (g_holdNextCommit.exchange(false)) {
    g_commitHeld = true;
    while (!g_commitGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return g_realCommit(r, view, size);
}

TEST(GrowthPages, RecordMethodsRunWhileADoublingTakesItsPages) {
  modtest::ModuleHost mh;
  modtest::ScratchName name;
  Db grows = mh.Object(name.path);
  ASSERT_EQ(grows.InitNew(16, 0), 0);
  for (uint64_t i = 0; i < 127; ++i) ASSERT_EQ(grows.PutPattern((i % 2) << 63 | i), 0);
  ASSERT_EQ(grows.header()->dwClusters, 1u);
  Db same = mh.Object(name.path);
  ASSERT_EQ(same.InitNew(16, 0), 0);
  Db other = mh.Object();
  ASSERT_EQ(other.InitNew(16, 0x4000), 0);

  g_commitHeld = false;
  g_commitGo = false;
  g_realCommit = tavo::platform::os().CommitView;
  tavo::platform::os().CommitView = HeldCommit;
  g_holdNextCommit = true;
  tERROR put = 1;
  std::thread t([&] { put = grows.PutPattern(0x4000); });
  for (int i = 0; i < 5000 && !g_commitHeld; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(g_commitHeld);
  // Past the record methods' 500 ms: none of them waits for the pages.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_GE(other.PutPattern(9), 0);
  EXPECT_EQ(same.Get(2, nullptr), 0);
  EXPECT_GE(same.PutPattern(4, 1), 0);
  g_commitGo = true;
  t.join();
  tavo::platform::os().CommitView = g_realCommit;
  EXPECT_EQ(put, 0) << mh.log.Dump();
  EXPECT_EQ(grows.header()->dwClusters, 2u);
  EXPECT_EQ(same.Get(0x4000, nullptr), 0);
  EXPECT_TRUE(grows.Sound());
}

}  // namespace
