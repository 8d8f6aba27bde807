// The user's own directory of named shared objects, the spelling of their
// paths, random temporary names and the race-free build of a new object.
//
// Invariant: a name in the directory only ever points at a complete object
// (its mode, size, reserved pages and whatever 'prepare' writes are in
// place before link() makes it visible), and only the user can add names,
// since the directory is the user's with no access for anyone else.
#include "platform/named_objects.h"
#include "platform/syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace tavo::platform {

namespace {

constexpr char kShmBase[] = "/dev/shm/dovral.";  // + uid
constexpr char kRuntimeSub[] = "/dovral";        // below $XDG_RUNTIME_DIR or a fallback
constexpr char kUserRuntimeBase[] = "/run/user/";  // + uid: the login's runtime directory
constexpr char kScopeVariable[] = "DOVRAL_SYNC_SCOPE";
constexpr int kTempHex = 16;

// The user's own directory with no way in for others: a real directory
// (lstat: a link is refused), owned by the user, and none of the bits in
// 'forbidden'.
OsResult CheckOwnDirectory(const std::string& path, mode_t forbidden) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Failed(errno, "lstat");
  if (!S_ISDIR(st.st_mode)) return Failed(ENOTDIR, "not a directory");
  if (st.st_uid != geteuid()) return Failed(EACCES, "owned by another user");
  if (st.st_mode & forbidden) return Failed(EACCES, "open to other users");
  return Done();
}

// Makes 'path' 0700 when absent; a directory made by a racing process of
// the user is as good as our own. Then checks it whoever made it.
OsResult OwnDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Failed(errno, "mkdir");
  return CheckOwnDirectory(path, 077);
}

// The "dovral" directory below 'base' when 'base' is a directory of the
// user's that nobody else may write into: only the user can make names
// there, so nobody can plant one.
bool OwnSubdirectory(const char* base, std::string* path) {
  if (!base || base[0] != '/' || !CheckOwnDirectory(base, 022).ok()) return false;
  std::string p = std::string(base) + kRuntimeSub;
  if (!OwnDirectory(p).ok()) return false;
  *path = std::move(p);
  return true;
}

// What the user reads when the shared-memory directory is another's and
// no directory of the user's own can stand in: what is wrong, what to
// remove and the way around it.
OsResult Planted(OsResult r) {
  if (r.err == ENOTDIR)
    return Failed(r.err,
                  "not a directory (another user may have planted it); set XDG_RUNTIME_DIR to a "
                  "directory of your own with mode 0700, or remove it (rm) if it is yours");
  if (std::strcmp(r.op, "owned by another user") == 0)
    return Failed(r.err,
                  "owned by another user; set XDG_RUNTIME_DIR to a directory of your own with "
                  "mode 0700, or have its owner or root remove it (rm -r)");
  return r;
}

}  // namespace

// A directory in /dev/shm can be taken by anyone first, so when the user's
// is not the user's (another owner's directory, a link, a file) the
// objects go below a directory only the user can make names in: the
// login's runtime directory (/run/user/<uid>), else a $TMPDIR of the
// user's own. All of the user's processes choose alike, given the same
// environment.
OsResult UserObjectDirectory(std::string* path) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && CheckOwnDirectory(xdg, 022).ok()) {
    std::string p = std::string(xdg) + kRuntimeSub;
    OsResult r = OwnDirectory(p);
    *path = std::move(p);
    return r;
  }
  const std::string uid = std::to_string(geteuid());
  std::string p = kShmBase + uid;
  OsResult r = OwnDirectory(p);
  // The user's own directory open to others is the user's doing, and the
  // user's to mend: it is refused by name.
  if (r.ok() || std::strcmp(r.op, "open to other users") == 0) {
    *path = std::move(p);
    return r;
  }
  const std::string runtime = kUserRuntimeBase + uid;
  if (OwnSubdirectory(runtime.c_str(), path) || OwnSubdirectory(std::getenv("TMPDIR"), path))
    return Done();
  *path = std::move(p);
  return Planted(r);
}

OsResult NamedObjectPath(const char* kind, std::string_view name, std::string* path) {
  const char* scope = std::getenv(kScopeVariable);
  std::string_view s = scope ? scope : "";
  if (name.empty() || name.find('/') != name.npos || s.find('/') != s.npos)
    return Failed(EINVAL, "name");
  std::string entry = std::string(kind) + ".";
  if (!s.empty()) entry.append(s).append(".");
  entry.append(name);
  if (entry.size() > NAME_MAX) return Failed(ENAMETOOLONG, "name");
  std::string dir;
  if (OsResult r = UserObjectDirectory(&dir); !r.ok()) {
    *path = std::move(dir);
    return r;
  }
  *path = dir + "/" + entry;
  return Done();
}

void RandomHex(char* out, int n) {
  static const char kDigits[] = "0123456789ABCDEF";
  uint8_t bytes[64];
  const size_t want = static_cast<size_t>(n + 1) / 2;
  size_t got = 0;
  while (got < want) {
    ssize_t r = getrandom(bytes + got, want - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  // Without the random source (a very old kernel) the names only have to
  // differ: O_EXCL still makes every creation safe.
  static std::atomic<uint64_t> counter{0};
  uint64_t mix = static_cast<uint64_t>(getpid()) << 40 ^ static_cast<uint64_t>(clock()) ^
                 counter.fetch_add(0x9E3779B97F4A7C15ull);
  for (size_t i = got; i < want; ++i) bytes[i] = static_cast<uint8_t>(mix >> (8 * (i % 8)));
  for (int i = 0; i < n; ++i) out[i] = kDigits[(bytes[i / 2] >> (i % 2 ? 0 : 4)) & 0xF];
}

OsResult PublishNewObject(const std::string& path, uint64_t size, uint64_t reserve,
                          int (*prepare)(int fd, void* ctx), void* ctx, int* fdOut) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Failed(EINVAL, "name");
  std::string temp = path.substr(0, slash + 1) + kNewObjectPrefix;
  temp.resize(temp.size() + kTempHex);
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    RandomHex(temp.data() + temp.size() - kTempHex, kTempHex);
    fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Failed(errno, "open");
  }
  // EEXIST is kept for a final name that is taken.
  if (fd < 0) return Failed(EAGAIN, "open");
  OsResult r = Done();
  // The umask may have narrowed the mode; owner-only is what joiners vet.
  if (fchmod(fd, 0600) != 0) r = Failed(errno, "fchmod");
  if (r.ok() && ftruncate(fd, static_cast<off_t>(size)) != 0) r = Failed(errno, "ftruncate");
  if (r.ok() && reserve) {
    int e;
    do {
      e = posix_fallocate(fd, 0, static_cast<off_t>(reserve));
    } while (e == EINTR);
    if (e != 0) r = Failed(e, "posix_fallocate");
  }
  if (r.ok() && prepare) {
    if (int e = prepare(fd, ctx)) r = Failed(e, "prepare");
  }
  if (r.ok() && link(temp.c_str(), path.c_str()) != 0) r = Failed(errno, "link");
  unlink(temp.c_str());
  if (!r.ok()) {
    close(fd);
    return r;
  }
  *fdOut = fd;
  return Done();
}

void SweepObjects(const std::string& dir, std::initializer_list<ObjectSweep> sweeps) {
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return;
  }
  std::vector<std::pair<const ObjectSweep*, std::string>> found;
  while (dirent* e = readdir(d)) {
    const std::string_view entry = e->d_name;
    for (const ObjectSweep& s : sweeps)
      if (entry.substr(0, s.prefix.size()) == s.prefix) {
        found.emplace_back(&s, entry);
        break;
      }
  }
  for (const auto& [sweep, entry] : found) sweep->visit(dirfd(d), entry.c_str());
  closedir(d);
}

int LockByte(int fd, int cmd, short type, int64_t at) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(at);
  fl.l_len = 1;
  int r;
  do {
    r = fcntl(fd, cmd, &fl);
  } while (r != 0 && errno == EINTR);
  return r;
}

bool SameObject(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

std::string DescribeFailure(const std::string& path, OsResult r) {
  return path + ": " + r.op + ": " + std::strerror(r.err);
}

}  // namespace tavo::platform
