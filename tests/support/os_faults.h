// Making single platform calls fail through the service table, for tests of
// error paths: the call reports the chosen errno, with its own name as the
// failing operation, and leaves its outputs untouched.
#pragma once

#include <cstdint>

namespace testsupport {

enum class OsCall {
  kCreateRegion,
  kOpenRegion,
  kCreateRegionOfFile,
  kMapView,
  kUnmapView,
  kCommitView,
  kFlushView,
  kLiveHolders,
  kMapControl,
  kOpenFile,
  kReadFile,   // a short read: half the bytes arrive, then the error
  kWriteFile,  // a short write: half the bytes are written, then the error
  kSyncFile,
  kCreateReplacement,
  kCommitReplacement,  // fails as a real one does before its rename: new file removed, closed
  kTempDirectory,
  kCreateUniqueTempFile,
  kRemoveFile,
  kForEachLeftover,
  kGetFamily,
  kBuildRegion,
  kPublishRegion,
  kReadFileAt,   // a short read, as kReadFile
  kWriteFileAt,  // a short write, as kWriteFile
  kLockSaves,
  kReleasePages,
};

// While alive, calls skip+1 .. skip+times of 'call' (counted from the
// construction) fail with 'err'; times = -1 fails every call after the
// skipped ones. The table entry is restored on destruction. One fault per
// entry at a time.
class ScopedOsFault {
 public:
  ScopedOsFault(OsCall call, uint32_t err, int skip = 0, int times = 1);
  ~ScopedOsFault();
  ScopedOsFault(const ScopedOsFault&) = delete;
  ScopedOsFault& operator=(const ScopedOsFault&) = delete;

  // Calls that failed so far.
  int hits() const;

 private:
  OsCall call_;
};

}  // namespace testsupport
