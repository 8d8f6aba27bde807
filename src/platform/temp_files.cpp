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

#include "format/names.h"
#include "platform/named_objects.h"
#include "platform/syscalls.h"
#include "platform/posix_os.h"

namespace tavo::platform {

namespace {

// The name's form is the format's: "<prefix>", eight upper-case hex
// digits, ".tmp" (format/names.h).
bool IsLeftoverName(const char* name, const char* prefix) {
  return format::ParseTempLeafName(name, prefix, nullptr);
}

// A random unique part for a temporary file's name.
uint32_t RandomUnique() {
  char hex[format::kFoldDigits + 1] = {};
  RandomHex(hex, static_cast<int>(format::kFoldDigits));
  return static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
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
  const std::string base = std::string(dir) + sep;
  char leaf[256];
  if (!format::TempLeafName(prefix, 0, leaf, sizeof leaf) ||
      base.size() + std::strlen(leaf) + 1 > cap)
    return Failed(ENAMETOOLONG, "open");
  for (int attempt = 0; attempt < 64; ++attempt) {
    format::TempLeafName(prefix, RandomUnique(), leaf, sizeof leaf);
    const std::string path = base + leaf;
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
