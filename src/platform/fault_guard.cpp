// The SIGSEGV/SIGBUS handler behind the fault guards and the per-thread
// guard stack it unwinds to.
#include "platform/fault_guard.h"

#include <signal.h>

#include <atomic>
#include <mutex>

#include "platform/platform.h"

namespace tavo::platform {

constinit thread_local FaultGuard* t_guard __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

struct sigaction g_prevSegv;
struct sigaction g_prevBus;
std::once_flag g_installed;

inline void Fence() { GuardFence(); }

// Hands a fault outside any guard to whoever handled it before us. For the
// default action the default is put back and the handler returns: the
// faulting instruction runs again and the process ends as it would have
// without us. A signal sent rather than raised by a fault does not repeat,
// so it is raised again.
void PassOn(int sig, siginfo_t* info, void* uc) {
  const struct sigaction& prev = sig == SIGBUS ? g_prevBus : g_prevSegv;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, uc);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (info->si_code <= 0) raise(sig);
}

void OnFault(int sig, siginfo_t* info, void* uc) {
  FaultGuard* g = t_guard;
  if (!g) {
    PassOn(sig, info, uc);
    return;
  }
  t_guard = g->prev;
  Fence();
  g->code = sig == SIGBUS ? kFaultLostBacking : kFaultBadAccess;
  siglongjmp(g->env, 1);
}

std::atomic<bool> g_active{false};

void Install() {
  struct sigaction sa {};
  sa.sa_sigaction = OnFault;
  // SA_NODEFER: the jump leaves the handler without restoring a mask, so
  // none may have been added on entry.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &g_prevSegv);
  sigaction(SIGBUS, &sa, &g_prevBus);
  g_active = true;
}

// Puts the previous handler back where ours is still the one in force.
// Where someone installed a handler over ours, it stays: removing ours
// from under it is not ours to do.
void Restore(int sig, const struct sigaction& prev) {
  struct sigaction cur {};
  if (sigaction(sig, nullptr, &cur) == 0 && (cur.sa_flags & SA_SIGINFO) &&
      cur.sa_sigaction == OnFault)
    sigaction(sig, &prev, nullptr);
}

// The module is a shared object the host may unload: the handler must not
// outlive the code it points to, or the next fault in the host jumps into
// unmapped memory instead of reaching the host's own handler.
struct UninstallAtUnload {
  ~UninstallAtUnload() {
    if (!g_active) return;
    Restore(SIGSEGV, g_prevSegv);
    Restore(SIGBUS, g_prevBus);
  }
} g_uninstallAtUnload;

}  // namespace

void InstallFaultHandler() { std::call_once(g_installed, Install); }

GuardSuspendState SuspendGuards() {
  GuardSuspendState s{t_guard};
  Fence();
  t_guard = nullptr;
  Fence();
  return s;
}

void ResumeGuards(GuardSuspendState s) {
  Fence();
  t_guard = s.saved;
  Fence();
}

}  // namespace tavo::platform
