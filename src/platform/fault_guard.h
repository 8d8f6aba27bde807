// Turning processor faults inside a guarded scope into a result. Entering a
// guard costs no system call: the signal mask is not saved.
//
// Two ways to leave the scope at a fault, chosen at build time:
// - The context guard (x86-64 release builds): entering stores the stack
//   pointer at the scope's entry and the callee-saved registers into the
//   guard, a few stores; at a fault the handler rewrites the interrupted
//   context so that the return from the handler returns from the scope,
//   with those registers and the fault code, as if the scope had returned.
//   The kernel restores the signal mask of the interrupted code on the way.
// - sigsetjmp/siglongjmp elsewhere, and in sanitizer builds, whose runtimes
//   track the stack and must see the jump (and without a shadow-stack-aware
//   rewrite, under a hardware shadow stack).
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <type_traits>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TAVO_GUARD_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVO_GUARD_SANITIZED 1
#endif

#if defined(__x86_64__) && defined(__linux__) && !defined(TAVO_GUARD_SANITIZED) && \
    !(defined(__CET__) && (__CET__ & 2))
#define TAVO_GUARD_CONTEXT 1
#else
#define TAVO_GUARD_CONTEXT 0
#endif

namespace tavo::platform {

struct FaultGuard {
#if TAVO_GUARD_CONTEXT
  // Set by GuardRun on entry, in this order (its assembly knows the
  // offsets): the stack pointer at entry (pointing at the return address)
  // and rbx, rbp, r12, r13, r14, r15.
  uint64_t regs[7];
#else
  sigjmp_buf env;
#endif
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

#if TAVO_GUARD_CONTEXT
// Stores the entry stack pointer and the callee-saved registers into g,
// then tail-calls fn(ctx): what fn returns (0) is what GuardRun returns.
// At a fault under g the handler makes GuardRun return the fault code.
extern "C" __attribute__((visibility("hidden"))) uint32_t tavo_platform_guard_run(
    FaultGuard* g, uint32_t (*fn)(void*), void* ctx);

// Runs f() under a guard. Returns 0 when f completed, else the fault code.
// f must keep no object with a destructor alive at a fault: its frames are
// left as they are.
template <class F>
inline uint32_t Guarded(F&& f) {
  using Body = std::remove_reference_t<F>;
  FaultGuard g;
  PushGuard(&g);
  const uint32_t code = tavo_platform_guard_run(
      &g,
      [](void* body) -> uint32_t {
        (*static_cast<Body*>(body))();
        return 0;
      },
      const_cast<void*>(static_cast<const volatile void*>(&f)));
  // At a fault the handler popped the guard before it returned here.
  if (code == 0) PopGuard(&g);
  return code;
}
#else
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
#endif

}  // namespace tavo::platform
