// The frame every method of the interface runs in: its lock (the region's,
// or the attach lock for calls that detach) with its time-out, the refusal of detaching calls from a running method's own
// receiver, the fault guard around what touches the view, and the last
// error of a failure. The lock goes back when the frame ends.
#pragma once

#include "platform/fault_guard.h"
#include "tavo/core/fail.h"
#include "tavo/core/host_calls.h"
#include "tavo/core/trace.h"

namespace tavo {

// Calls that detach (refuseAs set: InitNew, Load) hold the attach lock,
// every other method the whole region of its object (docs/ARCHITECTURE.md).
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
      : obj_(Fresh(obj)),
        rules_(rules),
        what_(what),
        region_(!rules.refuseAs),
        attach_(obj, rules.timeoutMs,
                rules.refuseAs ? ScopedLock::Failure::kTraced : ScopedLock::Failure::kSkip) {
    refused_ = attach_.held() && RefuseWhileBusy(obj, rules.refuseAs);
  }
  MethodFrame(const MethodFrame&) = delete;
  MethodFrame& operator=(const MethodFrame&) = delete;
  ~MethodFrame() {
    // Only a fault's jump leaves the region held: given back under a guard.
    if (held_) ReleaseRegionGuarded(obj_, words_, gen_);
  }

  // The body may run: the attach lock is held and the call was not
  // refused. A frame of the region takes its lock in Guarded.
  bool entered() const { return region_ || (attach_.held() && !refused_); }
  // What a frame that was not entered returns (through Finish).
  tERROR refusal() const { return refused_ ? errFAILURE : lockResult(); }
  // The lock's success value, the method's result unless it says otherwise:
  // the region lock's where the frame takes it (valid inside Guarded).
  tERROR lockResult() const { return region_ ? regionResult_ : attach_.result(); }

  // A method of the region that must send the cluster-full message takes
  // the attach lock before it takes the region again in its next Guarded
  // (docs/ARCHITECTURE.md). Negative, traced, when it is not obtained.
  tERROR TakeAttachLockFirst() { return attach_.Take(rules_.timeoutMs); }

  // f() -> tERROR under the fault guard. A caught fault is traced with
  // 'exception' (the fault code its one argument) and gives errFAILURE.
  // f keeps no object with a destructor alive (a fault jumps over it).
  // A frame of the region holds its lock around f, taken and given back
  // inside the guard: a region cut short faults on its words too. When
  // the lock is not obtained, f does not run and its failure is returned.
  template <class F>
  tERROR Guarded(const char* exception, F&& f) {
    tERROR result = errFAILURE;
    F* body = &f;
    tERROR* out = &result;
    MethodFrame* self = this;
    if (uint32_t fault = platform::Guarded([self, body, out] {
          if (self->region_ && !self->TakeRegion()) {
            *out = self->regionResult_;
            return;
          }
          *out = (*body)();
          self->GiveRegion();
        })) {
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

  // Inside the guard: the region lock, traced when not obtained.
  bool TakeRegion() {
    regionResult_ = LockRegion(obj_, rules_.timeoutMs, &words_, &gen_);
    if (regionResult_ < 0) [[unlikely]] {
      LockFailed(obj_, regionResult_);
      return false;
    }
    held_ = true;
    return true;
  }
  void GiveRegion() {
    if (!held_) return;
    held_ = false;
    ReleaseRegion(obj_, words_, gen_);
  }

  hOBJECT obj_;
  const MethodRules rules_;
  const char* what_;
  const bool region_;  // the frame takes the region lock (else the attach lock)
  bool held_ = false;  // the region lock, between TakeRegion and GiveRegion
  bool refused_ = false;
  tERROR regionResult_ = 0;
  DvSyncWords* words_ = nullptr;
  uint32_t gen_ = 0;
  // Taken before the region, given back after it (members go in reverse).
  ScopedLock attach_;
};

}  // namespace tavo
