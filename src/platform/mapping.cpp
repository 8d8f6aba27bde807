// Shared memory regions: named objects in /dev/shm scoped to the user,
// unnamed memfd regions and file-backed mappings, with views and
// committed pages.
//
// A region lives while a holder has it, also across processes that die:
// every holder keeps a write lock on a byte of its own (its slot) through
// its own open file description, and the kernel drops such locks when the
// description goes away, with the process or without. A name whose object
// carries no slot lock is stale and counts as absent.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/posix_os.h"

namespace tavo::platform {

namespace {

// Slots lie far beyond any region size (regions stay below 4 GiB), one byte
// per holder. The gate byte, away from the slots so no lock of one
// description merges with it, serialises joining, reaping and leaving.
constexpr off_t kSlotBase = off_t{1} << 40;
constexpr off_t kSlotLimit = off_t{1} << 20;
constexpr off_t kGateByte = off_t{1} << 39;
// A name can turn stale and be taken again between a failed link and the
// join; a few rounds settle any such race.
constexpr int kCreateRounds = 64;
constexpr char kShmDir[] = "/dev/shm/";
constexpr char kTempSuffix[] = ".new-XXXXXX";

int Lock(int fd, int cmd, short type, off_t start) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  int r;
  do {
    r = fcntl(fd, cmd, &fl);
  } while (r != 0 && errno == EINTR);
  return r;
}

bool LockGate(int fd) { return Lock(fd, F_OFD_SETLKW, F_WRLCK, kGateByte) == 0; }
void UnlockGate(int fd) { Lock(fd, F_OFD_SETLK, F_UNLCK, kGateByte); }

// The lowest free slot, now locked through fd; -1 with errno on failure.
int64_t TakeSlot(int fd) {
  for (off_t s = 0; s < kSlotLimit; ++s) {
    if (Lock(fd, F_OFD_SETLK, F_WRLCK, kSlotBase + s) == 0) return s;
    if (errno != EAGAIN && errno != EACCES) return -1;
  }
  errno = EAGAIN;
  return -1;
}

// Slot locks held through other open file descriptions; -1 with errno.
// F_OFD_GETLK reports one conflicting lock of a range, not necessarily the
// lowest, so the range is split around every hit.
int64_t CountOtherHolders(int fd) {
  std::vector<std::pair<off_t, off_t>> todo{{kSlotBase, kSlotBase + kSlotLimit}};
  int64_t n = 0;
  while (!todo.empty()) {
    auto [lo, hi] = todo.back();
    todo.pop_back();
    if (lo >= hi) continue;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = lo;
    fl.l_len = hi - lo;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
    if (fl.l_type == F_UNLCK) continue;
    ++n;
    off_t s = std::max(fl.l_start, lo);
    off_t e = fl.l_len == 0 ? hi : std::min(fl.l_start + fl.l_len, hi);
    todo.emplace_back(lo, s);
    todo.emplace_back(e, hi);
  }
  return n;
}

// True when 'path' still names the object open on fd.
bool SameObject(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

uint32_t CapacityOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return st.st_size > off_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
}

// "/dev/shm/dovral.<uid>.<name>": the uid keeps users apart, the module's
// name stays as it is. 0, or the errno that refuses the name.
int NamePath(const char* name, std::string* path) {
  size_t n = std::strlen(name);
  if (std::memchr(name, '/', n)) return EINVAL;
  *path = std::string(kShmDir) + "dovral." + std::to_string(geteuid()) + "." + name;
  if (path->size() - (sizeof kShmDir - 1) + (sizeof kTempSuffix - 1) > NAME_MAX)
    return ENAMETOOLONG;
  return 0;
}

Mapping* NewMapping(int fd, int64_t slot, uint32_t capacity, std::string path) {
  Mapping* m = new (std::nothrow) Mapping;
  if (!m) {
    close(fd);
    return Fail(ENOMEM, nullptr);
  }
  m->fd = fd;
  m->slot = slot;
  m->capacity = capacity;
  m->path = std::move(path);
  return m;
}

// Joins the live object named by 'path' as a new holder. 0 and *out filled;
// ENOENT when absent or stale (a stale object is unlinked on the way);
// EACCES when the name holds something that is not ours; else the errno.
int JoinNamed(const std::string& path, Mapping** out) {
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Something that is no region of ours (a link, a directory, a device)
    // is refused like one the user may not open.
    int err = errno;
    return err == ELOOP || err == EISDIR || err == ENXIO || err == ENODEV || err == EPERM ? EACCES
                                                                                          : err;
  }
  if (!IsPrivateRegular(fd)) {
    close(fd);
    return EACCES;
  }
  if (!LockGate(fd)) {
    int err = errno;
    close(fd);
    return err;
  }
  int err = 0;
  int64_t slot = -1;
  if (!SameObject(fd, path)) {
    err = ENOENT;  // reaped or replaced since the open
  } else {
    int64_t others = CountOtherHolders(fd);
    if (others < 0) {
      err = errno;
    } else if (others == 0) {
      unlink(path.c_str());  // every holder is gone: the region has ended
      err = ENOENT;
    } else if ((slot = TakeSlot(fd)) < 0) {
      err = errno;
    }
  }
  if (err != 0) {
    close(fd);  // drops the gate with the description
    return err;
  }
  UnlockGate(fd);
  *out = NewMapping(fd, slot, CapacityOf(fd), path);
  return *out ? 0 : ENOMEM;
}

Mapping* CreateUnnamed(uint32_t capacity) {
  int fd = memfd_create("tavo", MFD_CLOEXEC);
  if (fd < 0) return FailErrno(nullptr);
  if (ftruncate(fd, capacity) != 0) {
    int err = errno;
    close(fd);
    return Fail(err, nullptr);
  }
  return NewMapping(fd, -1, capacity, std::string());
}

}  // namespace

// Every region is owner-only 0600 whatever 'sec' asks: the join accepts
// nothing else, so a region made otherwise could not be shared.
Mapping* PosixCreateMapping(const char* name, uint32_t capacity, const Security* /*sec*/,
                            bool* existed) {
  if (existed) *existed = false;
  if (!name || !*name) return CreateUnnamed(capacity);
  std::string path;
  if (int err = NamePath(name, &path)) return Fail(err, nullptr);

  // The object is complete (mode, size, holder slot) before its name
  // appears, so nobody can join a half-made region or take it for stale.
  std::string temp = path + kTempSuffix;
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return FailErrno(nullptr);
  int err = 0;
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, capacity) != 0) err = errno;
  if (err == 0 && TakeSlot(fd) != 0) err = errno ? errno : EAGAIN;
  for (int round = 0; err == 0 && round < kCreateRounds; ++round) {
    if (link(temp.c_str(), path.c_str()) == 0) {
      unlink(temp.c_str());
      return NewMapping(fd, 0, capacity, std::move(path));
    }
    if (errno != EEXIST) {
      err = errno;
      break;
    }
    Mapping* joined = nullptr;
    int j = JoinNamed(path, &joined);
    if (j == 0) {
      unlink(temp.c_str());
      close(fd);
      if (existed) *existed = true;
      return joined;
    }
    if (j != ENOENT) err = j;
  }
  if (err == 0) err = EAGAIN;
  unlink(temp.c_str());
  close(fd);
  return Fail(err, nullptr);
}

Mapping* PosixOpenMapping(const char* name) {
  if (!name || !*name) return Fail(EINVAL, nullptr);
  std::string path;
  if (int err = NamePath(name, &path)) return Fail(err, nullptr);
  Mapping* m = nullptr;
  if (int err = JoinNamed(path, &m)) return Fail(err, nullptr);
  return m;
}

// The file itself is the shared object; only a file opened owner-only and
// without following links may back a mapping.
Mapping* PosixCreateFileMapping(File* file, const char* /*name*/, uint32_t size,
                                const Security* /*sec*/, bool* existed) {
  if (existed) *existed = false;
  if (!file) return Fail(EINVAL, nullptr);
  if (!file->privateOnly) return Fail(EACCES, nullptr);
  struct stat st;
  if (fstat(file->fd, &st) != 0) return FailErrno(nullptr);
  if (off_t{size} > st.st_size && ftruncate(file->fd, size) != 0) return FailErrno(nullptr);
  int fd = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return FailErrno(nullptr);
  return NewMapping(fd, -1, size ? size : CapacityOf(fd), std::string());
}

// A view never reaches past the object: beyond it the pages would fault
// instead of failing here.
void* PosixMapView(Mapping* m, uint32_t size) {
  if (!m || size == 0) return Fail(EINVAL, nullptr);
  if (size > m->capacity) return Fail(ENOMEM, nullptr);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
  if (p == MAP_FAILED) return FailErrno(nullptr);
  return p;
}

bool PosixUnmapView(void* view, uint32_t size) {
  if (!view) return Fail(EINVAL, false);
  if (munmap(view, size) != 0) return FailErrno(false);
  return true;
}

// Allocates the backing of [0, size) now, so a full shared memory shows up
// as this error and never as a SIGBUS at a later touch.
bool PosixCommit(Mapping* m, void* /*view*/, uint32_t size) {
  if (!m) return Fail(EINVAL, false);
  if (size > m->capacity) return Fail(ENOMEM, false);
  if (size == 0) return true;
  int r;
  do {
    r = posix_fallocate(m->fd, 0, size);
  } while (r == EINTR);
  if (r != 0) return Fail(r, false);
  return true;
}

bool PosixFlushView(void* view, uint32_t size) {
  if (!view) return Fail(EINVAL, false);
  if (msync(view, size, MS_ASYNC) != 0) return FailErrno(false);
  return true;
}

uint32_t PosixLiveHolders(Mapping* m) {
  if (!m) return Fail(EINVAL, 0u);
  if (m->path.empty()) return 1;
  int64_t others = CountOtherHolders(m->fd);
  if (others < 0) return FailErrno(0u);
  return static_cast<uint32_t>(1 + others);
}

// The tail is mapped from the page its first byte lies in; the bytes of
// that page before it belong to the region's last page, which a view may
// still cover, so only whole pages beyond the region are reserved here.
void* PosixMapControl(Mapping* m, uint32_t size) {
  if (!m || size == 0) return Fail(EINVAL, nullptr);
  if (m->tail) return size == m->tailSize ? m->control : Fail(EINVAL, nullptr);
  if (size > m->capacity) return Fail(EINVAL, nullptr);
  const uint64_t start = uint64_t{m->capacity} - size;
  const uint64_t base = start & ~uint64_t{PosixPageSize() - 1};
  const size_t len = static_cast<size_t>(uint64_t{m->capacity} - base);
  int r;
  do {
    r = posix_fallocate(m->fd, static_cast<off_t>(base), static_cast<off_t>(len));
  } while (r == EINTR);
  if (r != 0) return Fail(r, nullptr);
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, static_cast<off_t>(base));
  if (p == MAP_FAILED) return FailErrno(nullptr);
  m->tail = p;
  m->tailLen = len;
  m->tailSize = size;
  m->capacity = static_cast<uint32_t>(start);
  m->control = static_cast<uint8_t*>(p) + (start - base);
  return m->control;
}

// The last holder to leave removes the name, so the region ends with it
// as it would with the last handle on the platform the module knows.
void PosixCloseMapping(Mapping* m) {
  if (!m) return;
  if (!m->path.empty() && LockGate(m->fd)) {
    Lock(m->fd, F_OFD_SETLK, F_UNLCK, kSlotBase + m->slot);
    if (CountOtherHolders(m->fd) == 0 && SameObject(m->fd, m->path)) unlink(m->path.c_str());
  }
  if (m->tail) munmap(m->tail, m->tailLen);
  close(m->fd);
  delete m;
}

}  // namespace tavo::platform
