// Test helpers: scratch directories, real child processes, trace capture
// and a host with the module loaded.
#pragma once

#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <dovral/dovral.h>
#include <tavo/tavo.h>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Forks; the child runs fn and exits with its return value (or 99 on an
// exception). Returns the child's pid.
int Spawn(const std::function<int()>& fn);
// Waits for a child; returns its exit code, or 128 + signal.
int Wait(int pid);
// Spawn + Wait.
int RunChild(const std::function<int()>& fn);
// Kills and reaps pid only while it is still a child of ours not yet
// reaped: a pid already waited for may belong to anyone by now (the suite
// starts thousands of processes a second against a small pid space), and a
// clean-up that signals it kills another test's process. Returns the
// child's code as Wait does, or -1 when pid was no longer ours.
int KillChild(int pid, int sig = SIGKILL);

// A small pipe to make processes wait for each other.
class Gate {
 public:
  Gate();
  ~Gate();
  void Open();  // may be called once; wakes Wait()
  bool WaitOpen(int timeoutMs = 30000);

 private:
  int fds_[2];
};

// Collects the trace lines a host emits.
struct TraceLog {
  std::mutex mu;
  std::vector<std::pair<uint32_t, std::string>> lines;
  static void Sink(void* ctx, hOBJECT obj, uint32_t level, const char* line);
  bool Contains(const std::string& text) const;
  bool ContainsAt(uint32_t level, const std::string& text) const;
  void Clear();
  std::string Dump() const;
};

// Sets an environment variable for a scope; the old value (or its absence)
// comes back at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_;
};

// Marks a lock scope this test process (or a child of it) uses besides its
// own: the scope's lock objects and regions are removed from the user's
// directory when the process ends, as those of its own scope are. Returns
// the scope.
const std::string& OwnScope(const std::string& scope);

// Reads a whole file; empty when absent.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace testsupport
