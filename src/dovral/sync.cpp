// The sync object (interface 14): a named lock shared by every process of
// the user and every thread. Each name is a shared memory object in the
// user's own directory (platform/named_objects.h) holding the lock block
// of sync_lock.h.
//
// Invariants: an object reachable under its final name is always fully
// initialised and its pages are reserved (it is built under a temporary
// name and linked into place atomically), so no first touch can fault on
// a full shared memory; a mapping, once made, stays mapped for the life of
// the process, since a held robust mutex (a thread's token) is linked into
// the holder thread's robust list and must stay addressable while it is.
//
// Guarded like a region: every process that maps a lock keeps its file
// open and holds a read lock on its holder byte, taken under the gate
// byte, so a lock object nobody maps is told from one in use (and goes at
// the next first open of a lock); an object cut short under its users
// (truncate) is put back to its size by the bus-error handler, never
// killing a user; and one found damaged (too small, not initialised) is
// built again in place under the gate, so every process that maps it
// keeps sharing it: nobody is stranded on an unlinked copy. A block cut
// short loses its slot table, not the id marks (sync_lock.h): each live
// thread's id is a lock on a byte of the file, kept by a description of
// this process's own, which the kernel drops with the process.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dovral/host_internal.h"
#include "dovral/sync_lock.h"
#include "platform/named_objects.h"

namespace dovral {

namespace {

constexpr uint32_t kOldLockMagic = 0x4B434C44;  // "DLCK": one pthread mutex, no thread slots
constexpr int kCreateAttempts = 16;
// Longest name part we accept; the whole object name must stay within NAME_MAX.
constexpr size_t kMaxShmName = 255;

std::mutex g_locksMu;
std::map<std::string, LockBlock*> g_locks;  // object path -> mapping, process-wide

// Far beyond the object, as the regions' bytes are: a read lock on the
// holder byte per process that maps the object, the gate byte serialising
// joins, repairs and reclaims.
constexpr off_t kHolderByte = off_t{1} << 40;
constexpr off_t kGateByte = off_t{1} << 39;
// The id marks: a write lock on the byte kIdBase + id per live thread id.
constexpr off_t kIdBase = off_t{1} << 38;
static_assert(kIdBase + (off_t{1} << 32) <= kGateByte);

int OfdLock(int fd, int cmd, short type, off_t at) {
  return tavo::platform::LockByte(fd, cmd, type, at);
}
bool LockGate(int fd) { return OfdLock(fd, F_OFD_SETLKW, F_WRLCK, kGateByte) == 0; }
void UnlockGate(int fd) { OfdLock(fd, F_OFD_SETLK, F_UNLCK, kGateByte); }
bool MarkHolder(int fd) { return OfdLock(fd, F_OFD_SETLK, F_RDLCK, kHolderByte) == 0; }
// Whether another open file description marks itself a holder.
bool OthersHold(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kHolderByte;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}
using tavo::platform::SameObject;

// The mappings the bus-error handler looks after: written once each, read
// by the handler without a lock.
constexpr int kMaxMapped = 256;
struct Mapped {
  std::atomic<uintptr_t> base{0};
  int fd = -1;
  // The description the id marks are held through, this process's own (a
  // forked child's would be its parent's): made at the first mark, under
  // g_idsMu.
  int idFd = -1;
  pid_t idPid = 0;
};
Mapped g_mapped[kMaxMapped];
std::atomic<int> g_mappedCount{0};
struct sigaction g_previousBus {};
std::once_flag g_busOnce;

size_t MappedBytes() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (sizeof(LockBlock) + page - 1) / page * page;
}

// A lock object cut short under this process faults its next access with
// SIGBUS. The object is put back to its size (its lost pages read as zero,
// which the next open finds uninitialised and builds again), and the
// access is made again; where the memory cannot be had, private zero
// pages stand in, so the process lives on. Any other bus error goes to
// the handler that was there before.
void OnBusError(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  const int n = g_mappedCount.load(std::memory_order_acquire);
  for (int i = 0; i < n && i < kMaxMapped; ++i) {
    const uintptr_t base = g_mapped[i].base.load(std::memory_order_acquire);
    if (base == 0 || at - base >= MappedBytes()) continue;
    const int fd = g_mapped[i].fd;
    if (ftruncate(fd, sizeof(LockBlock)) == 0 && fallocate(fd, 0, 0, sizeof(LockBlock)) == 0)
      return;
    mmap(reinterpret_cast<void*>(base), MappedBytes(), PROT_READ | PROT_WRITE,
         MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return;
  }
  const struct sigaction& prev = g_previousBus;
  if (prev.sa_flags & SA_SIGINFO) {
    prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler == SIG_DFL) {
    signal(SIGBUS, SIG_DFL);  // the access faults again, with the default action
  } else if (prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  }
}

// The ids this process's live threads hold, by lock block: a description
// does not see its own locks, so the marks of this process's threads are
// asked here.
std::mutex g_idsMu;
std::set<std::pair<LockBlock*, uint32_t>>& g_liveIds = *new std::set<std::pair<LockBlock*, uint32_t>>;

// Around a fork, the child starts with no thread of its own holding an id
// and with no description of its parent's for the marks: kept open in the
// child, it would keep a dead parent's marks alive.
void BeforeFork() { g_idsMu.lock(); }
void AfterForkParent() { g_idsMu.unlock(); }
void AfterForkChild() {
  g_liveIds.clear();
  const int n = g_mappedCount.load(std::memory_order_acquire);
  for (int i = 0; i < n && i < kMaxMapped; ++i) {
    if (g_mapped[i].idFd >= 0) close(g_mapped[i].idFd);
    g_mapped[i].idFd = -1;
  }
  g_idsMu.unlock();
}

Mapped* MappedOf(const LockBlock* b) {
  const int n = g_mappedCount.load(std::memory_order_acquire);
  for (int i = 0; i < n && i < kMaxMapped; ++i)
    if (g_mapped[i].base.load(std::memory_order_acquire) == reinterpret_cast<uintptr_t>(b))
      return &g_mapped[i];
  return nullptr;
}

// This process's description for the marks on b; -1 when it has none (a
// lock past the watched ones): its ids are then told by the slot table
// alone. Under g_idsMu.
int IdFd(const LockBlock* b) {
  Mapped* m = MappedOf(b);
  if (!m) return -1;
  if (m->idFd >= 0 && m->idPid == getpid()) return m->idFd;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", m->fd);
  m->idFd = open(self, O_RDWR | O_CLOEXEC);
  m->idPid = getpid();
  return m->idFd;
}

void WatchMapping(LockBlock* b, int fd) {
  std::call_once(g_busOnce, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_previousBus);
    pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
  });
  const int i = g_mappedCount.load(std::memory_order_relaxed);
  if (i >= kMaxMapped) return;  // past that, a cut-short object is fatal as before
  g_mapped[i].fd = fd;
  g_mapped[i].base.store(reinterpret_cast<uintptr_t>(b), std::memory_order_release);
  g_mappedCount.store(i + 1, std::memory_order_release);
}

std::string SysError(const char* what, int err) {
  return std::string(what) + " failed: " + std::strerror(err);
}

// Owner-only and regular: anything else under our name was not made by
// this host for this user and is not trusted. *size receives its length.
std::string Vet(int fd, off_t* size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return SysError("fstat", errno);
  if (!S_ISREG(st.st_mode)) return "not a regular shared memory object";
  if (st.st_uid != geteuid()) return "owned by another user";
  if ((st.st_mode & 07777) != 0600) {
    char text[64];
    std::snprintf(text, sizeof text, "mode %04o, expected 0600",
                  static_cast<unsigned>(st.st_mode & 07777));
    return text;
  }
  *size = st.st_size;
  return {};
}

LockBlock* Map(int fd) {
  void* p = mmap(nullptr, sizeof(LockBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<LockBlock*>(p);
}

// Allocates the object's pages for real before anything touches them: on
// a full shared memory this fails, where a touch would raise SIGBUS.
std::string Reserve(int fd) {
  int e;
  do {
    e = posix_fallocate(fd, 0, sizeof(LockBlock));
  } while (e == EINTR);
  return e == 0 ? std::string() : SysError("posix_fallocate", e);
}

// Builds the lock again in place, over an object found damaged. Cut short
// (truncated, then put back by a user's bus-error handler: all zero) or
// with nobody else mapping it, nothing in it is anyone's: sized, its pages
// reserved, initialised, its magic last. With users of a whole block, only
// its stamp is put back: their threads' tokens and the lock's words are in
// use. Under the gate.
std::string Rebuild(int fd, off_t size, const uint32_t stamp[2]) {
  const bool cut = size < static_cast<off_t>(sizeof(LockBlock)) || (stamp[0] == 0 && stamp[1] == 0);
  if (size < static_cast<off_t>(sizeof(LockBlock)) && ftruncate(fd, sizeof(LockBlock)) != 0)
    return SysError("ftruncate", errno);
  if (std::string why = Reserve(fd); !why.empty()) return why;
  LockBlock* b = Map(fd);
  if (!b) return SysError("mmap", errno);
  bool ok = true;
  if (!OthersHold(fd)) {
    __atomic_store_n(&b->magic, 0u, __ATOMIC_RELEASE);
    ok = InitLockBlock(b);
  } else if (cut) {
    // Users live on with ids cached before the cut, one of them perhaps
    // holding the lock since (the words are kept): the slots are made
    // again with generations their ids will not meet, and the block
    // marked, so their ids are asked of their marks from now on.
    __atomic_store_n(&b->cut, kCutMark, __ATOMIC_RELEASE);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint32_t seed =
        (static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(getpid()) << 16) | 1;
    ok = InitLockSlots(b, seed);
  }
  if (ok) {
    b->size = sizeof(LockBlock);
    __atomic_store_n(&b->magic, kLockMagic, __ATOMIC_RELEASE);
  }
  munmap(b, sizeof(LockBlock));
  return ok ? std::string() : "cannot initialise the lock";
}

// Opens the existing object at that path and joins it as a holder (its fd
// goes to *fdOut and stays open). Returns null with *why empty when there
// is none, or it went meanwhile (or only a lock of the earlier layout was
// there, which no holder of this layout can share and which is removed).
LockBlock* OpenExisting(const std::string& path, std::string* why, int* fdOut) {
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR)
      *why = "not a regular shared memory object";
    else if (errno != ENOENT)
      *why = SysError("open", errno);
    return nullptr;
  }
  off_t size = 0;
  *why = Vet(fd, &size);
  if (why->empty() && !LockGate(fd)) *why = SysError("fcntl", errno);
  if (why->empty() && !SameObject(fd, path)) {  // reclaimed or replaced since the open
    close(fd);
    return nullptr;
  }
  uint32_t stamp[2] = {0, 0};  // magic and size as the creator wrote them
  if (why->empty() && size >= static_cast<off_t>(sizeof stamp) &&
      pread(fd, stamp, sizeof stamp, 0) != static_cast<ssize_t>(sizeof stamp))
    *why = SysError("read", errno);
  if (why->empty() && stamp[0] == kOldLockMagic) {
    unlink(path.c_str());
    close(fd);
    return nullptr;
  }
  // Too small, never initialised, or of another size: damaged, by a crash
  // of its builder or by a hand. Built again where it is.
  if (why->empty() && (size < static_cast<off_t>(sizeof(LockBlock)) || stamp[0] != kLockMagic ||
                       stamp[1] != sizeof(LockBlock)))
    *why = Rebuild(fd, size, stamp);
  if (why->empty()) *why = Reserve(fd);
  if (why->empty() && !MarkHolder(fd)) *why = SysError("fcntl", errno);
  LockBlock* b = why->empty() ? Map(fd) : nullptr;
  if (why->empty() && !b) *why = SysError("mmap", errno);
  if (!b) {
    close(fd);  // drops the gate and any mark with the description
    return nullptr;
  }
  UnlockGate(fd);
  *fdOut = fd;
  return b;
}

// Removes the user's lock objects that no process maps, under the gate as
// every join takes it: one whose every user is gone holds no state anyone
// waits on, and would otherwise stay until the machine restarts (its
// regions go the same way, at the attach). Builds
// before the holder marks mark nothing: an object is left alone until it
// is a minute old, which outlasts their test runs (a lock's use never
// touches its times).
constexpr time_t kReclaimAfterSeconds = 60;

void ReclaimUnheldLocks(const std::string& keep) {
  const size_t slash = keep.rfind('/');
  if (slash == std::string::npos) return;
  const std::string dir = keep.substr(0, slash);
  const std::string prefix = std::string(tavo::platform::kLockKind) + ".";
  tavo::platform::SweepObjects(dir, {{prefix, [&](int dirFd, const char* n) {
    if (dir + "/" + n == keep) return;
    int fd = openat(dirFd, n, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    off_t size = 0;
    struct stat a, b;
    if (Vet(fd, &size).empty() && !OthersHold(fd) && fstat(fd, &a) == 0 &&
        time(nullptr) - a.st_mtime >= kReclaimAfterSeconds &&
        OfdLock(fd, F_OFD_SETLK, F_WRLCK, kGateByte) == 0 && !OthersHold(fd) &&
        fstat(fd, &a) == 0 && fstatat(dirFd, n, &b, AT_SYMLINK_NOFOLLOW) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino)
      unlinkat(dirFd, n, 0);
    close(fd);
  }}});
}

struct NewLock {
  LockBlock* block = nullptr;
  bool initFailed = false;
};

// Runs on the object while it still has its temporary name, its pages
// already reserved; its creator is its first holder before the name shows.
int PrepareLock(int fd, void* ctx) {
  auto* n = static_cast<NewLock*>(ctx);
  if (!MarkHolder(fd)) return errno ? errno : EAGAIN;
  n->block = Map(fd);
  if (!n->block) return errno ? errno : ENOMEM;
  if (!InitLockBlock(n->block)) {
    n->initFailed = true;
    return EINVAL;
  }
  n->block->size = sizeof(LockBlock);
  __atomic_store_n(&n->block->magic, kLockMagic, __ATOMIC_RELEASE);
  return 0;
}

// Builds a lock under a temporary name and links it to the final one.
// Returns null with *why empty when another process won the race.
LockBlock* CreateNew(const std::string& path, std::string* why, int* fdOut) {
  NewLock n;
  int fd = -1;
  const tavo::platform::OsResult r = tavo::platform::PublishNewObject(
      path, sizeof(LockBlock), sizeof(LockBlock), PrepareLock, &n, &fd);
  if (r.ok()) {
    *fdOut = fd;
    return n.block;
  }
  if (n.block) munmap(n.block, sizeof(LockBlock));
  if (n.initFailed)
    *why = "cannot initialise the lock";
  else if (r.err != EEXIST)
    *why = tavo::platform::DescribeFailure(path, r);
  return nullptr;
}

LockBlock* OpenLock(const std::string& name, std::string* why) {
  {
    std::lock_guard<std::mutex> g(g_locksMu);
    auto it = g_locks.find(name);
    if (it != g_locks.end()) return it->second;
  }
  // Each lock a process opens first sweeps the rest (a few per process).
  ReclaimUnheldLocks(name);
  LockBlock* b = nullptr;
  int fd = -1;
  for (int i = 0; i < kCreateAttempts && !b && why->empty(); ++i) {
    b = OpenExisting(name, why, &fd);
    if (!b && why->empty()) b = CreateNew(name, why, &fd);
  }
  if (!b) {
    if (why->empty()) *why = "could not open or create it";
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_locksMu);
  auto [it, fresh] = g_locks.emplace(name, b);
  if (!fresh) {
    munmap(b, sizeof(LockBlock));  // another thread mapped it first; never held here
    close(fd);
  } else {
    WatchMapping(b, fd);  // the descriptor stays open: the holder mark, the repair
  }
  return it->second;
}

const DvFn kSyncMethods[2] = {reinterpret_cast<DvFn>(&TableLock),
                              reinterpret_cast<DvFn>(&TableRelease)};

// A name part may not step out of the flat shm namespace.
bool NamePartOk(std::string_view s) { return s.find('/') == std::string_view::npos; }

}  // namespace

bool MarkId(LockBlock* b, uint32_t id) {
  std::lock_guard<std::mutex> g(g_idsMu);
  if (g_liveIds.count({b, id})) return false;
  const int fd = IdFd(b);
  if (fd >= 0 && OfdLock(fd, F_OFD_SETLK, F_WRLCK, kIdBase + id) != 0 &&
      (errno == EAGAIN || errno == EACCES))
    return false;  // another process's live thread has it
  g_liveIds.insert({b, id});
  return true;
}

void DropId(LockBlock* b, uint32_t id) {
  std::lock_guard<std::mutex> g(g_idsMu);
  if (!g_liveIds.erase({b, id})) return;
  if (const int fd = IdFd(b); fd >= 0) OfdLock(fd, F_OFD_SETLK, F_UNLCK, kIdBase + id);
}

bool IdLive(LockBlock* b, uint32_t id) {
  std::lock_guard<std::mutex> g(g_idsMu);
  if (g_liveIds.count({b, id})) return true;
  const int fd = IdFd(b);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kIdBase + id;
  fl.l_len = 1;
  // A query that fails cannot tell: the id is taken for live, as a
  // take-over from a live holder would break the lock.
  return fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

tERROR SyncSetName(ObjectRec* child, uint32_t propId, const char* text, uint32_t size) {
  if (!child || child->kind != ObjectKind::kSync) return errDV_BAD_PARAMETER;
  if (propId != DV_PROP_OBJECT_NAME) return errDV_PROPERTY_UNKNOWN;
  if (child->lock) return errDV_BAD_PARAMETER;  // a live lock keeps its name
  if (!text || size == 0) return errDV_BAD_PARAMETER;
  const std::string_view name(text, strnlen(text, size));
  if (name.empty() || !NamePartOk(name) || name.size() > kMaxShmName) return errDV_BAD_PARAMETER;
  child->syncName.assign(name);
  return 0;
}

namespace {
// A lock that cannot be made fails the object that asked for it: the
// reason goes to the host's last error and to the parent object's.
tERROR Refuse(ObjectRec* child, tERROR e, const std::string& why) {
  child->host->SetError(why);
  SetObjectError(child->parent, e, "cannot make the object's lock: " + why);
  return e;
}
}  // namespace

tERROR SyncFinish(ObjectRec* child) {
  if (!child || child->kind != ObjectKind::kSync || child->lock) return errDV_BAD_PARAMETER;
  if (child->syncName.empty()) {
    return Refuse(child, errDV_BAD_PARAMETER, "sync object: FinishChildObject without a name");
  }
  const char* scope = std::getenv("DOVRAL_SYNC_SCOPE");
  if (scope && *scope && !NamePartOk(scope)) {
    return Refuse(child, errDV_BAD_PARAMETER, "sync object: DOVRAL_SYNC_SCOPE may not contain '/'");
  }
  std::string path;
  const tavo::platform::OsResult named =
      tavo::platform::NamedObjectPath(tavo::platform::kLockKind, child->syncName, &path);
  if (named.err == ENAMETOOLONG) {
    return Refuse(child, errDV_BAD_PARAMETER,
                  "sync object \"" + child->syncName + "\": name too long");
  }
  if (!named.ok()) {
    return Refuse(
        child, errDV_FAILURE,
        "sync object \"" + child->syncName + "\": " + tavo::platform::DescribeFailure(path, named));
  }
  std::string why;
  LockBlock* b = OpenLock(path, &why);
  if (!b) {
    return Refuse(child, errDV_FAILURE, "sync object \"" + path + "\": " + why);
  }
  child->lock = b;
  child->handle.data = ViewOf(b, kSyncMethods);
  child->handle.methods = kSyncMethods;
  return 0;
}

}  // namespace dovral

extern "C" DV_EXPORT uint32_t dv_sync_recoveries(hOBJECT sync) {
  dovral::ObjectRec* rec = dovral::Rec(sync);
  if (!rec || rec->kind != dovral::ObjectKind::kSync || !rec->lock) return 0;
  return __atomic_load_n(&rec->lock->words.recoveries, __ATOMIC_ACQUIRE);
}
