// The frame every method of the interface runs in: the lock with its
// time-out, the refusal of detaching calls from a running method's own
// receiver, the fault guard around what touches the view, and the last
// error of a failure. The lock goes back when the frame ends.
#pragma once

#include "platform/fault_guard.h"
#include "tavo/core/fail.h"
#include "tavo/core/host_calls.h"
#include "tavo/core/trace.h"

namespace tavo {

struct MethodRules {
  const char* op;        // the last error's verb: "save", "read a record of"
  uint32_t timeoutMs;    // kLongLockMs or kRecordLockMs
  const char* refuseAs;  // calls that detach: the refusal's name ("Load"), else null
};

// Answers, not failures: they leave the last error as it is.
inline bool IsFailure(tERROR e) { return e < 0 && e != errNOT_FOUND && e != errNOTHING_FOUND; }

class [[nodiscard]] MethodFrame {
 public:
  // 'what' names the database in the last error; null: DatabaseName(obj).
  MethodFrame(hOBJECT obj, const MethodRules& rules, const char* what = nullptr)
      : obj_(Fresh(obj)), rules_(rules), what_(what), lock_(obj, rules.timeoutMs) {
    refused_ = lock_.held() && rules.refuseAs && RefuseWhileBusy(obj, rules.refuseAs);
  }
  MethodFrame(const MethodFrame&) = delete;
  MethodFrame& operator=(const MethodFrame&) = delete;

  // The body may run: the lock is held and the call was not refused.
  bool entered() const { return lock_.held() && !refused_; }
  // What a frame that was not entered returns (through Finish).
  tERROR refusal() const { return refused_ ? errFAILURE : lock_.result(); }
  // The lock's success value, the method's result unless it says otherwise.
  tERROR lockResult() const { return lock_.result(); }

  // f() -> tERROR under the fault guard. A caught fault is traced with
  // 'exception' (the fault code its one argument) and gives errFAILURE.
  // f keeps no object with a destructor alive (a fault jumps over it).
  template <class F>
  tERROR Guarded(const char* exception, F&& f) {
    tERROR result = errFAILURE;
    F* body = &f;
    tERROR* out = &result;
    if (uint32_t fault = platform::Guarded([body, out] { *out = (*body)(); })) {
      Trace(obj_, kTraceError, exception, fault);
      NoteFailure(obj_, kViewLost);
      result = errFAILURE;
    }
    return result;
  }

  // The method's return: a failure becomes the object's last error first.
  tERROR Finish(tERROR result) {
    if (IsFailure(result)) Fail(obj_, result, rules_.op, what_ ? what_ : DatabaseName(obj_));
    return result;
  }

 private:
  // A method starts with no note: a reason an earlier call noted and got
  // past must not explain this one's failure. Before the lock is taken, so
  // a lock that cannot be had names its own reason.
  static hOBJECT Fresh(hOBJECT obj) {
    ClearFailure(obj);
    return obj;
  }

  hOBJECT obj_;
  const MethodRules rules_;
  const char* what_;
  ScopedLock lock_;
  bool refused_ = false;
};

}  // namespace tavo
