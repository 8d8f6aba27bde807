// The sync object (interface 14): a named lock shared by every process of
// the user and every thread. Each name is a POSIX shared memory object
// "/dovral.<uid>[.<scope>].<name>" holding the lock block of sync_lock.h.
//
// Invariants: an object reachable under its final name is always fully
// initialised (it is built under a unique temporary name and linked into
// place atomically); a mapping, once made, stays mapped for the life of
// the process, since a held robust mutex (a thread's token) is linked into
// the holder thread's robust list and must stay addressable while it is.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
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

namespace dovral {

namespace {

constexpr uint32_t kLockMagic = 0x324B4C44;     // "DLK2"
constexpr uint32_t kOldLockMagic = 0x4B434C44;  // "DLCK": one pthread mutex, no thread slots
constexpr const char* kShmDir = "/dev/shm";     // where shm_open keeps its objects
constexpr int kCreateAttempts = 16;
// Longest name part we accept; the whole object name must stay within NAME_MAX.
constexpr size_t kMaxShmName = 255;

std::mutex g_locksMu;
std::map<std::string, LockBlock*> g_locks;  // shm name -> mapping, process-wide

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

// Opens the existing object of that name. Returns null with *why empty
// when there is none (or only a lock of the earlier layout, which no
// holder of this layout can share and which is removed).
LockBlock* OpenExisting(const std::string& name, std::string* why) {
  int fd = shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) {
    if (errno != ENOENT) *why = SysError("shm_open", errno);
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
    shm_unlink(name.c_str());
    return nullptr;
  }
  if (why->empty() && (stamp[0] != kLockMagic || stamp[1] != sizeof(LockBlock)))
    *why = "not an initialised lock";
  if (why->empty() && size < static_cast<off_t>(sizeof(LockBlock)))
    *why = "too small to hold a lock";
  LockBlock* b = why->empty() ? Map(fd) : nullptr;
  if (why->empty() && !b) *why = SysError("mmap", errno);
  close(fd);
  return b;
}

std::string TempName(uint32_t uid) {
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<uint64_t> counter{0};
    r = static_cast<uint64_t>(clock()) ^ (counter++ << 32);
  }
  char text[96];
  std::snprintf(text, sizeof text, "/dovral.%u.new.%d.%016llx", uid, static_cast<int>(getpid()),
                static_cast<unsigned long long>(r));
  return text;
}

// Builds a lock under a temporary name and links it to the final one.
// Returns null with *why empty when another process won the race.
LockBlock* CreateNew(const std::string& name, std::string* why) {
  const std::string temp = TempName(static_cast<uint32_t>(geteuid()));
  int fd = shm_open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    *why = SysError("shm_open (create)", errno);
    return nullptr;
  }
  LockBlock* b = nullptr;
  // The umask may have narrowed the mode; owner-only is what we vet for.
  if (fchmod(fd, 0600) != 0) {
    *why = SysError("fchmod", errno);
  } else if (ftruncate(fd, sizeof(LockBlock)) != 0) {
    *why = SysError("ftruncate", errno);
  } else if (!(b = Map(fd))) {
    *why = SysError("mmap", errno);
  }
  close(fd);
  if (b && !InitLockBlock(b)) *why = "cannot initialise the lock";
  if (why->empty()) {
    b->size = sizeof(LockBlock);
    __atomic_store_n(&b->magic, kLockMagic, __ATOMIC_RELEASE);
    const std::string from = kShmDir + temp;
    const std::string to = kShmDir + name;
    if (link(from.c_str(), to.c_str()) != 0) {
      if (errno != EEXIST) *why = SysError("link", errno);
      munmap(b, sizeof(LockBlock));
      b = nullptr;
    }
  } else if (b) {
    munmap(b, sizeof(LockBlock));
    b = nullptr;
  }
  shm_unlink(temp.c_str());
  return b;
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

tERROR SyncFinish(ObjectRec* child) {
  if (!child || child->kind != ObjectKind::kSync || child->lock) return errDV_BAD_PARAMETER;
  if (child->syncName.empty()) {
    child->host->SetError("sync object: FinishChildObject without a name");
    return errDV_BAD_PARAMETER;
  }
  const char* scope = std::getenv("DOVRAL_SYNC_SCOPE");
  std::string shm = "/dovral." + std::to_string(geteuid());
  if (scope && *scope) {
    if (!NamePartOk(scope)) {
      child->host->SetError("sync object: DOVRAL_SYNC_SCOPE may not contain '/'");
      return errDV_BAD_PARAMETER;
    }
    shm += std::string(".") + scope;
  }
  shm += "." + child->syncName;
  if (shm.size() > kMaxShmName) {
    child->host->SetError("sync object \"" + child->syncName + "\": name too long");
    return errDV_BAD_PARAMETER;
  }
  std::string why;
  LockBlock* b = OpenLock(shm, &why);
  if (!b) {
    child->host->SetError("sync object \"" + shm + "\": " + why);
    return errDV_FAILURE;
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
