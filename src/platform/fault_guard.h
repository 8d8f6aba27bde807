// Turning processor faults inside a guarded scope into a result. Entering a
// guard costs no system call: the signal mask is not saved (the handler
// runs with SA_NODEFER so none needs restoring).
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdint>

namespace tavo::platform {

struct FaultGuard {
  sigjmp_buf env;
  FaultGuard* prev;
  uint32_t code;
};

// Installs the SIGSEGV/SIGBUS handlers once per process (idempotent).
void InstallFaultHandler();
// Guard stack of the calling thread, its top. Initial-exec: reading it in
// the signal handler is a plain fs-relative load, also when the module was
// loaded with dlopen (no lazy TLS allocation inside a handler); constinit:
// no TLS wrapper call where it is used inline.
extern constinit thread_local FaultGuard* t_guard __attribute__((tls_model("initial-exec")));

// Nobody reads t_guard but the handler, so without the fences an optimiser
// may sink or drop the stores around the guarded code.
inline void GuardFence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// Inline: they run on every guarded call, two stores each.
inline void PushGuard(FaultGuard* g) {
  g->prev = t_guard;
  g->code = 0;
  GuardFence();
  t_guard = g;
  GuardFence();
}

inline void PopGuard(FaultGuard* g) {
  GuardFence();
  t_guard = g->prev;
  GuardFence();
}

// Host call-outs suspend the thread's guards, so a fault in foreign code is
// not taken for one of ours.
struct GuardSuspendState {
  FaultGuard* saved;
};
GuardSuspendState SuspendGuards();
void ResumeGuards(GuardSuspendState s);

// Runs f() under a guard. Returns 0 when f completed, else the fault code.
// f must keep no object with a destructor alive at a fault.
template <class F>
__attribute__((noinline)) uint32_t Guarded(F&& f) {
  FaultGuard g;
  if (sigsetjmp(g.env, 0) == 0) {
    PushGuard(&g);
    f();
    PopGuard(&g);
    return 0;
  }
  // The handler popped the guard before it jumped here.
  return g.code;
}

}  // namespace tavo::platform
