// The service table with its POSIX entries, the per-thread last error and
// the system facts (page size, platform family, user).
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/posix_os.h"

namespace tavo::platform {

namespace {

thread_local uint32_t t_lastError = 0;

constexpr Os kPosix = {
    .CreateMapping = PosixCreateMapping,
    .OpenMapping = PosixOpenMapping,
    .CreateFileMapping = PosixCreateFileMapping,
    .MapView = PosixMapView,
    .UnmapView = PosixUnmapView,
    .Commit = PosixCommit,
    .FlushView = PosixFlushView,
    .LiveHolders = PosixLiveHolders,
    .MapControl = PosixMapControl,
    .CloseMapping = PosixCloseMapping,
    .OpenFile = PosixOpenFile,
    .ReadFile = PosixReadFile,
    .WriteFile = PosixWriteFile,
    .SyncFile = PosixSyncFile,
    .CloseFile = PosixCloseFile,
    .CreateReplacement = PosixCreateReplacement,
    .CommitReplacement = PosixCommitReplacement,
    .DiscardReplacement = PosixDiscardReplacement,
    .GetTempPath = PosixGetTempPath,
    .GetTempFileName = PosixGetTempFileName,
    .DeleteFile = PosixDeleteFile,
    .ForEachTempFile = PosixForEachTempFile,
    .PageSize = PosixPageSize,
    .GetPlatformFamily = PosixGetPlatformFamily,
    .CurrentUser = PosixCurrentUser,
};

// Constant-initialised, so the table is complete before any constructor
// of any translation unit runs.
constinit Os g_table = kPosix;

}  // namespace

uint32_t LastError() { return t_lastError; }
void SetLastError(uint32_t err) { t_lastError = err; }

Os& os() { return g_table; }
const Os& posix() { return kPosix; }

bool IsPrivateRegular(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600;
}

uint32_t PosixPageSize() {
  long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<uint32_t>(n) : 4096u;
}

bool PosixGetPlatformFamily(bool* win9x) {
  struct utsname u;
  if (uname(&u) != 0) return FailErrno(false);
  if (win9x) *win9x = false;
  return true;
}

uint32_t PosixCurrentUser() { return static_cast<uint32_t>(geteuid()); }

}  // namespace tavo::platform
