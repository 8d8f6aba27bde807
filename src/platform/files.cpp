// Files: open, full reads and writes, sync, and the safe replacement of a
// file that keeps the previous one whole until the new one is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// fsync of the directory that holds 'path', so a rename in it lasts.
bool SyncParent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string dir = slash ? std::string(path, slash == path ? 1 : slash - path) : ".";
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
File* PosixOpenFile(const char* path, OpenMode mode, bool privateOnly) {
  if (!path) return Fail(EINVAL, nullptr);
  int flags = (mode == OpenMode::kRead ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  if (privateOnly) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd = open(path, flags);
  if (fd < 0) return Fail(privateOnly && errno == ELOOP ? ENOENT : errno, nullptr);
  if (privateOnly) {
    int status = fcntl(fd, F_GETFL);
    if (!IsPrivateRegular(fd) || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      close(fd);
      return Fail(ENOENT, nullptr);
    }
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
  int fd = mkostemp(tempPathOut, O_CLOEXEC);
  if (fd < 0) return FailErrno(nullptr);
  if (fchmod(fd, 0600) != 0) {
    int err = errno;
    close(fd);
    unlink(tempPathOut);
    return Fail(err, nullptr);
  }
  return NewFile(fd, false);
}

// Consumes 'f' either way. Until the rename the previous file is untouched;
// a failure before it also removes the temporary file.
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
  if (err == 0 && rename(tempPath, path) != 0) err = errno;
  if (err != 0) {
    unlink(tempPath);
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
