// Whether a process is gone, as the platform (and the host, for programs)
// judges it: real processes, reaped, unreaped and of another user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include <dovral/dovral.h>

#include "platform/platform.h"
#include "support/syscall_faults.h"

namespace {

using tavo::platform::ProcessGone;

// A child that exits at once; reaped when 'reap'.
uint32_t DeadChild(bool reap) {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  if (reap) {
    int status = 0;
    waitpid(pid, &status, 0);
  } else {
    // Exited, not yet reaped: the id is still taken.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  return static_cast<uint32_t>(pid);
}

TEST(ProcessGone, JudgesRealProcessesAndRefusesIdsOfNoSingleProcess) {
  const uint32_t reaped = DeadChild(true);
  const uint32_t zombie = DeadChild(false);
  struct Case {
    const char* what;
    uint32_t pid;
    bool gone;
    bool signalled;  // a signal 0 is sent to find out
  } cases[] = {
      {"this process", static_cast<uint32_t>(getpid()), false, true},
      {"a reaped child", reaped, true, true},
      // Its id is not free yet, so nothing else can have taken it.
      {"an exited child not yet reaped", zombie, false, true},
      {"0, the caller's process group", 0, false, false},
      {"-1 as a pid_t, every process", 0xFFFFFFFFu, false, false},
      {"past the largest pid", static_cast<uint32_t>(INT_MAX) + 1, false, false},
  };
  for (const Case& c : cases) {
    testsupport::NthSyscallFails count(0);
    EXPECT_EQ(ProcessGone(c.pid), c.gone) << c.what;
    EXPECT_EQ(count.calls(), c.signalled ? 1 : 0) << c.what;
    EXPECT_EQ(dv_process_gone(c.pid), c.gone ? 1 : 0) << c.what;
  }
  int status = 0;
  waitpid(static_cast<pid_t>(zombie), &status, 0);
  EXPECT_TRUE(ProcessGone(zombie));
}

TEST(ProcessGone, AnotherUsersLiveProcessIsNotGone) {
  // The child gives up root when it has it; our own process is then
  // another user's to it, and a signal to it is refused with EPERM.
  const uint32_t parent = static_cast<uint32_t>(getpid());
  const pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    if (getuid() == 0) _exit(2);
    const bool refused = kill(static_cast<pid_t>(parent), 0) != 0 && errno == EPERM;
    if (!refused) _exit(3);  // the parent is not another user's here
    _exit(ProcessGone(parent) || dv_process_gone(parent) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "this process is not another user's to a child";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
