// The system calls under the service table, one entry each, so a test can
// fail or watch any single one of them (a write, an fsync, a rename) where
// the table's entries are whole operations of several calls.
//
// Inside namespace tavo::platform the inline functions below hide the C
// library's of the same names: a platform source that includes this header
// reaches the system through the table with its calls written as usual.
// Each entry behaves as the C library's function: -1 and errno on failure
// (posix_fallocate: the error number; mmap: MAP_FAILED). The stat queries
// stay direct calls: they change nothing, and their struct argument would
// make the C library's names as good a match as these.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct flock;

namespace tavo::platform {

struct Syscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t len);
  ssize_t (*write)(int fd, const void* buf, size_t len);
  ssize_t (*pread)(int fd, void* buf, size_t len, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t len, off_t offset);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t len);
  int (*posix_fallocate)(int fd, off_t offset, off_t len);
  int (*fallocate)(int fd, int mode, off_t offset, off_t len);
  // The argument is an int or a pointer, as the command wants.
  int (*fcntl)(int fd, int cmd, intptr_t arg);
  int (*rename)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
  int (*unlink)(const char* path);
  int (*unlinkat)(int dirfd, const char* path, int flags);
  int (*mkdir)(const char* path, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  ssize_t (*readlink)(const char* path, char* buf, size_t len);
  int (*memfd_create)(const char* name, unsigned flags);
  void* (*mmap)(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* addr, size_t len);
  int (*msync)(void* addr, size_t len, int flags);
  int (*madvise)(void* addr, size_t len, int advice);
  ssize_t (*listxattr)(const char* path, char* list, size_t size);
  ssize_t (*getxattr)(const char* path, const char* name, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*kill)(pid_t pid, int sig);
};

// The table in force; tests swap entries and restore them afterwards.
Syscalls& sys();
// The C library's own.
const Syscalls& posixSyscalls();

inline int open(const char* path, int flags, mode_t mode = 0) {
  return sys().open(path, flags, mode);
}
inline int openat(int dirfd, const char* path, int flags, mode_t mode = 0) {
  return sys().openat(dirfd, path, flags, mode);
}
inline int close(int fd) { return sys().close(fd); }
inline ssize_t read(int fd, void* buf, size_t len) { return sys().read(fd, buf, len); }
inline ssize_t write(int fd, const void* buf, size_t len) { return sys().write(fd, buf, len); }
inline ssize_t pread(int fd, void* buf, size_t len, off_t offset) {
  return sys().pread(fd, buf, len, offset);
}
inline ssize_t pwrite(int fd, const void* buf, size_t len, off_t offset) {
  return sys().pwrite(fd, buf, len, offset);
}
inline int fsync(int fd) { return sys().fsync(fd); }
inline int ftruncate(int fd, off_t len) { return sys().ftruncate(fd, len); }
inline int posix_fallocate(int fd, off_t offset, off_t len) {
  return sys().posix_fallocate(fd, offset, len);
}
inline int fallocate(int fd, int mode, off_t offset, off_t len) {
  return sys().fallocate(fd, mode, offset, len);
}
inline int fcntl(int fd, int cmd) { return sys().fcntl(fd, cmd, 0); }
inline int fcntl(int fd, int cmd, int arg) { return sys().fcntl(fd, cmd, arg); }
inline int fcntl(int fd, int cmd, struct flock* arg) {
  return sys().fcntl(fd, cmd, reinterpret_cast<intptr_t>(arg));
}
inline int rename(const char* from, const char* to) { return sys().rename(from, to); }
inline int link(const char* from, const char* to) { return sys().link(from, to); }
inline int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return sys().linkat(fromDir, from, toDir, to, flags);
}
inline int unlink(const char* path) { return sys().unlink(path); }
inline int unlinkat(int dirfd, const char* path, int flags) {
  return sys().unlinkat(dirfd, path, flags);
}
inline int mkdir(const char* path, mode_t mode) { return sys().mkdir(path, mode); }
inline int fchmod(int fd, mode_t mode) { return sys().fchmod(fd, mode); }
inline int fchown(int fd, uid_t uid, gid_t gid) { return sys().fchown(fd, uid, gid); }
inline ssize_t readlink(const char* path, char* buf, size_t len) {
  return sys().readlink(path, buf, len);
}
inline int memfd_create(const char* name, unsigned flags) { return sys().memfd_create(name, flags); }
inline void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return sys().mmap(addr, len, prot, flags, fd, offset);
}
inline int munmap(void* addr, size_t len) { return sys().munmap(addr, len); }
inline int msync(void* addr, size_t len, int flags) { return sys().msync(addr, len, flags); }
inline int madvise(void* addr, size_t len, int advice) { return sys().madvise(addr, len, advice); }
inline ssize_t listxattr(const char* path, char* list, size_t size) {
  return sys().listxattr(path, list, size);
}
inline ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  return sys().getxattr(path, name, value, size);
}
inline int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return sys().fsetxattr(fd, name, value, size, flags);
}
inline int kill(pid_t pid, int sig) { return sys().kill(pid, sig); }

}  // namespace tavo::platform
