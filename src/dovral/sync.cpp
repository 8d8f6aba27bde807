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
#include <errno.h>
#include <fcntl.h>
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
#include <string>

#include "dovral/host_internal.h"
#include "dovral/sync_lock.h"
#include "platform/named_objects.h"

namespace dovral {

namespace {

constexpr uint32_t kLockMagic = 0x324B4C44;     // "DLK2"
constexpr uint32_t kOldLockMagic = 0x4B434C44;  // "DLCK": one pthread mutex, no thread slots
constexpr int kCreateAttempts = 16;
// Longest name part we accept; the whole object name must stay within NAME_MAX.
constexpr size_t kMaxShmName = 255;

std::mutex g_locksMu;
std::map<std::string, LockBlock*> g_locks;  // object path -> mapping, process-wide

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

// Opens the existing object at that path. Returns null with *why empty
// when there is none (or only a lock of the earlier layout, which no
// holder of this layout can share and which is removed).
LockBlock* OpenExisting(const std::string& path, std::string* why) {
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
  uint32_t stamp[2] = {0, 0};  // magic and size as the creator wrote them
  if (why->empty() && (size < static_cast<off_t>(sizeof stamp) ||
                       pread(fd, stamp, sizeof stamp, 0) != static_cast<ssize_t>(sizeof stamp)))
    *why = "too small to hold a lock";
  if (why->empty() && stamp[0] == kOldLockMagic) {
    close(fd);
    unlink(path.c_str());
    return nullptr;
  }
  if (why->empty() && (stamp[0] != kLockMagic || stamp[1] != sizeof(LockBlock)))
    *why = "not an initialised lock";
  if (why->empty() && size < static_cast<off_t>(sizeof(LockBlock)))
    *why = "too small to hold a lock";
  if (why->empty()) *why = Reserve(fd);
  LockBlock* b = why->empty() ? Map(fd) : nullptr;
  if (why->empty() && !b) *why = SysError("mmap", errno);
  close(fd);
  return b;
}

struct NewLock {
  LockBlock* block = nullptr;
  bool initFailed = false;
};

// Runs on the object while it still has its temporary name, its pages
// already reserved.
int PrepareLock(int fd, void* ctx) {
  auto* n = static_cast<NewLock*>(ctx);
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
LockBlock* CreateNew(const std::string& path, std::string* why) {
  NewLock n;
  int fd = -1;
  const tavo::platform::OsResult r = tavo::platform::PublishNewObject(
      path, sizeof(LockBlock), sizeof(LockBlock), PrepareLock, &n, &fd);
  if (r.ok()) {
    close(fd);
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
  LockBlock* b = nullptr;
  for (int i = 0; i < kCreateAttempts && !b && why->empty(); ++i) {
    b = OpenExisting(name, why);
    if (!b && why->empty()) b = CreateNew(name, why);
  }
  if (!b) {
    if (why->empty()) *why = "could not open or create it";
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_locksMu);
  auto [it, fresh] = g_locks.emplace(name, b);
  if (!fresh) munmap(b, sizeof(LockBlock));  // another thread mapped it first; never held here
  return it->second;
}

const DvFn kSyncMethods[2] = {reinterpret_cast<DvFn>(&TableLock),
                              reinterpret_cast<DvFn>(&TableRelease)};

// A name part may not step out of the flat shm namespace.
bool NamePartOk(std::string_view s) { return s.find('/') == std::string_view::npos; }

}  // namespace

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
