// Failing every system call of an operation in turn: the fixture that keeps
// the user's objects in a directory of the test's own, the loop, and what
// the checks compare (the user's objects, a database's records).
#pragma once

#include <dirent.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/fixture.h"
#include "support/syscall_faults.h"

namespace failtest {

// The entries of a directory, '.' and '..' aside.
inline std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

inline std::string UserDir() {
  std::string dir;
  (void)tavo::platform::UserObjectDirectory(&dir);
  return dir;
}

// What 'now' holds that 'before' does not, and what it lost, as text.
inline std::string Changed(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::string out;
  for (const std::string& n : now)
    if (!before.count(n)) out += " +" + n;
  for (const std::string& n : before)
    if (!now.count(n)) out += " -" + n;
  return out;
}

// The user's objects in a directory of this test's own, so what other
// processes of the user make and remove meanwhile does not count.
class EveryCallFails : public ::testing::Test {
 protected:
  // What the last round added to the user's objects that lives on: nothing,
  // unless the failing call was the removal itself (an unlink that fails
  // leaves its name; nothing else can take it away), then that is taken
  // away here. A region nobody holds is dead and goes at the next sweep.
  std::string Added(const std::set<std::string>& before, const char* call) {
    tavo::platform::os().ReclaimDeadRegions();
    const std::set<std::string> now = Entries(UserDir());
    if (std::string_view(call).starts_with("unlink")) {
      for (const std::string& n : now)
        if (!before.count(n)) std::remove((UserDir() + "/" + n).c_str());
      return "";
    }
    return Changed(before, now);
  }

  testsupport::ScratchDir objects;
  testsupport::ScopedEnv privateObjects{"XDG_RUNTIME_DIR", objects.path().c_str()};
};

// Every record of 'db' with its payload, as (id, payload) pairs.
using Records = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;
inline Records All(modtest::Db& db) {
  Records out;
  uint64_t id = 0;
  std::vector<uint8_t> data(db.DataSize());
  for (uint32_t i = 0; db.Enum(i, &id, data.data()) >= 0; ++i) out.emplace_back(id, data);
  return out;
}

// Runs 'op' with its Nth system call failing (with 'err'), for N = 1, 2,
// ... until an op makes fewer than N calls; 'check' judges each outcome.
// Returns the number of calls of the op without a fault.
inline int FailEachCallInTurn(const std::function<tERROR()>& op,
                              const std::function<void(int n, const char* call, tERROR result)>& check,
                              int err = 5 /* EIO */) {
  for (int n = 1;; ++n) {
    tERROR result;
    const char* failed;
    {
      testsupport::NthSyscallFails fault(n, err);
      result = op();
      failed = fault.failed();
    }
    if (!failed) return n - 1;
    SCOPED_TRACE("system call " + std::to_string(n) + " (" + failed + ") failed");
    check(n, failed, result);
    if (::testing::Test::HasFatalFailure()) return n;
  }
}

}  // namespace failtest
