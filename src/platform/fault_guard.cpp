// The SIGSEGV/SIGBUS handler behind the fault guards and the per-thread
// guard stack it unwinds to.
#include "platform/fault_guard.h"

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <mutex>

#include "platform/platform.h"

#if TAVO_GUARD_CONTEXT
// rdi = the guard, rsi = fn, rdx = ctx. Nothing is pushed, so the frame
// description of an ordinary function entry holds throughout, and fn runs
// with exactly the stack a direct call would have given it.
asm(R"(
  .pushsection .text
  .p2align 4
  .globl tavo_platform_guard_run
  .hidden tavo_platform_guard_run
  .type tavo_platform_guard_run, @function
tavo_platform_guard_run:
  .cfi_startproc
  movq %rsp, 0(%rdi)
  movq %rbx, 8(%rdi)
  movq %rbp, 16(%rdi)
  movq %r12, 24(%rdi)
  movq %r13, 32(%rdi)
  movq %r14, 40(%rdi)
  movq %r15, 48(%rdi)
  movq %rdx, %rdi
  jmp *%rsi
  .cfi_endproc
  .size tavo_platform_guard_run, .-tavo_platform_guard_run
  .popsection
)");
#endif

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
#if TAVO_GUARD_CONTEXT
  // Return from GuardRun as its own tail call would have: to the address on
  // top of its entry stack, with the caller's callee-saved registers, the
  // code in eax and the direction flag clear, as the ABI has it at a
  // return. The kernel puts back the rest, the signal mask included, when
  // the handler returns.
  greg_t* r = static_cast<ucontext_t*>(uc)->uc_mcontext.gregs;
  const uint64_t* entry = reinterpret_cast<const uint64_t*>(g->regs[0]);
  r[REG_RIP] = static_cast<greg_t>(entry[0]);
  r[REG_RSP] = static_cast<greg_t>(g->regs[0] + 8);
  r[REG_RBX] = static_cast<greg_t>(g->regs[1]);
  r[REG_RBP] = static_cast<greg_t>(g->regs[2]);
  r[REG_R12] = static_cast<greg_t>(g->regs[3]);
  r[REG_R13] = static_cast<greg_t>(g->regs[4]);
  r[REG_R14] = static_cast<greg_t>(g->regs[5]);
  r[REG_R15] = static_cast<greg_t>(g->regs[6]);
  r[REG_RAX] = static_cast<greg_t>(g->code);
  r[REG_EFL] &= ~greg_t{0x400};
#else
  siglongjmp(g->env, 1);
#endif
}

std::atomic<bool> g_active{false};

void Install() {
  struct sigaction sa {};
  sa.sa_sigaction = OnFault;
  // SA_NODEFER: siglongjmp leaves the handler without restoring a mask, so
  // none may have been added on entry (the context guard returns through
  // the kernel, which would restore it; one rule for both keeps a fault in
  // a handler we pass on to catchable alike).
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
