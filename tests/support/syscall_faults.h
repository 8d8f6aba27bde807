// The platform's single system calls (platform/syscalls.h) watched and made
// to fail, and a model of what a power cut leaves of a directory: for the
// tests that fail every call of an operation in turn, and the durability
// tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// While alive, every system call of the platform first reaches Before(),
// counted from the construction; when Before() says so, the call fails
// with 'err' and does nothing (a close still closes: the descriptor is gone
// either way on Linux). One at a time.
class SyscallWatch {
 public:
  explicit SyscallWatch(int err = 5 /* EIO */);
  virtual ~SyscallWatch();
  SyscallWatch(const SyscallWatch&) = delete;
  SyscallWatch& operator=(const SyscallWatch&) = delete;

  // Calls so far, and the names of them in order.
  int calls() const { return static_cast<int>(names_.size()); }
  const std::vector<const char*>& names() const { return names_; }

 protected:
  // 'n' counts from 1; true fails this call.
  virtual bool Before(int n, const char* call) = 0;

 private:
  friend struct SyscallWatchAccess;
  std::vector<const char*> names_;
  int err_;
};

// Fails the Nth system call (from 1; 0 fails none, which counts them).
class NthSyscallFails : public SyscallWatch {
 public:
  explicit NthSyscallFails(int nth, int err = 5) : SyscallWatch(err), nth_(nth) {}
  ~NthSyscallFails() override;
  // The call that failed, or null when the Nth never came.
  const char* failed() const { return failed_; }

 protected:
  bool Before(int n, const char* call) override;

  int nth_;
  const char* failed_ = nullptr;
};

// Fails the Nth system call and every later one of the same name, as a
// system that has begun to refuse a kind of call (no more mappings, no more
// pages) keeps refusing it: an operation that tries again another way
// meets the same refusal there. failed(): the first call that failed.
class NthSyscallKeepsFailing : public NthSyscallFails {
 public:
  using NthSyscallFails::NthSyscallFails;

 protected:
  bool Before(int n, const char* call) override;
};

// What a power cut leaves of the directory 'dir': a name lasts only once
// an fsync of the directory has seen it, and a file holds only the bytes
// it had at its last fsync (none for a file never synced). What the
// directory holds at the construction counts as synced. Watches fsync
// while alive; one at a time.
class PowerCutModel {
 public:
  explicit PowerCutModel(std::string dir);
  ~PowerCutModel();
  PowerCutModel(const PowerCutModel&) = delete;
  PowerCutModel& operator=(const PowerCutModel&) = delete;

  // Writes into the (existing, empty) directory 'into' what 'dir' would
  // hold after a power cut now.
  void CutPower(const std::string& into) const;

  // For the model's fsync hook.
  void Synced(int fd);

 private:
  using Inode = std::pair<dev_t, ino_t>;
  std::string dir_;
  std::map<std::string, Inode> names_;      // entries as last synced
  std::map<Inode, std::string> contents_;   // bytes as last synced
};

}  // namespace testsupport
