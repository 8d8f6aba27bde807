// What the threads of this process wait for, told to the program on request
// (dv_sync_longest_wait) and ended on request (dv_sync_cancel_waits): a
// program that blocks in a call can say whose lock it waits for, and let
// its user stop the wait.
//
// A waiter notes the words it waits on only once it has spun and is about
// to sleep, so the uncontended paths never touch any of this.
#pragma once

#include <cstdint>

#include "dovral/sync_lock.h"

namespace dovral {

// The count of dv_sync_cancel_waits calls so far. A wait ends with a
// time-out as soon as it sees the count move past the value it began with.
uint32_t CancelCount();

// The note of one wait on 'words' of block 'block'; inactive until Begin,
// withdrawn when the scope ends. One thread, one scope at a time.
class WaitScope {
 public:
  WaitScope() = default;
  ~WaitScope() { End(); }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  // Notes the wait (once; later calls do nothing). 'startNs' is when the
  // wait began, CLOCK_MONOTONIC.
  void Begin(LockBlock* block, DvSyncWords* words, int64_t startNs);
  void End();

 private:
  int note_ = -1;  // index of the note taken, -1 when none
};

}  // namespace dovral
