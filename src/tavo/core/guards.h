// The fault guard as the module's own code meets it: suspended for a scope
// around calls into the host, so a fault in foreign code is never taken
// for one of the module's.
#pragma once

#include "platform/fault_guard.h"

namespace tavo {

class [[nodiscard]] GuardsSuspended {
 public:
  GuardsSuspended() : saved_(platform::SuspendGuards()) {}
  ~GuardsSuspended() { platform::ResumeGuards(saved_); }
  GuardsSuspended(const GuardsSuspended&) = delete;
  GuardsSuspended& operator=(const GuardsSuspended&) = delete;

 private:
  platform::GuardSuspendState saved_;
};

// A platform call made from inside a guarded region but outside its guard:
// it touches no view, and the strings and handles it builds must never be
// jumped over by a fault's unwinding. Returns what the call returns.
template <class F>
auto Unguarded(F&& f) {
  GuardsSuspended suspended;
  return f();
}

}  // namespace tavo
