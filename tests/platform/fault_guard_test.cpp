// The fault guard with real faults (a PROT_NONE page, a view whose shared
// object was cut short under it), built optimised like the module: codes,
// nesting, threads, faults deep in the guarded code with the caller's
// registers and signal mask intact afterwards, the alternate signal stack,
// and faults outside a guard reaching the handler that was there before.
#include "platform/fault_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dovral/dovral.h>

#include "platform/platform.h"
#include "platform_test_util.h"
#include "support/test_support.h"

namespace {

using namespace tavo::platform;
using namespace platformtest;

const uint32_t kPage = os().PageSize();

volatile uint8_t g_sink;

// A page that faults on every access (SIGSEGV).
class NoAccessPage {
 public:
  NoAccessPage()
      : p_(static_cast<uint8_t*>(
            mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~NoAccessPage() { munmap(p_, kPage); }
  volatile uint8_t* at(uint32_t off) const { return p_ + off; }

 private:
  uint8_t* p_;
};

// A committed view of a shared region whose object another party cut to
// nothing: the pages are beyond its end now (SIGBUS). The name is gone
// too, so nothing is left behind even if the process dies of the fault.
class ShrunkView {
 public:
  ShrunkView() : name_(platformtest::UniqueName("f")) {
    m_ = Create(name_.c_str(), 2 * kPage, nullptr);
    if (!m_) return;
    v_ = static_cast<uint8_t*>(Map(m_, 2 * kPage));
    if (!v_ || !Ok(os().CommitView(m_, v_, 2 * kPage))) return;
    v_[kPage] = 1;
    std::string path = platformtest::ShmPath(name_);
    if (truncate(path.c_str(), 0) != 0) v_ = nullptr;
    unlink(path.c_str());
  }
  ~ShrunkView() {
    if (v_) Ok(os().UnmapView(v_, 2 * kPage));
    if (m_) os().CloseRegion(m_);
  }
  volatile uint8_t* at(uint32_t off) const { return v_ + off; }
  bool ok() const { return v_ != nullptr; }

 private:
  std::string name_;
  Region* m_ = nullptr;
  uint8_t* v_ = nullptr;
};

// Out of line, so every access really happens where the test says.
__attribute__((noinline)) void Read(volatile uint8_t* p) { g_sink = *p; }
__attribute__((noinline)) void Write(volatile uint8_t* p) { *p = 7; }

bool NoGuardActive() {
  GuardSuspendState s = SuspendGuards();
  ResumeGuards(s);
  return s.saved == nullptr;
}

class FaultGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallFaultHandler(); }
  NoAccessPage none_;
  ShrunkView shrunk_;
};

TEST_F(FaultGuardTest, CompletedWorkReturnsZero) {
  int ran = 0;
  EXPECT_EQ(Guarded([&] { ++ran; }), 0u);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(NoGuardActive());
}

TEST_F(FaultGuardTest, RealFaultsBecomeTheirCodes) {
  ASSERT_TRUE(shrunk_.ok());
  const struct {
    const char* what;
    std::function<void()> fault;
    uint32_t code;
  } cases[] = {
      {"read of a PROT_NONE page", [&] { Read(none_.at(17)); }, kFaultBadAccess},
      {"write to a PROT_NONE page", [&] { Write(none_.at(kPage - 1)); }, kFaultBadAccess},
      {"read beyond a shrunk object", [&] { Read(shrunk_.at(kPage)); }, kFaultLostBacking},
      {"write beyond a shrunk object", [&] { Write(shrunk_.at(3)); }, kFaultLostBacking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool after = false;
    EXPECT_EQ(Guarded([&] {
                c.fault();
                after = true;
              }),
              c.code);
    EXPECT_FALSE(after) << "the guarded code went on after the fault";
    EXPECT_TRUE(NoGuardActive());
  }
}

// The handler runs with SA_NODEFER and the guard saves no mask: if either
// were wrong, the second fault would find the signal blocked and kill us.
TEST_F(FaultGuardTest, FaultAfterFaultIsCaughtEveryTime) {
  ASSERT_TRUE(shrunk_.ok());
  int caught = 0;
  for (int i = 0; i < 5000; ++i) {
    uint32_t code = Guarded([&] { Read(i % 2 ? none_.at(i % kPage) : shrunk_.at(i % kPage)); });
    caught += code == (i % 2 ? kFaultBadAccess : kFaultLostBacking);
  }
  EXPECT_EQ(caught, 5000);
  EXPECT_TRUE(NoGuardActive());
}

TEST_F(FaultGuardTest, NestedGuardsEachCatchTheirOwnFault) {
  ASSERT_TRUE(shrunk_.ok());
  uint32_t inner = 0, quietInner = 99;
  bool reachedOuterFault = false, passedOuterFault = false;
  uint32_t outer = Guarded([&] {
    inner = Guarded([&] { Read(shrunk_.at(0)); });
    quietInner = Guarded([] {});
    reachedOuterFault = true;
    Read(none_.at(0));
    passedOuterFault = true;
  });
  EXPECT_EQ(inner, kFaultLostBacking);
  EXPECT_EQ(quietInner, 0u);
  EXPECT_TRUE(reachedOuterFault);
  EXPECT_FALSE(passedOuterFault);
  EXPECT_EQ(outer, kFaultBadAccess);
  EXPECT_TRUE(NoGuardActive());
}

// A fault many frames below the guard, each frame holding values in
// callee-saved registers: the scope is left from the bottom frame at once,
// and the caller of the guard finds its own values where it left them.
// The bottom frame overwrites every callee-saved register first (its
// prologue saved them; the epilogue the fault skips would restore them).
__attribute__((noinline)) uint64_t Descend(int depth, volatile uint8_t* p, uint64_t a, uint64_t b,
                                           uint64_t c) {
  if (depth == 0) {
#if defined(__x86_64__)
    // The load inside the same statement: no epilogue can come between.
    asm volatile(
        "movq $-1, %%rbx\n\tmovq $-1, %%r12\n\tmovq $-1, %%r13\n\t"
        "movq $-1, %%r14\n\tmovq $-1, %%r15\n\tmovb (%0), %%al" ::"r"(p)
        : "rax", "rbx", "r12", "r13", "r14", "r15", "memory");
#else
    Read(p);
#endif
    return 0;
  }
  // Live across the call: the compiler keeps them in callee-saved
  // registers (or spills them); either way this frame changes them.
  const uint64_t x = a * 3 + static_cast<uint64_t>(depth), y = b ^ (a << 7), z = c + b;
  const uint64_t r = Descend(depth - 1, p, x, y, z);
  return r + x + y + z;
}

#if defined(__x86_64__)
// Calls fn() with rbx, rbp, r12..r15 set to known values and returns
// non-zero when any of them differs after the call: what the ABI promises
// the guard's caller, checked below anything a compiler could mend.
extern "C" uint64_t guardtest_call_with_marks(void (*fn)());
asm(R"(
  .pushsection .text
  .p2align 4
  .type guardtest_call_with_marks, @function
guardtest_call_with_marks:
  pushq %rbx
  pushq %rbp
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  movabsq $0x1111111111111111, %rbx
  movabsq $0x2222222222222222, %rbp
  movabsq $0x3333333333333333, %r12
  movabsq $0x4444444444444444, %r13
  movabsq $0x5555555555555555, %r14
  movabsq $0x6666666666666666, %r15
  callq *%rdi
  movabsq $0x1111111111111111, %rax
  xorq %rbx, %rax
  movabsq $0x2222222222222222, %rcx
  xorq %rbp, %rcx
  orq %rcx, %rax
  movabsq $0x3333333333333333, %rcx
  xorq %r12, %rcx
  orq %rcx, %rax
  movabsq $0x4444444444444444, %rcx
  xorq %r13, %rcx
  orq %rcx, %rax
  movabsq $0x5555555555555555, %rcx
  xorq %r14, %rcx
  orq %rcx, %rax
  movabsq $0x6666666666666666, %rcx
  xorq %r15, %rcx
  orq %rcx, %rax
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbp
  popq %rbx
  retq
  .size guardtest_call_with_marks, .-guardtest_call_with_marks
  .popsection
)");

volatile uint8_t* g_faultAt = nullptr;
uint32_t g_code = 0;

volatile uint64_t g_descended = 0;

void GuardedClobberAndFault() {
  g_code = Guarded([] { g_descended = Descend(30, g_faultAt, 1, 2, 3); });
}
void GuardedNothing() { g_code = Guarded([] {}); }
#endif

TEST_F(FaultGuardTest, AFaultDeepDownLeavesTheCallersFrameIntact) {
  ASSERT_TRUE(shrunk_.ok());
  // Values the compiler keeps across the guard, as a method keeps its own.
  volatile uint64_t seed = 12345;
  const uint64_t a = seed * 7, b = seed ^ 0xABCDEF, c = seed + 99;
  for (int depth : {0, 1, 5, 50, 500}) {
    SCOPED_TRACE(depth);
    bool after = false;
    EXPECT_EQ(Guarded([&] {
                Descend(depth, depth % 2 ? none_.at(depth) : shrunk_.at(depth), a, b, c);
                after = true;
              }),
              depth % 2 ? kFaultBadAccess : kFaultLostBacking);
    EXPECT_FALSE(after);
    EXPECT_EQ(a, 12345u * 7);
    EXPECT_EQ(b, 12345u ^ 0xABCDEFu);
    EXPECT_EQ(c, 12345u + 99);
    EXPECT_TRUE(NoGuardActive());
  }
#if defined(__x86_64__)
  g_faultAt = none_.at(64);
  EXPECT_EQ(guardtest_call_with_marks(GuardedClobberAndFault), 0u)
      << "a callee-saved register of the guard's caller changed across a caught fault";
  EXPECT_EQ(g_code, kFaultBadAccess);
  EXPECT_EQ(guardtest_call_with_marks(GuardedNothing), 0u);
  EXPECT_EQ(g_code, 0u);
  EXPECT_TRUE(NoGuardActive());
#endif
}

// The handler adds nothing to the mask that outlives it: after a caught
// fault the thread's mask is the one it had at the fault, and the fault
// signals are not blocked (else the next fault would kill the process).
TEST_F(FaultGuardTest, ACaughtFaultLeavesTheSignalMaskAsItWas) {
  sigset_t usr, before, after;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr, &before), 0);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  EXPECT_EQ(Guarded([&] { Read(none_.at(3)); }), kFaultBadAccess);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  for (int sig : {SIGSEGV, SIGBUS, SIGUSR1, SIGUSR2, SIGINT, SIGTERM})
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << strsignal(sig);
  EXPECT_FALSE(sigismember(&after, SIGSEGV));
  EXPECT_FALSE(sigismember(&after, SIGBUS));
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr, nullptr), 0);
  EXPECT_EQ(Guarded([&] { Read(none_.at(4)); }), kFaultBadAccess);
}

// A thread with an alternate signal stack: the handler runs there, and
// the scope is left on the thread's own stack, off the alternate one.
TEST_F(FaultGuardTest, FaultsHandledOnTheAlternateStackReturnToTheThreadsStack) {
  ASSERT_TRUE(shrunk_.ok());
  std::thread t([&] {
    std::vector<uint8_t> alt(256 * 1024);
    stack_t ss{}, old{};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    ASSERT_EQ(sigaltstack(&ss, &old), 0);
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(Guarded([&] { Read(i % 2 ? none_.at(i) : shrunk_.at(i)); }),
                i % 2 ? kFaultBadAccess : kFaultLostBacking);
      stack_t now{};
      ASSERT_EQ(sigaltstack(nullptr, &now), 0);
      EXPECT_FALSE(now.ss_flags & SS_ONSTACK);
    }
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    EXPECT_EQ(sigaltstack(&off, nullptr), 0);
    EXPECT_TRUE(NoGuardActive());
  });
  t.join();
}

// Suspending inside a guard, guarding again inside the suspension, and
// resuming: each fault goes to the guard in force where it happens.
TEST_F(FaultGuardTest, GuardsInsideASuspensionAndAfterItCatchTheirOwn) {
  ASSERT_TRUE(shrunk_.ok());
  uint32_t inner = 99;
  bool suspendedAfterInner = false, resumed = false, passed = false;
  const uint32_t outer = Guarded([&] {
    GuardSuspendState s = SuspendGuards();
    inner = Guarded([&] { Read(shrunk_.at(5)); });
    suspendedAfterInner = NoGuardActive();
    ResumeGuards(s);
    resumed = !NoGuardActive();
    Read(none_.at(5));
    passed = true;
  });
  EXPECT_EQ(inner, kFaultLostBacking);
  EXPECT_TRUE(suspendedAfterInner) << "the inner guard's fault resumed the suspended guards";
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(passed);
  EXPECT_EQ(outer, kFaultBadAccess);
  EXPECT_TRUE(NoGuardActive());
}

TEST_F(FaultGuardTest, EachThreadUnwindsToItsOwnGuard) {
  ASSERT_TRUE(shrunk_.ok());
  constexpr int kThreads = 4, kRounds = 2000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      bool segv = t % 2 == 0;
      for (int i = 0; i < kRounds; ++i) {
        uint32_t code = Guarded([&] { Read(segv ? none_.at(i % kPage) : shrunk_.at(i % kPage)); });
        if (code != (segv ? kFaultBadAccess : kFaultLostBacking)) ++wrong;
      }
      if (!NoGuardActive()) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Faults outside any guard. Each case runs in a fresh process (the
// threadsafe death-test style re-executes the binary), so the handler is
// installed there over the "host's" handler of the case.
volatile void* g_expectedAddr = nullptr;

void HostInfoHandler(int, siginfo_t* info, void*) {
  _exit(info->si_addr == g_expectedAddr ? 42 : 43);
}
void HostPlainHandler(int) { _exit(41); }

enum class Host { kSigInfo, kPlain, kDefault };

void InstallHostHandler(Host h) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  if (h == Host::kSigInfo) {
    sa.sa_sigaction = HostInfoHandler;
    sa.sa_flags = SA_SIGINFO;
  } else {
    sa.sa_handler = h == Host::kPlain ? HostPlainHandler : SIG_DFL;
  }
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
  struct rlimit none {};
  setrlimit(RLIMIT_CORE, &none);  // a default death leaves no core file
  InstallFaultHandler();
}

class FaultGuardDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FaultGuardDeathTest, AnUnguardedFaultReachesThePreviousHandler) {
  EXPECT_EXIT(
      {
        NoAccessPage page;
        g_expectedAddr = page.at(5);
        InstallHostHandler(Host::kSigInfo);
        Read(page.at(5));
      },
      ::testing::ExitedWithCode(42), "");
  EXPECT_EXIT(
      {
        NoAccessPage page;
        InstallHostHandler(Host::kPlain);
        Read(page.at(5));
      },
      ::testing::ExitedWithCode(41), "");
}

TEST_F(FaultGuardDeathTest, WithoutAPreviousHandlerTheProcessDiesOfTheSignal) {
  EXPECT_EXIT(
      {
        NoAccessPage page;
        InstallHostHandler(Host::kDefault);
        Read(page.at(0));
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        ShrunkView view;
        if (!view.ok()) _exit(3);
        InstallHostHandler(Host::kDefault);
        Read(view.at(0));
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

TEST_F(FaultGuardDeathTest, SuspendedGuardsLetTheFaultThrough) {
  EXPECT_EXIT(
      {
        NoAccessPage page;
        g_expectedAddr = page.at(9);
        InstallHostHandler(Host::kSigInfo);
        Guarded([&] {
          SuspendGuards();
          Read(page.at(9));
        });
        _exit(1);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST_F(FaultGuardDeathTest, AGuardOnOneThreadDoesNotCatchAnothersFault) {
  EXPECT_EXIT(
      {
        NoAccessPage page;
        g_expectedAddr = page.at(1);
        InstallHostHandler(Host::kSigInfo);
        Guarded([&] {
          std::thread t([&] { Read(page.at(1)); });
          t.join();
        });
        _exit(1);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST_F(FaultGuardDeathTest, ACaughtFaultLeavesNoGuardBehind) {
  EXPECT_EXIT(
      {
        NoAccessPage page;
        g_expectedAddr = page.at(2);
        InstallHostHandler(Host::kSigInfo);
        if (Guarded([&] { Read(page.at(2)); }) != kFaultBadAccess) _exit(2);
        Read(page.at(2));
        _exit(1);
      },
      ::testing::ExitedWithCode(42), "");
}

// The module carries its own copy of the handler. Once the host unloads
// it, the handler in force must again be the one from before the load;
// one pointing into the unloaded code would turn every later fault of the
// host into a jump to nowhere.
TEST(FaultHandlerUnload, AnUnloadedModuleLeavesThePreviousHandlerInForce) {
  int rc = testsupport::RunChild([] {
    struct sigaction before {
    }, loaded{}, after{};
    sigaction(SIGSEGV, nullptr, &before);
    DvHost* host = dv_host_create();
    if (!host) return 10;
    if (dv_host_load_module(host, TAVO_MODULE_PATH) < 0) return 11;
    sigaction(SIGSEGV, nullptr, &loaded);
    if (loaded.sa_sigaction == before.sa_sigaction) return 12;  // the module installed none
    dv_host_destroy(host);
    sigaction(SIGSEGV, nullptr, &after);
    if (after.sa_sigaction != before.sa_sigaction) return 13;
    // And guards of this program still work after the module is gone.
    InstallFaultHandler();
    NoAccessPage page;
    return Guarded([&] { Read(page.at(0)); }) == kFaultBadAccess ? 0 : 14;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
