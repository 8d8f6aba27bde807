// Private to the platform library: the POSIX entries behind the service
// table, the handle structures they share, and the last-error helpers.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace tavo::platform {

// A shared memory object this process holds. Every Mapping owns its own
// open file description, so the holder lock it carries is its own.
struct Mapping {
  int fd = -1;
  int64_t slot = -1;      // holder slot locked on fd; -1 when not named
  uint32_t capacity = 0;  // bytes a view may cover
  std::string path;       // the name's path; empty when not named
  void* tail = nullptr;   // MapControl's mapping, page-aligned; unmapped at close
  size_t tailLen = 0;
  uint32_t tailSize = 0;    // bytes asked for by MapControl
  void* control = nullptr;  // their address within the tail mapping
};

struct File {
  int fd = -1;
  bool privateOnly = false;  // opened as a regular owner-only file, no link
};

// Records 'err' as the calling thread's last error and returns 'value', so
// a failing entry reads as one statement.
template <class T>
T Fail(int err, T value) {
  SetLastError(static_cast<uint32_t>(err));
  return value;
}
template <class T>
T FailErrno(T value) {
  return Fail(errno, value);
}

// True when the descriptor names a regular file of the calling user with
// exactly mode 0600.
bool IsPrivateRegular(int fd);

Mapping* PosixCreateMapping(const char* name, uint32_t capacity, const Security* sec,
                            bool* existed);
Mapping* PosixOpenMapping(const char* name);
Mapping* PosixCreateFileMapping(File* file, const char* name, uint32_t size, const Security* sec,
                                bool* existed);
void* PosixMapView(Mapping* m, uint32_t size);
bool PosixUnmapView(void* view, uint32_t size);
bool PosixCommit(Mapping* m, void* view, uint32_t size);
bool PosixFlushView(void* view, uint32_t size);
uint32_t PosixLiveHolders(Mapping* m);
void* PosixMapControl(Mapping* m, uint32_t size);
void PosixCloseMapping(Mapping* m);

File* PosixOpenFile(const char* path, OpenMode mode, bool privateOnly);
bool PosixReadFile(File* f, void* buf, uint32_t len, uint32_t* got);
bool PosixWriteFile(File* f, const void* buf, uint32_t len, uint32_t* wrote);
bool PosixSyncFile(File* f);
void PosixCloseFile(File* f);
File* PosixCreateReplacement(const char* path, char* tempPathOut);
bool PosixCommitReplacement(File* f, const char* tempPath, const char* path);
void PosixDiscardReplacement(File* f, const char* tempPath);

uint32_t PosixGetTempPath(uint32_t cap, char* buf);
bool PosixGetTempFileName(const char* dir, const char* prefix, char* out);
bool PosixDeleteFile(const char* path);
bool PosixForEachTempFile(const char* dir, void (*fn)(void* ctx, const char* name), void* ctx);

uint32_t PosixPageSize();
bool PosixGetPlatformFamily(bool* win9x);
uint32_t PosixCurrentUser();

}  // namespace tavo::platform
