// Files: open, full reads and writes, sync, and the safe replacement of a
// file that keeps the previous one whole until the new one is complete.
//
// A replacement is written under a fixed-length name in the target's
// directory, ".tavo-save-<16 hex: the target's name hashed>-<12 random
// hex>", so a long target name still saves, and its writer holds an open
// file description lock on it until the commit: a name of that form whose
// lock anyone can take belongs to a dead writer and goes at the next save
// of the same file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "format/names.h"
#include "platform/named_objects.h"
#include "platform/syscalls.h"
#include "platform/posix_os.h"

namespace tavo::platform {

namespace {

// The replacements' names are the format's (format/names.h).
constexpr int kSaveRandomHex = static_cast<int>(format::kReplacementRandomDigits);
// An old-form leftover carries no lock; one untouched this long has no
// live writer.
constexpr time_t kOldSaveQuietSeconds = 60;
constexpr int kMaxLinks = 40;

OsResult NewFile(int fd, bool privateOnly, File** out) {
  File* f = new (std::nothrow) File;
  if (!f) {
    close(fd);
    return Failed(ENOMEM, "new");
  }
  f->fd = fd;
  f->privateOnly = privateOnly;
  *out = f;
  return Done();
}

// The process's file mode creation mask. /proc gives it without touching
// it; the umask() round trip, which other threads could observe, is the
// fallback.
mode_t CurrentUmask() {
  if (FILE* in = std::fopen("/proc/self/status", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, in)) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        std::fclose(in);
        return static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
      }
    }
    std::fclose(in);
  }
  mode_t old = umask(022);
  umask(old);
  return old;
}

// The directory that holds 'path'.
std::string ParentOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string(path, slash == path ? 1 : slash - path) : ".";
}

// fsync of the directory that holds 'path', so a rename in it lasts.
bool SyncParent(const char* path) {
  int fd = open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

}  // namespace

// privateOnly: the path is predictable, so no final link is followed and
// only a regular file of the user with mode 0600 counts; anything else is
// reported as absent. O_NONBLOCK keeps a FIFO planted there from blocking
// the open.
// Any file opened here is a regular file: a FIFO or device named as a
// database would otherwise block the reader while it holds the lock that
// every database object of the user shares.
namespace {
OsResult ResolveTarget(const char* path, std::string* target);
}  // namespace

// An ordinary open follows links only where the kernel's link protection
// would (ResolveTarget), and then opens what they lead to without
// following a link that appeared there since.
OsResult PosixOpenFile(const char* path, OpenMode mode, bool privateOnly, File** out) {
  if (!path || !out) return Failed(EINVAL, "open");
  int flags = (mode == OpenMode::kRead ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
  std::string resolved = path;
  if (privateOnly) {
    flags |= O_NOFOLLOW;
  } else if (OsResult r = ResolveTarget(path, &resolved); r.ok()) {
    if (resolved != path) flags |= O_NOFOLLOW;
  } else if (r.err == EACCES) {
    return r;
  } else {
    resolved = path;  // the open itself reports what is wrong
  }
  int fd = open(resolved.c_str(), flags);
  if (fd < 0) return Failed(privateOnly && errno == ELOOP ? ENOENT : errno, "open");
  struct stat st;
  OsResult r = Done();
  if (privateOnly && !IsPrivateRegular(fd))
    r = Failed(ENOENT, "owner check");
  else if (fstat(fd, &st) != 0)
    r = FailedErrno("fstat");
  else if (!S_ISREG(st.st_mode))
    r = Failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "open");
  int status = r.ok() ? fcntl(fd, F_GETFL) : 0;
  if (r.ok() && (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0))
    r = FailedErrno("fcntl");
  if (!r.ok()) {
    close(fd);
    return r;
  }
  return NewFile(fd, privateOnly, out);
}

namespace {

// Moves 'len' bytes over partial transfers and interruptions; the count
// done goes to *count. A read ends early at the end of the file (not an
// error); a write that makes no progress is one.
template <class Buf, class Step>
OsResult Transfer(File* f, Buf buf, uint32_t len, uint32_t* count, Step step, bool isRead) {
  const char* op = isRead ? "read" : "write";
  uint32_t done = 0;
  OsResult r = Done();
  if (!f || (!buf && len)) {
    r = Failed(EINVAL, op);
  } else {
    while (done < len) {
      ssize_t n = step(f->fd, buf + done, len - done);
      if (n > 0) {
        done += static_cast<uint32_t>(n);
      } else if (n == 0) {
        if (!isRead) r = Failed(EIO, op);
        break;
      } else if (errno != EINTR) {
        r = FailedErrno(op);
        break;
      }
    }
  }
  if (count) *count = done;
  return r;
}

}  // namespace

OsResult PosixReadFile(File* f, void* buf, uint32_t len, uint32_t* count) {
  return Transfer(f, static_cast<char*>(buf), len, count, read, true);
}

OsResult PosixWriteFile(File* f, const void* buf, uint32_t len, uint32_t* count) {
  return Transfer(f, static_cast<const char*>(buf), len, count, write, false);
}

OsResult PosixReadFileAt(File* f, uint64_t offset, void* buf, uint32_t len, uint32_t* count) {
  char* base = static_cast<char*>(buf);
  auto step = [base, offset](int fd, char* p, size_t n) {
    return pread(fd, p, n, static_cast<off_t>(offset + static_cast<uint64_t>(p - base)));
  };
  return Transfer(f, base, len, count, step, true);
}

OsResult PosixWriteFileAt(File* f, uint64_t offset, const void* buf, uint32_t len,
                          uint32_t* count) {
  const char* base = static_cast<const char*>(buf);
  auto step = [base, offset](int fd, const char* p, size_t n) {
    return pwrite(fd, p, n, static_cast<off_t>(offset + static_cast<uint64_t>(p - base)));
  };
  return Transfer(f, base, len, count, step, false);
}

OsResult PosixSyncFile(File* f) {
  if (!f) return Failed(EINVAL, "fsync");
  if (fsync(f->fd) != 0) return FailedErrno("fsync");
  return Done();
}

void PosixCloseFile(File* f) {
  if (!f) return;
  close(f->fd);
  delete f;
}

namespace {

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the link 'link' (lstat 'st') may be followed, by the rule the
// kernel applies with fs.protected_symlinks whatever that setting says
// here: a link in a sticky, world-writable directory (/tmp) is followed
// only when it is the caller's own or its directory owner's. Anyone may
// plant a link there, and a save through another user's link would write
// wherever that user chose.
OsResult MayFollow(const std::string& link, const struct stat& st) {
  struct stat dir;
  if (lstat(ParentOf(link.c_str()).c_str(), &dir) != 0) return FailedErrno("lstat");
  const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
  if (!shared || st.st_uid == geteuid() || st.st_uid == dir.st_uid) return Done();
  return Failed(EACCES, "link of another user in a shared sticky directory");
}

// The file a save to 'path' writes: the final link followed to its target,
// as an open for writing would, where the kernel's link protection would
// follow it. The target need not exist yet; when it does it must be a
// regular file.
OsResult ResolveTarget(const char* path, std::string* target) {
  std::string cur = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return FailedErrno("lstat");
      break;
    }
    if (S_ISREG(st.st_mode)) break;
    if (S_ISDIR(st.st_mode)) return Failed(EISDIR, "open");
    if (!S_ISLNK(st.st_mode)) return Failed(EINVAL, "open");
    if (hops == kMaxLinks) return Failed(ELOOP, "open");
    if (OsResult r = MayFollow(cur, st); !r.ok()) return r;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = readlink(cur.c_str(), buf.data(), buf.size());
    if (n < 0) return FailedErrno("readlink");
    if (static_cast<size_t>(n) >= buf.size()) return Failed(ENAMETOOLONG, "readlink");
    std::string link(buf.data(), static_cast<size_t>(n));
    cur = link[0] == '/' ? link : ParentOf(cur.c_str()) + "/" + link;
  }
  if (BaseOf(cur).empty()) return Failed(EISDIR, "open");
  *target = std::move(cur);
  return Done();
}

// The part of a replacement's name that says which file it replaces.
std::string SaveNamePrefix(const std::string& target) {
  return format::ReplacementPrefix(BaseOf(target));
}

}  // namespace

std::string FreshReplacementName(const std::string& target) {
  std::string name = ParentOf(target.c_str()) + "/" + SaveNamePrefix(target);
  const size_t at = name.size();
  name.resize(at + kSaveRandomHex);
  RandomHex(name.data() + at, kSaveRandomHex);
  return name;
}

namespace {

// Claims the file open on fd for this writer; false when another holds it.
bool ClaimWriter(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int r;
  do {
    r = fcntl(fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// Removes what dead saves of 'target' left in its directory. A leftover
// goes only when it is a regular file of the user whose writer's lock can
// be taken (the writer is gone) and the name still holds that file.
void RemoveDeadSaves(const std::string& target) {
  const std::string dir = ParentOf(target.c_str());
  const std::string base = BaseOf(target);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return;
  }
  std::vector<std::pair<std::string, bool>> found;  // name, of the old form
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    const format::ReplacementForm form = format::ParseReplacementName(n, base);
    if (form != format::ReplacementForm::kNone)
      found.emplace_back(n, form == format::ReplacementForm::kOld);
  }
  for (const auto& [n, old] : found) {
    int fd = openat(dirfd(d), n.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat a, b;
    if (fstat(fd, &a) == 0 && S_ISREG(a.st_mode) && a.st_uid == geteuid() &&
        (!old || time(nullptr) - a.st_mtime >= kOldSaveQuietSeconds) && ClaimWriter(fd) &&
        fstatat(dirfd(d), n.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      unlinkat(dirfd(d), n.c_str(), 0);
    close(fd);
  }
  closedir(d);
}

// Gives an unnamed replacement its name beside the target.
OsResult NameUnnamed(File* f) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f->fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = FreshReplacementName(f->target);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      f->temp = std::move(name);
      return Done();
    }
    if (errno != EEXIST) return FailedErrno("linkat");
  }
  return Failed(EEXIST, "linkat");
}

}  // namespace

namespace {

bool InGroup(gid_t gid) {
  if (gid == getegid()) return true;
  gid_t groups[NGROUPS_MAX];
  const int n = getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

// A file the user protected stays protected: replacing it needs only the
// directory's write right, so the file's own bits are asked here, as a
// write in place would ask them. Root passes every permission check, so
// for root the owner's write bit decides, as a careful tool decides. And
// a replacement must carry the old file's owner and group: a process that
// cannot give them (not root, not its owner, not in its group) is refused
// rather than silently making the file its own.
OsResult MayReplace(const struct stat& st) {
  const uid_t me = geteuid();
  mode_t bit = S_IWOTH;
  if (me == 0 || st.st_uid == me)
    bit = S_IWUSR;
  else if (InGroup(st.st_gid))
    bit = S_IWGRP;
  if (!(st.st_mode & bit)) return Failed(EACCES, "file mode");
  if (me != 0 && (st.st_uid != me || !InGroup(st.st_gid))) return Failed(EPERM, "file owner");
  return Done();
}

}  // namespace

OsResult PosixCreateReplacement(const char* path, File** out) {
  if (!path || !out) return Failed(EINVAL, "open");
  std::string target;
  if (OsResult r = ResolveTarget(path, &target); !r.ok()) return r;
  if (struct stat st; lstat(target.c_str(), &st) == 0) {
    if (OsResult r = MayReplace(st); !r.ok()) return r;
  }
  const std::string dir = ParentOf(target.c_str());
  if (BaseOf(target).size() > NAME_MAX) return Failed(ENAMETOOLONG, "open");
  RemoveDeadSaves(target);
  // First choice: an unnamed file in the target's directory. A process
  // killed while it writes leaves nothing behind; it gets a name only at
  // the commit, just before the rename.
  std::string temp;
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 && !ClaimWriter(fd)) {
    OsResult r = FailedErrno("fcntl");
    close(fd);
    return r;
  }
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    temp = FreshReplacementName(target);
    fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return FailedErrno("open");
      continue;
    }
    // A sweep that saw the name before the claim may have taken it away.
    struct stat a, b;
    if (ClaimWriter(fd) && fstat(fd, &a) == 0 && lstat(temp.c_str(), &b) == 0 &&
        a.st_ino == b.st_ino && a.st_dev == b.st_dev)
      break;
    close(fd);
    fd = -1;
  }
  if (fd < 0) return Failed(EEXIST, "open");
  if (fchmod(fd, 0600) != 0) {
    OsResult r = FailedErrno("fchmod");
    close(fd);
    if (!temp.empty()) unlink(temp.c_str());
    return r;
  }
  File* f = nullptr;
  if (OsResult r = NewFile(fd, false, &f); !r.ok()) {
    if (!temp.empty()) unlink(temp.c_str());
    return r;
  }
  f->target = std::move(target);
  f->temp = std::move(temp);
  *out = f;
  return Done();
}

// The old file's extended attributes of the user namespace ("user.*"),
// onto the new file: what users and clients keep with a database beside
// its format (its size limit, "user.tavo.max_size") lasts through a save as
// its mode does. Other namespaces (security, trusted, system) are the
// system's to set. A file system without extended attributes has none to
// carry.
static OsResult CopyUserAttributes(const std::string& from, int fd) {
  std::vector<char> names(1024);
  ssize_t n;
  while ((n = listxattr(from.c_str(), names.data(), names.size())) < 0 && errno == ERANGE)
    names.resize(names.size() * 4);
  if (n < 0) {
    if (errno == ENOTSUP || errno == ENOENT) return Done();
    return FailedErrno("listxattr");
  }
  std::vector<char> value;
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
    const char* name = names.data() + at;
    if (std::strncmp(name, "user.", 5) != 0) continue;
    ssize_t size;
    value.resize(256);
    while ((size = getxattr(from.c_str(), name, value.data(), value.size())) < 0 && errno == ERANGE)
      value.resize(value.size() * 4);
    if (size < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return FailedErrno("getxattr");
    }
    if (fsetxattr(fd, name, value.data(), static_cast<size_t>(size), 0) != 0)
      return FailedErrno("fsetxattr");
  }
  return Done();
}

// Consumes 'f' either way. Until the rename the previous file is untouched;
// a failure before it also removes the new file.
OsResult PosixCommitReplacement(File* f) {
  if (!f) return Failed(EINVAL, "rename");
  OsResult r = Done();
  // The old file's owner, group and permission bits, exactly (the
  // creation refused a file whose owner or group this process cannot
  // give); a new file gets what an ordinary creation would.
  mode_t mode = 0;
  struct stat st;
  bool had = false;
  if (lstat(f->target.c_str(), &st) == 0) {
    had = true;
    mode = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    mode = 0666 & ~CurrentUmask();
  } else {
    r = FailedErrno("lstat");
  }
  if (r.ok() && had) r = CopyUserAttributes(f->target, f->fd);
  if (r.ok() && fsync(f->fd) != 0) r = FailedErrno("fsync");
  if (r.ok() && had && (st.st_uid != geteuid() || st.st_gid != getegid()) &&
      fchown(f->fd, st.st_uid, st.st_gid) != 0)
    r = FailedErrno("fchown");
  // After the chown, which clears set-id bits.
  if (r.ok() && fchmod(f->fd, mode) != 0) r = FailedErrno("fchmod");
  if (r.ok() && f->temp.empty()) r = NameUnnamed(f);
  if (r.ok() && rename(f->temp.c_str(), f->target.c_str()) != 0) r = FailedErrno("rename");
  if (!r.ok()) {
    if (!f->temp.empty()) unlink(f->temp.c_str());
    PosixCloseFile(f);
    return r;
  }
  // Replaced: a failing directory sync means the rename may not survive a
  // crash, which the caller must hear about.
  if (!SyncParent(f->target.c_str())) r = FailedErrno("fsync");
  PosixCloseFile(f);
  return r;
}

void PosixDiscardReplacement(File* f) {
  if (!f) return;
  if (!f->temp.empty()) unlink(f->temp.c_str());
  PosixCloseFile(f);
}

}  // namespace tavo::platform
