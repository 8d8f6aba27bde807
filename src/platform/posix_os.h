// Private to the platform library: the POSIX entries behind the service
// table and the handle structures they share.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace tavo::platform {

// A shared memory object this process holds. Every Region owns its own
// open file description, so the holder lock it carries is its own.
struct Region {
  int fd = -1;
  int64_t slot = -1;      // holder slot locked on fd; -1 when not named
  uint32_t capacity = 0;  // bytes a view may cover
  std::string path;       // the name's path; empty when not named
  void* tail = nullptr;   // MapControl's mapping, page-aligned; unmapped at close
  size_t tailLen = 0;
  uint32_t tailSize = 0;    // bytes asked for by MapControl
  void* control = nullptr;  // their address within the tail mapping
  // A built region not yet published: the live path it will take and the
  // building path it has meanwhile.
  std::string pending;
  std::string building;
};

struct File {
  int fd = -1;
  bool privateOnly = false;  // opened as a regular owner-only file, no link
  // A replacement: the file it will replace (links resolved) and its own
  // name beside it, empty while it is unnamed.
  std::string target;
  std::string temp;
};

// The failure of the call just made, with its errno.
inline OsResult FailedErrno(const char* op) { return Failed(errno, op); }

// A new name for a replacement of 'target' (links resolved), beside it.
std::string FreshReplacementName(const std::string& target);

// True when the descriptor names a regular file of the calling user with
// exactly mode 0600.
bool IsPrivateRegular(int fd);

OsResult PosixCreateRegion(const char* name, uint32_t capacity, const RegionAccess* access,
                           Region** out, bool* existed);
OsResult PosixOpenRegion(const char* name, Region** out);
OsResult PosixCreateRegionOfFile(File* file, const char* name, uint32_t size,
                                 const RegionAccess* access, Region** out, bool* existed);
OsResult PosixMapView(Region* r, uint32_t size, void** out);
OsResult PosixUnmapView(void* view, uint32_t size);
OsResult PosixCommitView(Region* r, void* view, uint32_t size);
OsResult PosixFlushView(void* view, uint32_t size);
OsResult PosixReleasePages(Region* r, uint32_t offset, uint32_t len);
OsResult PosixLiveHolders(Region* r, uint32_t* out);
OsResult PosixMapControl(Region* r, uint32_t size, void** out);
void PosixCloseRegion(Region* r);
OsResult PosixBuildRegion(const char* name, uint32_t capacity, Region** out);
OsResult PosixPublishRegion(Region* r);
OsResult PosixLockSaves(Region* r, uint32_t timeoutMs);
void PosixUnlockSaves(Region* r);
void PosixReclaimDeadRegions();

OsResult PosixOpenFile(const char* path, OpenMode mode, bool privateOnly, File** out);
OsResult PosixReadFile(File* f, void* buf, uint32_t len, uint32_t* count);
OsResult PosixWriteFile(File* f, const void* buf, uint32_t len, uint32_t* count);
OsResult PosixSyncFile(File* f);
OsResult PosixReadFileAt(File* f, uint64_t offset, void* buf, uint32_t len, uint32_t* count);
OsResult PosixWriteFileAt(File* f, uint64_t offset, const void* buf, uint32_t len,
                          uint32_t* count);
void PosixCloseFile(File* f);
OsResult PosixCreateReplacement(const char* path, File** out);
OsResult PosixCommitReplacement(File* f);
void PosixDiscardReplacement(File* f);

OsResult PosixTempDirectory(char* buf, uint32_t cap, uint32_t* len);
OsResult PosixCreateUniqueTempFile(const char* dir, const char* prefix, char* out, uint32_t cap);
OsResult PosixRemoveFile(const char* path);
OsResult PosixForEachLeftover(const char* dir, const char* prefix,
                              void (*fn)(void* ctx, const char* name), void* ctx);

uint32_t PosixPageSize();
OsResult PosixGetFamily(Family* out);
uint32_t PosixCurrentUser();

}  // namespace tavo::platform
