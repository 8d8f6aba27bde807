// The system-call watch and the power-cut model, over the platform's
// system-call table.
#include "support/syscall_faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <type_traits>

#include "platform/syscalls.h"

namespace testsupport {

using tavo::platform::Syscalls;

// State shared by the table's hooks. The hooks are plain static functions with no object to carry
// context, so the active watch and the untouched table live here; being a friend lets Tick reach
// the watch's private parts.
struct SyscallWatchAccess {
  static inline SyscallWatch* current = nullptr;
  static inline Syscalls saved{};

  // Whether the call is to fail.
  static bool Tick(const char* name) {
    SyscallWatch* w = current;
    if (!w) return false;
    // Recorded before Before() is asked, so the first call gets n = 1 and a call made to fail is
    // still counted.
    w->names_.push_back(name);
    return w->Before(static_cast<int>(w->names_.size()), name);
  }
  static int Err() { return current ? current->err_ : EIO; }
};

namespace {

template <class R>
R FailValue() {
  errno = SyscallWatchAccess::Err();
  // Calls returning a pointer, such as mmap, report failure as MAP_FAILED; a null would pass for a
  // mapping.
  if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(MAP_FAILED);
  } else {
    return static_cast<R>(-1);
  }
}

template <auto M, const char* Name, class Sig = decltype(M)>
struct Watch;

// Taking the entry's type apart gives Call exactly the signature its slot needs; Name makes each
// instantiation distinct.
template <auto M, const char* Name, class R, class... A>
struct Watch<M, Name, R (*Syscalls::*)(A...)> {
  static R Call(A... a) {
    // Taken from the saved copy: the live entry is this very function and would recurse.
    R (*original)(A...) = SyscallWatchAccess::saved.*M;
    if (!SyscallWatchAccess::Tick(Name)) return original(a...);
    if constexpr (std::string_view(Name) == "close") {
      // Runs before FailValue, so the chosen errno is the one left behind.
      original(a...);
    } else if constexpr (std::string_view(Name) == "posix_fallocate") {
      // posix_fallocate returns its error number instead of setting errno.
      return SyscallWatchAccess::Err();
    }
    return FailValue<R>();
  }
};

// Only entries listed here are counted or failed; the rest of the table stays as it was.
#define TAVO_SYSCALL_ENTRIES(X)                                                                    \
  X(open) X(openat) X(close) X(read) X(write) X(pread) X(pwrite) X(fsync) X(ftruncate)             \
  X(posix_fallocate) X(fallocate) X(fcntl) X(rename) X(link) X(linkat) X(unlink) X(unlinkat)       \
  X(mkdir) X(fchmod) X(fchown) X(readlink) X(memfd_create) X(mmap) X(munmap) X(msync) X(madvise)   \
  X(listxattr) X(getxattr) X(fsetxattr) X(kill)

#define TAVO_SYSCALL_NAME(m) constexpr char k_##m[] = #m;
TAVO_SYSCALL_ENTRIES(TAVO_SYSCALL_NAME)
#undef TAVO_SYSCALL_NAME

void InstallWatch() {
  Syscalls& t = tavo::platform::sys();
  SyscallWatchAccess::saved = t;
#define TAVO_SYSCALL_INSTALL(m) t.m = &Watch<&Syscalls::m, k_##m>::Call;
  TAVO_SYSCALL_ENTRIES(TAVO_SYSCALL_INSTALL)
#undef TAVO_SYSCALL_INSTALL
}

}  // namespace

SyscallWatch::SyscallWatch(int err) : err_(err) {
  if (SyscallWatchAccess::current) {
    std::fprintf(stderr, "SyscallWatch: one at a time\n");
    std::abort();
  }
  InstallWatch();
  SyscallWatchAccess::current = this;
}

SyscallWatch::~SyscallWatch() {
  SyscallWatchAccess::current = nullptr;
  // Puts back the whole table, so a hook installed while the watch lived goes too: such scopes
  // must nest.
  tavo::platform::sys() = SyscallWatchAccess::saved;
}

NthSyscallFails::~NthSyscallFails() = default;

bool NthSyscallFails::Before(int n, const char* call) {
  if (n != nth_) return false;
  failed_ = call;
  return true;
}

bool NthSyscallKeepsFailing::Before(int n, const char* call) {
  if (n == nth_) failed_ = call;
  // With nth 3 and calls open, write, mmap, write, mmap, the third and fifth fail. Until the Nth,
  // failed_ is null and all pass.
  return failed_ && std::string_view(call) == failed_;
}

// ---- the power-cut model ----

namespace {

PowerCutModel* g_model = nullptr;
int (*g_realFsync)(int) = nullptr;

int ModelFsync(int fd) {
  int r = g_realFsync(fd);
  // A failed fsync makes nothing lasting, so the model keeps its earlier state.
  if (r == 0 && g_model) g_model->Synced(fd);
  return r;
}

std::string WholeFile(int fd) {
  std::string bytes;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    // pread leaves the file offset alone, which the code being tested may still depend on.
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return bytes;
}

std::string PathOf(int fd) {
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n < 0) return {};
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace

PowerCutModel::PowerCutModel(std::string dir) {
  char real[PATH_MAX];
  // Synced() compares this with the resolved path from /proc, so a symbolic link in 'dir' must be
  // resolved first.
  dir_ = ::realpath(dir.c_str(), real) ? real : dir;
  // Everything there now counts as synced.
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    Synced(dfd);
    if (DIR* d = ::fdopendir(dfd)) {
      while (dirent* e = ::readdir(d)) {
        int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        Synced(fd);
        ::close(fd);
      }
      ::closedir(d);
    } else {
      ::close(dfd);
    }
  }
  if (g_model) {
    std::fprintf(stderr, "PowerCutModel: one at a time\n");
    std::abort();
  }
  g_model = this;
  g_realFsync = tavo::platform::sys().fsync;
  tavo::platform::sys().fsync = ModelFsync;
}

PowerCutModel::~PowerCutModel() {
  tavo::platform::sys().fsync = g_realFsync;
  g_model = nullptr;
}

void PowerCutModel::Synced(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    // Keyed by device and inode, so synced bytes follow a file through a rename.
    contents_[{st.st_dev, st.st_ino}] = WholeFile(fd);
    return;
  }
  if (!S_ISDIR(st.st_mode) || PathOf(fd) != dir_) return;
  // The directory's entries as they stand become the lasting ones.
  names_.clear();
  // A separate descriptor, since closedir() closes the one it was given and 'fd' belongs to the
  // caller.
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    struct stat est;
    if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(est.st_mode))
      names_[e->d_name] = {est.st_dev, est.st_ino};
  }
  ::closedir(d);
}

void PowerCutModel::CutPower(const std::string& into) const {
  // If a synced new file is renamed over "a" without a directory fsync, names_ still leads "a" to
  // the old inode, and the old bytes come out.
  for (const auto& [name, inode] : names_) {
    auto it = contents_.find(inode);
    std::ofstream out(into + "/" + name, std::ios::binary | std::ios::trunc);
    if (it != contents_.end()) out.write(it->second.data(), static_cast<std::streamsize>(it->second.size()));
  }
}

}  // namespace testsupport
