// The sync object's lock through the inline fast path of dovral.h: the
// take-over result after a holder's death (killed process, ended thread,
// a waiter already asleep), fork, re-entry shared with the table methods,
// exclusion under contention from threads and processes at once, and what
// a program is told of its own waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_objects.h"
#include "support/test_support.h"

namespace {

// The shared memory object behind a sync name in this process's scope.
std::string ShmName(const std::string& name) {
  std::string path;
  (void)tavo::platform::NamedObjectPath(tavo::platform::kLockKind, name, &path);
  return path;
}

// A host and one sync object of the test's name.
struct Named {
  explicit Named(const std::string& name) : host(dv_host_create()) {
    hOBJECT root = dv_host_root(host);
    tERROR e = root->sys->CreateChildObject(root, &sync, DV_IID_SYNC, 0, 0);
    if (e >= 0)
      e = root->sys->SetStringProperty(sync, 0, DV_PROP_OBJECT_NAME, name.c_str(),
                                       static_cast<uint32_t>(name.size() + 1), -12);
    if (e >= 0) e = root->sys->FinishChildObject(sync);
    if (e < 0) sync = nullptr;
  }
  ~Named() { dv_host_destroy(host); }
  Named(const Named&) = delete;
  Named& operator=(const Named&) = delete;
  DvHost* host;
  hOBJECT sync = nullptr;
};

thread_local DvSyncSelf t_self{};

tERROR FastLock(hOBJECT s, uint32_t ms) { return dv_sync_lock(s, ms, &t_self); }
tERROR FastRelease(hOBJECT s) { return dv_sync_release(s, &t_self); }
tERROR TableLock(hOBJECT s, uint32_t ms) {
  return reinterpret_cast<DvLockFn>(s->methods[0])(s, ms);
}
tERROR TableRelease(hOBJECT s) { return reinterpret_cast<DvReleaseFn>(s->methods[1])(s); }

class SyncLock : public ::testing::Test {
 protected:
  void SetUp() override {
    name = std::string("lock-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    unlink(ShmName(name).c_str());
  }
  void TearDown() override { unlink(ShmName(name).c_str()); }
  std::string name;
};

// A child process that takes the lock, opens 'held' and waits to be killed.
int SpawnDyingHolder(const std::string& name, testsupport::Gate& held) {
  return testsupport::Spawn([&] {
    Named n(name);
    if (!n.sync || FastLock(n.sync, 1000) != 0) return 2;
    held.Open();
    for (;;) pause();
  });
}

TEST_F(SyncLock, TheFirstLockerAfterAKilledHolderIsToldAndOnlyIt) {
  Named n(name);
  ASSERT_NE(n.sync, nullptr);
  const uint32_t before = dv_sync_recoveries(n.sync);
  testsupport::Gate held;
  const int pid = SpawnDyingHolder(name, held);
  ASSERT_TRUE(held.WaitOpen());
  EXPECT_EQ(FastLock(n.sync, 0), errDV_TIMEOUT);  // alive: not taken over
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(testsupport::Wait(pid), 128 + SIGKILL);

  EXPECT_EQ(FastLock(n.sync, 5000), warnDV_LOCK_RECOVERED);
  EXPECT_EQ(dv_sync_recoveries(n.sync), before + 1);
  EXPECT_EQ(FastLock(n.sync, 0), 0);  // re-entry after a take-over is plain
  EXPECT_EQ(FastRelease(n.sync), 0);
  EXPECT_EQ(FastRelease(n.sync), 0);
  EXPECT_EQ(FastLock(n.sync, 0), 0);
  EXPECT_EQ(FastRelease(n.sync), 0);
  EXPECT_EQ(dv_sync_recoveries(n.sync), before + 1);
  EXPECT_STREQ(dv_error_name(warnDV_LOCK_RECOVERED), "warnDV_LOCK_RECOVERED");
}

TEST_F(SyncLock, AWaiterAlreadyAsleepTakesOverWhenTheHolderIsKilled) {
  Named n(name);
  ASSERT_NE(n.sync, nullptr);
  testsupport::Gate held;
  const int pid = SpawnDyingHolder(name, held);
  ASSERT_TRUE(held.WaitOpen());
  std::atomic<tERROR> got{1};
  std::thread waiter([&] {
    got = FastLock(n.sync, 20000);
    if (got >= 0) FastRelease(n.sync);
  });
  usleep(50000);  // long past the spin: the waiter sleeps in the kernel
  EXPECT_EQ(got.load(), 1);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(testsupport::Wait(pid), 128 + SIGKILL);
  waiter.join();
  EXPECT_EQ(got.load(), warnDV_LOCK_RECOVERED);
}

// A release that hands the lock to a waiter which asked for it (it waited
// too long) first claims the hand-off, then names the waiter the owner. A
// releaser stopped between the two while the waiter's time runs out, and
// killed there, must leave the lock to that waiter's take-over: the waiter
// can no longer withdraw, and no release will ever come.
TEST_F(SyncLock, AWaiterWhoseHandOffDiedWithTheReleaserTakesTheLockOver) {
  testsupport::Gate held, claimed;
  const int holder = testsupport::Spawn([&] {
    Named n(name);
    if (!n.sync || FastLock(n.sync, 1000) != 0) return 2;
    held.Open();
    DvSyncWords* w = static_cast<const DvSyncView*>(n.sync->data)->words;
    uint32_t named = 0;
    for (int i = 0; i < 100000 && !named; ++i) {
      named = __atomic_load_n(&w->next, __ATOMIC_SEQ_CST);
      if (!named) usleep(100);
    }
    // The release's first step: the hand-off claimed, the owner not yet
    // stored.
    if (!named || !__atomic_compare_exchange_n(&w->next, &named, 0u, false, __ATOMIC_SEQ_CST,
                                               __ATOMIC_RELAXED))
      return 3;
    claimed.Open();
    for (;;) pause();
  });
  ASSERT_TRUE(held.WaitOpen());
  const int waiter = testsupport::Spawn([&] {
    Named n(name);
    if (!n.sync) return 2;
    const tERROR e = FastLock(n.sync, 50);
    if (e < 0) return e == errDV_TIMEOUT ? 3 : 4;
    return e == warnDV_LOCK_RECOVERED && FastRelease(n.sync) == 0 ? 0 : 5;
  });
  ASSERT_TRUE(claimed.WaitOpen());
  usleep(300000);  // the waiter's time is up: it found the hand-off claimed
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  EXPECT_EQ(testsupport::Wait(holder), 128 + SIGKILL);
  int status = 0, rc = -1;
  for (int waited = 0; waited < 10000 && rc < 0; waited += 10) {
    if (waitpid(waiter, &status, WNOHANG) == waiter)
      rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else
      usleep(10000);
  }
  if (rc < 0) {
    kill(waiter, SIGKILL);
    testsupport::Wait(waiter);
  }
  EXPECT_EQ(rc, 0) << "-1: the waiter spun for ever on a hand-off that died with its releaser";
}

TEST_F(SyncLock, AThreadThatEndsHoldingTheLockLeavesItToBeTakenOver) {
  Named n(name);
  ASSERT_NE(n.sync, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    tERROR first = 1;
    std::thread([&] { first = FastLock(n.sync, 1000); }).join();
    EXPECT_GE(first, 0);
    // A new thread may get the dead one's slot or even its thread id; it
    // must still be told of the take-over, never think it held the lock.
    tERROR next = 1;
    std::thread([&] {
      next = FastLock(n.sync, 5000);
      if (next >= 0) FastRelease(n.sync);
    }).join();
    EXPECT_EQ(next, warnDV_LOCK_RECOVERED);
  }
}

TEST_F(SyncLock, AForkedChildDoesNotHoldItsParentsLock) {
  Named n(name);
  ASSERT_NE(n.sync, nullptr);
  ASSERT_EQ(FastLock(n.sync, 0), 0);
  EXPECT_EQ(testsupport::RunChild([&] {
              if (FastLock(n.sync, 100) != errDV_TIMEOUT) return 1;  // not re-entry
              if (FastRelease(n.sync) >= 0) return 2;                // not the holder
              if (TableLock(n.sync, 100) != errDV_TIMEOUT) return 3;
              return 0;
            }),
            0);
  ASSERT_EQ(FastRelease(n.sync), 0);
  EXPECT_EQ(testsupport::RunChild([&] {
              if (FastLock(n.sync, 1000) != 0) return 1;
              return FastRelease(n.sync) == 0 ? 0 : 2;
            }),
            0);
}

TEST_F(SyncLock, FastPathAndTableShareOneHolderPerThread) {
  Named n(name);
  ASSERT_NE(n.sync, nullptr);
  ASSERT_EQ(FastLock(n.sync, 0), 0);
  ASSERT_EQ(TableLock(n.sync, 0), 0);  // the same thread: re-entry, not a wait
  tERROR other = 0, otherRelease = 0;
  std::thread([&] {
    other = FastLock(n.sync, 50);
    otherRelease = TableRelease(n.sync);
  }).join();
  EXPECT_EQ(other, errDV_TIMEOUT);
  EXPECT_LT(otherRelease, 0);  // not the holder: refused, the lock stays
  EXPECT_EQ(FastRelease(n.sync), 0);
  EXPECT_EQ(testsupport::RunChild([&] { return TableLock(n.sync, 50) == errDV_TIMEOUT ? 0 : 1; }),
            0);
  EXPECT_EQ(TableRelease(n.sync), 0);
  EXPECT_LT(FastRelease(n.sync), 0);
  EXPECT_EQ(testsupport::RunChild([&] { return TableLock(n.sync, 5000) == 0 ? 0 : 1; }), 0);
}

// Threads of several processes, each taking it on the fast path with a
// re-entry inside, never overlap and lose no increment. Spinners and
// sleepers both occur: each holder yields inside now and then.
TEST_F(SyncLock, ThreadsOfSeveralProcessesExcludeOneAnother) {
  constexpr int kProcs = 3, kThreads = 4, kRounds = 4000;
  struct Shared {
    std::atomic<int> inside;
    std::atomic<int> overlaps;
    long total;  // changed only under the lock
  };
  void* mem =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared{};
  testsupport::Gate go;
  std::vector<int> pids;
  for (int p = 0; p < kProcs; ++p)
    pids.push_back(testsupport::Spawn([&] {
      Named n(name);
      if (!n.sync) return 2;
      go.WaitOpen();
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (int r = 0; r < kRounds; ++r) {
            if (FastLock(n.sync, 30000) != 0 || FastLock(n.sync, 0) != 0) {
              ++failures;
              return;
            }
            if (shared->inside.fetch_add(1) != 0) shared->overlaps++;
            const long seen = shared->total;
            if ((r + t) % 64 == 0) std::this_thread::yield();
            shared->total = seen + 1;
            shared->inside.fetch_sub(1);
            if (FastRelease(n.sync) != 0 || FastRelease(n.sync) != 0) ++failures;
          }
        });
      for (auto& th : threads) th.join();
      return failures.load() == 0 ? 0 : 3;
    }));
  go.Open();
  for (int pid : pids) EXPECT_EQ(testsupport::Wait(pid), 0);
  EXPECT_EQ(shared->overlaps.load(), 0);
  EXPECT_EQ(shared->total, long{kProcs} * kThreads * kRounds);
  munmap(mem, sizeof(Shared));
}

// Threads come and go far beyond the number of slots: the slots of ended
// threads are reused, and the lock keeps working for all of them.
TEST_F(SyncLock, SlotsOfEndedThreadsAreReused) {
  Named n(name);
  ASSERT_NE(n.sync, nullptr);
  int failures = 0;
  for (int i = 0; i < 2500; ++i) {
    tERROR e = 1, r = 1;
    std::thread([&] {
      e = FastLock(n.sync, 1000);
      r = FastRelease(n.sync);
    }).join();
    if (e != 0 || r != 0) ++failures;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(dv_sync_recoveries(n.sync), 0u);
}

// Never runs out within a test: only a cancel ends it.
constexpr uint32_t kForAges = 0xFFFFFFFEu;

// What a program learns of its own waits (dv_sync_longest_wait) and how it
// ends them (dv_sync_cancel_waits), with a holder in another process
// stopped while it holds the lock, as a user meets it.
class SyncWait : public SyncLock {
 protected:
  // A child that takes the lock and stops itself holding it; its pid, and
  // its thread's id in *tid.
  pid_t StoppedHolder(pid_t* tid) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = testsupport::Spawn([&] {
      Named n(name);
      if (!n.sync || dv_sync_lock(n.sync, 1000, &t_self) != 0) return 2;
      const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
      if (write(fds[1], &self, sizeof self) != sizeof self) return 3;
      raise(SIGSTOP);
      return dv_sync_release(n.sync, &t_self) == 0 ? 0 : 4;
    });
    close(fds[1]);
    *tid = 0;
    EXPECT_EQ(read(fds[0], tid, sizeof *tid), static_cast<ssize_t>(sizeof *tid));
    close(fds[0]);
    return pid;
  }
};

// Polls until a wait is noted (the waiter sleeps only after its spin).
bool NotedWait(DvSyncWait* w) {
  for (int i = 0; i < 20000; ++i) {
    w->dwSize = sizeof *w;
    if (dv_sync_longest_wait(w) && w->dwHolderId != 0) return true;
    usleep(1000);
  }
  return false;
}

TEST_F(SyncWait, AWaitNamesItsHolderAndACancelEndsItAsATimeOutLeavingTheHolderItsLock) {
  Named n(name);
  ASSERT_NE(n.sync, nullptr);
  DvSyncWait none{};
  none.dwSize = sizeof none;
  EXPECT_EQ(dv_sync_longest_wait(&none), 0);  // nobody waits yet

  pid_t holderTid = 0;
  const pid_t holder = StoppedHolder(&holderTid);
  ASSERT_GT(holderTid, 0);

  std::atomic<tERROR> got{1};
  std::atomic<pid_t> waiterTid{0};
  std::thread waiter([&] {
    waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
    got = dv_sync_lock(n.sync, kForAges, &t_self);
  });
  DvSyncWait w{};
  ASSERT_TRUE(NotedWait(&w));
  EXPECT_EQ(w.holderPid, holder);
  EXPECT_EQ(w.holderTid, holderTid);
  EXPECT_EQ(w.waiterTid, waiterTid.load());
  EXPECT_GE(w.waitedNs, 0);
  const uint32_t firstWait = w.dwWaitId;

  // A struct of an older, shorter edition is filled only as far as it goes.
  struct {
    DvSyncWait head;
    uint32_t guard;
  } shortOne;
  std::memset(&shortOne, 0xAB, sizeof shortOne);
  shortOne.head.dwSize = offsetof(DvSyncWait, holderTid);
  ASSERT_EQ(dv_sync_longest_wait(&shortOne.head), 1);
  EXPECT_EQ(shortOne.head.holderPid, holder);
  EXPECT_EQ(static_cast<uint32_t>(shortOne.head.holderTid), 0xABABABABu);
  DvSyncWait tooShort{};
  tooShort.dwSize = 4;
  EXPECT_EQ(dv_sync_longest_wait(&tooShort), 0);

  EXPECT_EQ(dv_sync_cancel_waits(), 1u);
  waiter.join();
  EXPECT_EQ(got.load(), errDV_TIMEOUT);
  EXPECT_EQ(dv_sync_longest_wait(&w), 0);

  // A wait begun after the cancel waits as usual, and is a wait of its own.
  std::thread again([&] {
    got = dv_sync_lock(n.sync, kForAges, &t_self);
    if (got == 0 && dv_sync_release(n.sync, &t_self) != 0) got = errDV_FAILURE;
  });
  ASSERT_TRUE(NotedWait(&w));
  EXPECT_NE(w.dwWaitId, firstWait);
  EXPECT_EQ(w.holderPid, holder);

  // The holder, continued, still holds its lock: it was never taken from
  // it. Its release hands it to the waiter.
  ASSERT_EQ(kill(holder, SIGCONT), 0);
  EXPECT_EQ(testsupport::Wait(holder), 0);
  again.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(dv_sync_recoveries(n.sync), 0u);
}

}  // namespace
