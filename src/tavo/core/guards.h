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

}  // namespace tavo
