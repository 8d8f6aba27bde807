// Small helpers shared by the platform tests: region names unique to the
// test process, the path a named region lives at, and a pipe that counts
// how many children reached a point.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/named_objects.h"
#include "support/test_support.h"

namespace platformtest {

// Pointer-shaped wrappers over the table for tests: each keeps its call's
// result in Last() and gives null (or false, or 0) on failure.
inline tavo::platform::OsResult& Last() {
  static thread_local tavo::platform::OsResult r;
  return r;
}
inline bool Ok(tavo::platform::OsResult r) {
  Last() = r;
  return r.ok();
}
inline tavo::platform::Region* Create(const char* name, uint32_t capacity, bool* existed) {
  tavo::platform::Region* r = nullptr;
  return Ok(tavo::platform::os().CreateRegion(name, capacity, nullptr, &r, existed)) ? r : nullptr;
}
inline tavo::platform::Region* Open(const char* name) {
  tavo::platform::Region* r = nullptr;
  return Ok(tavo::platform::os().OpenRegion(name, &r)) ? r : nullptr;
}
inline void* Map(tavo::platform::Region* r, uint32_t size) {
  void* v = nullptr;
  return Ok(tavo::platform::os().MapView(r, size, &v)) ? v : nullptr;
}
inline uint32_t Holders(tavo::platform::Region* r) {
  uint32_t n = 0;
  return Ok(tavo::platform::os().LiveHolders(r, &n)) ? n : 0;
}
inline tavo::platform::File* OpenF(const char* path, tavo::platform::OpenMode mode,
                                   bool privateOnly) {
  tavo::platform::File* f = nullptr;
  return Ok(tavo::platform::os().OpenFile(path, mode, privateOnly, &f)) ? f : nullptr;
}

// A region name no other test process uses.
inline std::string UniqueName(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string("TEST") + tag + std::to_string(getpid()) + "x" +
         std::to_string(counter.fetch_add(1));
}

// Where the platform keeps the named region 'name' of the calling user.
inline std::string ShmPath(const std::string& name) {
  std::string path;
  if (!tavo::platform::NamedObjectPath(tavo::platform::kRegionKind, name, &path).ok()) return {};
  return path;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Children each Arrive() once; the parent waits until n have.
class Arrivals {
 public:
  Arrivals() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Arrivals() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;
  void Arrive() {
    char c = 1;
    (void)!write(fds_[1], &c, 1);
  }
  // False when they have not within the time-out (a child failed early).
  bool WaitFor(int n, int timeoutMs = 30000) {
    for (int got = 0; got < n;) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, timeoutMs) != 1) return false;
      char buf[64];
      ssize_t r =
          read(fds_[0], buf, sizeof buf < static_cast<size_t>(n - got) ? sizeof buf : n - got);
      if (r <= 0) return false;
      got += static_cast<int>(r);
    }
    return true;
  }

 private:
  int fds_[2];
};

// SIGKILL, so the child leaves without closing anything; returns what
// testsupport::Wait reports.
inline int KillAndReap(int pid) {
  kill(pid, SIGKILL);
  return testsupport::Wait(pid);
}

}  // namespace platformtest
