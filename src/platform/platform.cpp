// The service table with its POSIX entries and the system facts (page
// size, platform family, user).
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/posix_os.h"

namespace tavo::platform {

namespace {

constexpr Os kPosix = {
    .CreateRegion = PosixCreateRegion,
    .OpenRegion = PosixOpenRegion,
    .CreateRegionOfFile = PosixCreateRegionOfFile,
    .MapView = PosixMapView,
    .UnmapView = PosixUnmapView,
    .CommitView = PosixCommitView,
    .FlushView = PosixFlushView,
    .ReleasePages = PosixReleasePages,
    .LiveHolders = PosixLiveHolders,
    .MapControl = PosixMapControl,
    .CloseRegion = PosixCloseRegion,
    .BuildRegion = PosixBuildRegion,
    .PublishRegion = PosixPublishRegion,
    .LockSaves = PosixLockSaves,
    .UnlockSaves = PosixUnlockSaves,
    .ReclaimDeadRegions = PosixReclaimDeadRegions,
    .OpenFile = PosixOpenFile,
    .ReadFile = PosixReadFile,
    .WriteFile = PosixWriteFile,
    .SyncFile = PosixSyncFile,
    .CloseFile = PosixCloseFile,
    .ReadFileAt = PosixReadFileAt,
    .WriteFileAt = PosixWriteFileAt,
    .CreateReplacement = PosixCreateReplacement,
    .CommitReplacement = PosixCommitReplacement,
    .DiscardReplacement = PosixDiscardReplacement,
    .TempDirectory = PosixTempDirectory,
    .CreateUniqueTempFile = PosixCreateUniqueTempFile,
    .RemoveFile = PosixRemoveFile,
    .ForEachLeftover = PosixForEachLeftover,
    .PageSize = PosixPageSize,
    .GetFamily = PosixGetFamily,
    .CurrentUser = PosixCurrentUser,
};

// Constant-initialised, so the table is complete before any constructor
// of any translation unit runs.
constinit Os g_table = kPosix;

}  // namespace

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

// uname stands for the version query of the older platform: it can fail,
// and then the object cannot start.
OsResult PosixGetFamily(Family* out) {
  struct utsname u;
  if (uname(&u) != 0) return FailedErrno("uname");
  if (out) *out = Family::kCurrent;
  return Done();
}

uint32_t PosixCurrentUser() { return static_cast<uint32_t>(geteuid()); }

}  // namespace tavo::platform
