// The temporary directory, unique temporary files and the listing of the
// leftovers of exactly the forms those files and the attach's temporary
// paths take: "<prefix>" + eight upper-case hexadecimal digits + ".tmp".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/named_objects.h"
#include "platform/syscalls.h"
#include "platform/posix_os.h"

namespace tavo::platform {

namespace {

constexpr int kUniqueDigits = 8;
constexpr char kTempSuffix[] = ".tmp";

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool IsLeftoverName(const char* name, const char* prefix) {
  const size_t p = std::strlen(prefix);
  if (std::strlen(name) != p + kUniqueDigits + sizeof kTempSuffix - 1) return false;
  if (std::strncmp(name, prefix, p) != 0) return false;
  for (int i = 0; i < kUniqueDigits; ++i)
    if (!IsUpperHex(name[p + i])) return false;
  return std::strcmp(name + p + kUniqueDigits, kTempSuffix) == 0;
}

}  // namespace

// $TMPDIR, else /tmp, always with a trailing '/'.
OsResult PosixTempDirectory(char* buf, uint32_t cap, uint32_t* len) {
  if (!buf) return Failed(EINVAL, "getenv");
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  size_t n = std::strlen(dir);
  bool addSlash = dir[n - 1] != '/';
  size_t total = n + (addSlash ? 1 : 0);
  if (total + 1 > cap) return Failed(ENAMETOOLONG, "getenv");
  std::memcpy(buf, dir, n);
  if (addSlash) buf[n] = '/';
  buf[total] = '\0';
  if (len) *len = static_cast<uint32_t>(total);
  return Done();
}

OsResult PosixCreateUniqueTempFile(const char* dir, const char* prefix, char* out, uint32_t cap) {
  if (!dir || !prefix || !out) return Failed(EINVAL, "open");
  size_t dlen = std::strlen(dir);
  const char* sep = dlen && dir[dlen - 1] != '/' ? "/" : "";
  std::string path = std::string(dir) + sep + prefix;
  const size_t at = path.size();
  path.append(kUniqueDigits, '0').append(kTempSuffix);
  if (path.size() + 1 > cap) return Failed(ENAMETOOLONG, "open");
  for (int attempt = 0; attempt < 64; ++attempt) {
    RandomHex(path.data() + at, kUniqueDigits);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      std::memcpy(out, path.c_str(), path.size() + 1);
      return Done();
    }
    if (errno != EEXIST) return FailedErrno("open");
  }
  return Failed(EEXIST, "open");
}

OsResult PosixRemoveFile(const char* path) {
  if (!path) return Failed(EINVAL, "unlink");
  if (unlink(path) != 0) return FailedErrno("unlink");
  return Done();
}

// The names are gathered first, so 'fn' may delete or create entries. A
// link is never followed: only an entry that itself is a regular file of
// the user is passed on.
OsResult PosixForEachLeftover(const char* dir, const char* prefix,
                              void (*fn)(void* ctx, const char* name), void* ctx) {
  if (!dir || !prefix || !fn) return Failed(EINVAL, "opendir");
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return FailedErrno("opendir");
  DIR* d = fdopendir(dfd);
  if (!d) {
    OsResult r = FailedErrno("opendir");
    close(dfd);
    return r;
  }
  std::vector<std::string> names;
  uid_t me = geteuid();
  while (dirent* e = readdir(d)) {
    if (!IsLeftoverName(e->d_name, prefix)) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me) names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : names) fn(ctx, name.c_str());
  return Done();
}

}  // namespace tavo::platform
