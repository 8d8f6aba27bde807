// What the platform tells about processes: whether one is gone, and our own id.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/platform.h"
#include "platform/syscalls.h"

namespace tavo::platform {

bool ProcessGone(uint32_t pid) {
  // kill() reads 0 as our own process group and -1 (any id past INT_MAX
  // as a pid_t) as every process we may signal: neither is one process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace tavo::platform
