// Files: open, full reads and writes, sync, and the safe replacement of a
// file that keeps the previous one whole until the new one is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/posix_os.h"

namespace tavo::platform {

namespace {

constexpr uint32_t kReplacementPathCap = kMaxPath * 4;

File* NewFile(int fd, bool privateOnly) {
  File* f = new (std::nothrow) File;
  if (!f) {
    close(fd);
    return Fail(ENOMEM, nullptr);
  }
  f->fd = fd;
  f->privateOnly = privateOnly;
  return f;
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
File* PosixOpenFile(const char* path, OpenMode mode, bool privateOnly) {
  if (!path) return Fail(EINVAL, nullptr);
  int flags = (mode == OpenMode::kRead ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
  if (privateOnly) flags |= O_NOFOLLOW;
  int fd = open(path, flags);
  if (fd < 0) return Fail(privateOnly && errno == ELOOP ? ENOENT : errno, nullptr);
  struct stat st;
  int err = 0;
  if (privateOnly && !IsPrivateRegular(fd))
    err = ENOENT;
  else if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  int status = err ? 0 : fcntl(fd, F_GETFL);
  if (!err && (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)) err = errno;
  if (err) {
    close(fd);
    return Fail(err, nullptr);
  }
  return NewFile(fd, privateOnly);
}

namespace {

// Moves 'len' bytes over partial transfers and interruptions; the count
// done goes to *count. A read ends early at the end of the file (not an
// error); a write that makes no progress is one.
template <class Buf, class Step>
bool Transfer(File* f, Buf buf, uint32_t len, uint32_t* count, Step step, bool isRead) {
  uint32_t done = 0;
  bool ok = true;
  if (!f || (!buf && len)) {
    ok = Fail(EINVAL, false);
  } else {
    while (done < len) {
      ssize_t n = step(f->fd, buf + done, len - done);
      if (n > 0) {
        done += static_cast<uint32_t>(n);
      } else if (n == 0) {
        if (!isRead) ok = Fail(EIO, false);
        break;
      } else if (errno != EINTR) {
        ok = FailErrno(false);
        break;
      }
    }
  }
  if (count) *count = done;
  return ok;
}

}  // namespace

bool PosixReadFile(File* f, void* buf, uint32_t len, uint32_t* got) {
  return Transfer(f, static_cast<char*>(buf), len, got, read, true);
}

bool PosixWriteFile(File* f, const void* buf, uint32_t len, uint32_t* wrote) {
  return Transfer(f, static_cast<const char*>(buf), len, wrote, write, false);
}

bool PosixSyncFile(File* f) {
  if (!f) return Fail(EINVAL, false);
  if (fsync(f->fd) != 0) return FailErrno(false);
  return true;
}

void PosixCloseFile(File* f) {
  if (!f) return;
  close(f->fd);
  delete f;
}

// "<path>.saving-XXXXXX": beside the target, so the rename stays within one
// file system, and never of the "TAVO*.tmp" pattern that leftover cleaning
// deletes.
File* PosixCreateReplacement(const char* path, char* tempPathOut) {
  if (!path || !tempPathOut) return Fail(EINVAL, nullptr);
  int n = std::snprintf(tempPathOut, kReplacementPathCap, "%s.saving-XXXXXX", path);
  if (n < 0 || static_cast<uint32_t>(n) >= kReplacementPathCap) {
    tempPathOut[0] = '\0';
    return Fail(ENAMETOOLONG, nullptr);
  }
  // The name it will get must be possible, or the save fails at its end.
  const char* slash = std::strrchr(tempPathOut, '/');
  if (std::strlen(slash ? slash + 1 : tempPathOut) > NAME_MAX) {
    tempPathOut[0] = '\0';
    return Fail(ENAMETOOLONG, nullptr);
  }
  // First choice: an unnamed file in the target's directory. A process
  // killed while it writes leaves nothing behind; it gets a name only at
  // the commit, just before the rename.
  int fd = open(ParentOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    tempPathOut[0] = '\0';
    return NewFile(fd, false);
  }
  fd = mkostemp(tempPathOut, O_CLOEXEC);
  if (fd < 0) return FailErrno(nullptr);
  if (fchmod(fd, 0600) != 0) {
    int err = errno;
    close(fd);
    unlink(tempPathOut);
    return Fail(err, nullptr);
  }
  return NewFile(fd, false);
}

namespace {

// Gives an unnamed file a unique name "<path>.saving-XXXXXX" beside the
// target; the name goes to 'name'.
bool NameUnnamed(int fd, const char* path, std::string* name) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[7];
    for (int i = 0; i < 6; ++i) suffix[i] = kDigits[static_cast<unsigned>(random()) % 36];
    suffix[6] = '\0';
    *name = std::string(path) + ".saving-" + suffix;
    if (linkat(AT_FDCWD, proc, AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

}  // namespace

// Consumes 'f' either way. Until the rename the previous file is untouched;
// a failure before it also removes the temporary file. An empty 'tempPath'
// is an unnamed file, named here.
bool PosixCommitReplacement(File* f, const char* tempPath, const char* path) {
  if (!f || !tempPath || !path) {
    if (f) PosixCloseFile(f);
    return Fail(EINVAL, false);
  }
  int err = 0;
  // The old file's permission bits, plus owner-write: a file that was
  // read-only must still be saveable over, and its successor too.
  mode_t mode = 0;
  struct stat st;
  if (stat(path, &st) == 0)
    mode = (st.st_mode & 0777) | S_IWUSR;
  else if (errno == ENOENT)
    mode = 0666 & ~CurrentUmask();
  else
    err = errno;
  if (err == 0 && fsync(f->fd) != 0) err = errno;
  if (err == 0 && fchmod(f->fd, mode) != 0) err = errno;
  std::string named = tempPath;
  if (err == 0 && named.empty() && !NameUnnamed(f->fd, path, &named)) {
    err = errno;
    named.clear();
  }
  if (err == 0 && rename(named.c_str(), path) != 0) err = errno;
  if (err != 0) {
    if (!named.empty()) unlink(named.c_str());
    PosixCloseFile(f);
    return Fail(err, false);
  }
  // Replaced: a failing directory sync means the rename may not survive a
  // crash, which the caller must hear about.
  if (!SyncParent(path)) err = errno;
  PosixCloseFile(f);
  if (err != 0) return Fail(err, false);
  return true;
}

void PosixDiscardReplacement(File* f, const char* tempPath) {
  PosixCloseFile(f);
  if (tempPath && *tempPath) unlink(tempPath);
}

bool PosixDeleteFile(const char* path) {
  if (!path) return Fail(EINVAL, false);
  if (unlink(path) != 0) return FailErrno(false);
  return true;
}

}  // namespace tavo::platform
