// The temporary directory, unique temporary file names and the listing of
// leftover "TAVO*.tmp" files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix_os.h"

namespace tavo::platform {

namespace {

bool MatchesTempPattern(const char* name) {
  size_t n = std::strlen(name);
  return n >= 8 && std::strncmp(name, "TAVO", 4) == 0 && std::strcmp(name + n - 4, ".tmp") == 0;
}

}  // namespace

// $TMPDIR, else /tmp, always with a trailing '/'. The length without the
// NUL, or 0 when the path with its NUL would not fit 'cap' or kMaxPath.
uint32_t PosixGetTempPath(uint32_t cap, char* buf) {
  if (!buf) return Fail(EINVAL, 0u);
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  size_t len = std::strlen(dir);
  bool addSlash = dir[len - 1] != '/';
  size_t total = len + (addSlash ? 1 : 0);
  if (total + 1 > cap || total + 1 > kMaxPath) return Fail(ENAMETOOLONG, 0u);
  std::memcpy(buf, dir, len);
  if (addSlash) buf[len] = '/';
  buf[total] = '\0';
  return static_cast<uint32_t>(total);
}

// Creates "<dir><prefix>XXXXXX.tmp" new and empty (0600) and leaves it
// there; its path goes to 'out' (kMaxPath bytes).
bool PosixGetTempFileName(const char* dir, const char* prefix, char* out) {
  if (!dir || !prefix || !out) return Fail(EINVAL, false);
  size_t dlen = std::strlen(dir);
  const char* sep = dlen && dir[dlen - 1] != '/' ? "/" : "";
  char path[kMaxPath];
  int n = std::snprintf(path, sizeof path, "%s%s%sXXXXXX.tmp", dir, sep, prefix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return Fail(ENAMETOOLONG, false);
  int fd = mkostemps(path, 4, O_CLOEXEC);
  if (fd < 0) return FailErrno(false);
  close(fd);
  std::memcpy(out, path, static_cast<size_t>(n) + 1);
  return true;
}

// The names are gathered first, so 'fn' may delete or create entries. A
// link is never followed: only an entry that itself is a regular file of
// the user is passed on.
bool PosixForEachTempFile(const char* dir, void (*fn)(void* ctx, const char* name), void* ctx) {
  if (!dir || !fn) return Fail(EINVAL, false);
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return FailErrno(false);
  DIR* d = fdopendir(dfd);
  if (!d) {
    int err = errno;
    close(dfd);
    return Fail(err, false);
  }
  std::vector<std::string> names;
  uid_t me = geteuid();
  while (dirent* e = readdir(d)) {
    if (!MatchesTempPattern(e->d_name)) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me) names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : names) fn(ctx, name.c_str());
  return true;
}

}  // namespace tavo::platform
