// Shared memory regions: named objects in the user's own directory (see
// named_objects.h), unnamed memfd regions and file-backed regions, with
// views and committed pages.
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
#include <ctime>
#include <new>
#include <utility>
#include <vector>

#include "platform/named_objects.h"
#include "platform/syscalls.h"
#include "platform/posix_os.h"

namespace tavo::platform {

namespace {

// Slots lie far beyond any region size (regions stay below 4 GiB), one byte
// per holder. The gate byte, away from the slots so no lock of one
// description merges with it, serialises joining, reaping and leaving.
constexpr off_t kSlotBase = off_t{1} << 40;
constexpr off_t kSlotLimit = off_t{1} << 20;
constexpr off_t kGateByte = off_t{1} << 39;
// The save lock's byte, apart from the gate and the slots for the same
// reason.
constexpr off_t kSaveByte = off_t{1} << 38;
// A name can turn stale and be taken again between a failed link and the
// join; a few rounds settle any such race.
constexpr int kCreateRounds = 64;
// A creator's temporary object older than this belongs to a dead creator:
// a live one links or removes it within moments.
constexpr time_t kDeadTempSeconds = 60;

int Lock(int fd, int cmd, short type, off_t start) { return LockByte(fd, cmd, type, start); }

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

uint32_t CapacityOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return st.st_size > off_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
}

OsResult NewRegion(int fd, int64_t slot, uint32_t capacity, std::string path, Region** out) {
  Region* r = new (std::nothrow) Region;
  if (!r) {
    close(fd);
    return Failed(ENOMEM, "new");
  }
  r->fd = fd;
  r->slot = slot;
  r->capacity = capacity;
  r->path = std::move(path);
  *out = r;
  return Done();
}

int TakeFirstSlot(int fd, void*) { return TakeSlot(fd) == 0 ? 0 : (errno ? errno : EAGAIN); }

// Joins the live object named by 'path' as a new holder. 0 and *out filled;
// ENOENT when absent or stale (a stale object is unlinked on the way);
// EACCES when the name holds something that is not ours; else the errno.
OsResult JoinNamed(const std::string& path, Region** out) {
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Something that is no region of ours (a link, a directory, a device)
    // is refused like one the user may not open.
    int err = errno;
    bool foreign = err == ELOOP || err == EISDIR || err == ENXIO || err == ENODEV || err == EPERM;
    return Failed(foreign ? EACCES : err, "open");
  }
  if (!IsPrivateRegular(fd)) {
    close(fd);
    return Failed(EACCES, "owner check");
  }
  if (!LockGate(fd)) {
    OsResult r = FailedErrno("fcntl");
    close(fd);
    return r;
  }
  OsResult r = Done();
  int64_t slot = -1;
  if (!SameObject(fd, path)) {
    r = Failed(ENOENT, "open");  // reaped or replaced since the open
  } else {
    int64_t others = CountOtherHolders(fd);
    if (others < 0) {
      r = FailedErrno("fcntl");
    } else if (others == 0) {
      unlink(path.c_str());  // every holder is gone: the region has ended
      r = Failed(ENOENT, "open");
    } else if ((slot = TakeSlot(fd)) < 0) {
      r = FailedErrno("fcntl");
    }
  }
  if (!r.ok()) {
    close(fd);  // drops the gate with the description
    return r;
  }
  UnlockGate(fd);
  return NewRegion(fd, slot, CapacityOf(fd), path, out);
}

OsResult CreateUnnamed(uint32_t capacity, Region** out) {
  int fd = memfd_create("tavo", MFD_CLOEXEC);
  if (fd < 0) return FailedErrno("memfd_create");
  if (ftruncate(fd, capacity) != 0) {
    OsResult r = FailedErrno("ftruncate");
    close(fd);
    return r;
  }
  return NewRegion(fd, -1, capacity, std::string(), out);
}

// Whether any holder's slot lock is there: one query, where counting
// them takes several.
bool AnyHolder(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kSlotBase;
  fl.l_len = kSlotLimit;
  return fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

// Removes the region named by 'entry' in 'dirFd' when no holder is left,
// under the gate as every reaper does. A live region costs one query. The
// sweep is a chance taken, never waited for: a gate someone holds (a
// process stopped in a join, a reaper) is passed by, as one process
// stopped there would otherwise stall every sweep of the user.
void ReapIfDead(int dirFd, const char* entry) {
  int fd = openat(dirFd, entry, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat a, b;
  if (IsPrivateRegular(fd) && !AnyHolder(fd) &&
      Lock(fd, F_OFD_SETLK, F_WRLCK, kGateByte) == 0 && fstat(fd, &a) == 0 &&
      fstatat(dirFd, entry, &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino && CountOtherHolders(fd) == 0)
    unlinkat(dirFd, entry, 0);
  close(fd);
}

// A creator's temporary object that outlived its creator.
void RemoveIfDeadTemp(int dirFd, const char* entry) {
  struct stat st;
  if (fstatat(dirFd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return;
  if (time(nullptr) - st.st_mtime < kDeadTempSeconds) return;
  unlinkat(dirFd, entry, 0);
}

}  // namespace

// Every region is owner-only 0600 whatever 'access' asks: the join accepts
// nothing else, so a region made otherwise could not be shared.
OsResult PosixCreateRegion(const char* name, uint32_t capacity, const RegionAccess* /*access*/,
                           Region** out, bool* existed) {
  if (!out) return Failed(EINVAL, "region");
  if (!name || !*name) {
    OsResult r = CreateUnnamed(capacity, out);
    if (r.ok() && existed) *existed = false;
    return r;
  }
  std::string path;
  OsResult r = NamedObjectPath(kRegionKind, name, &path);
  Region* made = nullptr;
  bool joined = false;
  // The object is complete (mode, size, holder slot) before its name
  // appears, so nobody can join a half-made region or take it for stale.
  for (int round = 0; r.ok() && !made && round < kCreateRounds; ++round) {
    int fd = -1;
    r = PublishNewObject(path, capacity, 0, TakeFirstSlot, nullptr, &fd);
    if (r.ok()) {
      r = NewRegion(fd, 0, capacity, path, &made);
    } else if (r.err == EEXIST) {
      r = JoinNamed(path, &made);
      joined = r.ok();
      if (r.err == ENOENT) r = Done();  // stale and reaped: build it again
    }
  }
  if (r.ok() && !made) r = Failed(EAGAIN, "link");
  if (!r.ok()) return r;
  *out = made;
  if (existed) *existed = joined;
  return Done();
}

OsResult PosixOpenRegion(const char* name, Region** out) {
  if (!name || !*name || !out) return Failed(EINVAL, "region");
  std::string path;
  if (OsResult r = NamedObjectPath(kRegionKind, name, &path); !r.ok()) return r;
  return JoinNamed(path, out);
}

// The file itself is the shared object; only a file opened owner-only and
// without following links may back a region.
OsResult PosixCreateRegionOfFile(File* file, const char* /*name*/, uint32_t size,
                                 const RegionAccess* /*access*/, Region** out, bool* existed) {
  if (!file || !out) return Failed(EINVAL, "region");
  if (!file->privateOnly) return Failed(EACCES, "owner check");
  struct stat st;
  if (fstat(file->fd, &st) != 0) return FailedErrno("fstat");
  if (off_t{size} > st.st_size && ftruncate(file->fd, size) != 0) return FailedErrno("ftruncate");
  int fd = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return FailedErrno("fcntl");
  if (existed) *existed = false;
  return NewRegion(fd, -1, size ? size : CapacityOf(fd), std::string(), out);
}

// A view never reaches past the object: beyond it the pages would fault
// instead of failing here.
OsResult PosixMapView(Region* r, uint32_t size, void** out) {
  if (!r || size == 0 || !out) return Failed(EINVAL, "mmap");
  if (size > r->capacity) return Failed(ENOMEM, "mmap");
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, 0);
  if (p == MAP_FAILED) return FailedErrno("mmap");
  *out = p;
  return Done();
}

OsResult PosixUnmapView(void* view, uint32_t size) {
  if (!view) return Failed(EINVAL, "munmap");
  if (munmap(view, size) != 0) return FailedErrno("munmap");
  return Done();
}

// Allocates the backing of [0, size) now, so a full shared memory shows up
// as this error and never as a SIGBUS at a later touch. Through the view,
// the pages are allocated and mapped in one call: a region's first touch
// of each page would otherwise cost a fault of its own (a load or a
// doubling touches every page at once). Kernels without that call reserve
// with fallocate and leave the mapping to the faults.
OsResult PosixCommitView(Region* r, void* view, uint32_t size) {
  if (!r) return Failed(EINVAL, "posix_fallocate");
  if (size > r->capacity) return Failed(ENOMEM, "posix_fallocate");
  if (size == 0) return Done();
  int e;
#ifdef MADV_POPULATE_WRITE
  if (view != nullptr) {
    do {
      e = madvise(view, size, MADV_POPULATE_WRITE) == 0 ? 0 : errno;
    } while (e == EINTR);
    if (e == 0) return Done();
    if (e != EINVAL) return Failed(e == EFAULT ? ENOSPC : e, "madvise");
  }
#endif
  do {
    e = posix_fallocate(r->fd, 0, size);
  } while (e == EINTR);
  if (e != 0) return Failed(e, "posix_fallocate");
  return Done();
}

OsResult PosixFlushView(void* view, uint32_t size) {
  if (!view) return Failed(EINVAL, "msync");
  if (msync(view, size, MS_ASYNC) != 0) return FailedErrno("msync");
  return Done();
}

OsResult PosixReleasePages(Region* r, uint32_t offset, uint32_t len) {
  if (!r || uint64_t{offset} + len > r->capacity) return Failed(EINVAL, "fallocate");
  if (len == 0) return Done();
  if (fallocate(r->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, len) != 0)
    return FailedErrno("fallocate");
  return Done();
}

OsResult PosixLiveHolders(Region* r, uint32_t* out) {
  if (!r || !out) return Failed(EINVAL, "fcntl");
  if (r->path.empty()) {
    *out = 1;
    return Done();
  }
  int64_t others = CountOtherHolders(r->fd);
  if (others < 0) return FailedErrno("fcntl");
  *out = static_cast<uint32_t>(1 + others);
  return Done();
}

// The tail is mapped from the page its first byte lies in; the bytes of
// that page before it belong to the region's last page, which a view may
// still cover, so only whole pages beyond the region are reserved here.
OsResult PosixMapControl(Region* r, uint32_t size, void** out) {
  if (!r || size == 0 || !out) return Failed(EINVAL, "mmap");
  if (r->tail) {
    if (size != r->tailSize) return Failed(EINVAL, "mmap");
    *out = r->control;
    return Done();
  }
  if (size > r->capacity) return Failed(EINVAL, "mmap");
  const uint64_t start = uint64_t{r->capacity} - size;
  const uint64_t base = start & ~uint64_t{PosixPageSize() - 1};
  const size_t len = static_cast<size_t>(uint64_t{r->capacity} - base);
  int e;
  do {
    e = posix_fallocate(r->fd, static_cast<off_t>(base), static_cast<off_t>(len));
  } while (e == EINTR);
  if (e != 0) return Failed(e, "posix_fallocate");
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, static_cast<off_t>(base));
  if (p == MAP_FAILED) return FailedErrno("mmap");
  r->tail = p;
  r->tailLen = len;
  r->tailSize = size;
  r->capacity = static_cast<uint32_t>(start);
  r->control = static_cast<uint8_t*>(p) + (start - base);
  *out = r->control;
  return Done();
}

// The last holder to leave removes the name, so the region ends with it
// as it would with the last handle on the platform the module knows. The
// gate is given back by hand, not left to the close: the open file
// description outlives the descriptor while anything else refers to it (a
// view whose unmap failed, a child forked meanwhile), and a gate it kept
// would hold every other holder's close and join for good.
void PosixCloseRegion(Region* r) {
  if (!r) return;
  // A built region that never went live takes its building name along.
  if (!r->building.empty() && SameObject(r->fd, r->building)) unlink(r->building.c_str());
  if (!r->path.empty() && LockGate(r->fd)) {
    Lock(r->fd, F_OFD_SETLK, F_UNLCK, kSlotBase + r->slot);
    if (CountOtherHolders(r->fd) == 0 && SameObject(r->fd, r->path)) unlink(r->path.c_str());
    UnlockGate(r->fd);
  }
  if (r->tail) munmap(r->tail, r->tailLen);
  close(r->fd);
  delete r;
}

namespace {

// A built region's name while it is being built: a region name of its own,
// so the sweep of dead regions takes it when its builder died.
constexpr char kBuildingSuffix[] = ".building";

// What the object at 'path' is to someone who wants the name: 1 when live
// holders have it, 0 when it is absent or was stale and is removed now,
// else -errno (EACCES for anything that is not ours).
int LiveOrRemoved(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -EACCES;
  int result = -EACCES;
  if (IsPrivateRegular(fd) && LockGate(fd)) {
    if (!SameObject(fd, path)) {
      result = 0;
    } else {
      int64_t others = CountOtherHolders(fd);
      if (others < 0) {
        result = -errno;
      } else if (others == 0) {
        unlink(path.c_str());
        result = 0;
      } else {
        result = 1;
      }
    }
  }
  close(fd);  // drops the gate with the description
  return result;
}

}  // namespace

OsResult PosixBuildRegion(const char* name, uint32_t capacity, Region** out) {
  if (!name || !*name || !out) return Failed(EINVAL, "region");
  std::string live, building;
  if (OsResult r = NamedObjectPath(kRegionKind, name, &live); !r.ok()) return r;
  if (OsResult r = NamedObjectPath(kRegionKind, std::string(name) + kBuildingSuffix, &building);
      !r.ok())
    return r;
  for (int round = 0; round < kCreateRounds; ++round) {
    int fd = -1;
    OsResult r = PublishNewObject(building, capacity, 0, TakeFirstSlot, nullptr, &fd);
    if (r.ok()) {
      Region* made = nullptr;
      if (OsResult n = NewRegion(fd, 0, capacity, std::string(), &made); !n.ok()) {
        unlink(building.c_str());
        return n;
      }
      made->pending = std::move(live);
      made->building = std::move(building);
      *out = made;
      return Done();
    }
    if (r.err != EEXIST) return r;
    const int state = LiveOrRemoved(building);
    if (state > 0) return Failed(EBUSY, "building");
    if (state < 0) return Failed(-state, "building");
  }
  return Failed(EAGAIN, "link");
}

OsResult PosixPublishRegion(Region* r) {
  if (!r || r->pending.empty()) return Failed(EINVAL, "link");
  for (int round = 0; round < kCreateRounds; ++round) {
    if (link(r->building.c_str(), r->pending.c_str()) == 0) {
      unlink(r->building.c_str());
      r->path = std::move(r->pending);
      r->pending.clear();
      r->building.clear();
      return Done();
    }
    if (errno != EEXIST) return FailedErrno("link");
    const int state = LiveOrRemoved(r->pending);
    if (state > 0) {
      // Another's went live first: the building name goes now, not with
      // this object's close (which a kill may never reach).
      if (SameObject(r->fd, r->building)) unlink(r->building.c_str());
      r->building.clear();
      return Failed(EEXIST, "link");
    }
    if (state < 0) return Failed(-state, "link");
  }
  return Failed(EAGAIN, "link");
}

// Polled rather than waited for in the kernel, which knows no time-out for
// these locks; a wait starts fine and backs off to a few milliseconds.
OsResult PosixLockSaves(Region* r, uint32_t timeoutMs) {
  if (!r) return Failed(EINVAL, "fcntl");
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pauseNs = 50'000;
  for (;;) {
    if (Lock(r->fd, F_OFD_SETLK, F_WRLCK, kSaveByte) == 0) return Done();
    if (errno != EAGAIN && errno != EACCES) return FailedErrno("fcntl");
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t waitedMs =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
    if (waitedMs >= timeoutMs) return Failed(ETIMEDOUT, "fcntl");
    struct timespec pause {0, pauseNs};
    nanosleep(&pause, nullptr);
    pauseNs = std::min(pauseNs * 2, 5'000'000L);
  }
}

void PosixUnlockSaves(Region* r) {
  if (r) Lock(r->fd, F_OFD_SETLK, F_UNLCK, kSaveByte);
}

// Every scope's regions of the user: a dead region's memory is the user's
// wherever it was made.
void PosixReclaimDeadRegions() {
  std::string dir;
  if (!UserObjectDirectory(&dir).ok()) return;
  const std::string regionPrefix = std::string(kRegionKind) + ".";
  SweepObjects(dir, {{regionPrefix, ReapIfDead}, {kNewObjectPrefix, RemoveIfDeadTemp}});
}

}  // namespace tavo::platform
