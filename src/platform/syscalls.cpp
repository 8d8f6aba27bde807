// The system-call table with the C library's functions behind it.
#include "platform/syscalls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/xattr.h>
#include <cstdio>
#include <unistd.h>

namespace tavo::platform {

namespace {

// The C library's open is variadic, so its address does not fit the table's three-argument entry.
// The leading :: matters: a bare open here would find the header's inline one, which calls back
// through the table without end.
int Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int Openat(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}
// The one intptr_t carries either an int or a struct flock address; the header's two-argument
// overload passes 0.
int Fcntl(int fd, int cmd, intptr_t arg) { return ::fcntl(fd, cmd, arg); }

// Designated initialisers must keep the member order of Syscalls, and an entry left out would be a
// null pointer.
constexpr Syscalls kPosixSyscalls = {
    .open = Open,
    .openat = Openat,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .fsync = ::fsync,
    .ftruncate = ::ftruncate,
    .posix_fallocate = ::posix_fallocate,
    .fallocate = ::fallocate,
    .fcntl = Fcntl,
    .rename = ::rename,
    .link = ::link,
    .linkat = ::linkat,
    .unlink = ::unlink,
    .unlinkat = ::unlinkat,
    .mkdir = ::mkdir,
    .fchmod = ::fchmod,
    .fchown = ::fchown,
    .readlink = ::readlink,
    .memfd_create = ::memfd_create,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .msync = ::msync,
    .madvise = ::madvise,
    .listxattr = ::listxattr,
    .getxattr = ::getxattr,
    .fsetxattr = ::fsetxattr,
    .kill = ::kill,
};

// Constant-initialised, as the service table is.
constinit Syscalls g_syscalls = kPosixSyscalls;

}  // namespace

// The header's inline functions come through here on each call, so a swapped entry takes effect
// from the next call on.
Syscalls& sys() { return g_syscalls; }
const Syscalls& posixSyscalls() { return kPosixSyscalls; }

}  // namespace tavo::platform
