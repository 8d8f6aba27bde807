// Cluster-full announcements within one outermost UpdateRecord: a receiver
// that stores again into a cluster already announced gets no second
// message for it, so nested updates end instead of recursing.
#pragma once

#include <cstdint>

#include "tavo/core/object.h"

namespace tavo {

// This thread's UpdateRecord nesting and how many clusters its outermost
// call announced so far. Apart from the list of them, as every update
// passes here: initial-exec and constinit make it a plain
// thread-pointer-relative access, also in the module loaded with dlopen
// (where the default model calls __tls_get_addr), and small enough for
// the static TLS such a module may take.
struct UpdateNesting {
  uint32_t depth;
  uint32_t count;
};
extern constinit thread_local UpdateNesting t_updateNesting
    __attribute__((tls_model("initial-exec")));

// Bracket an UpdateRecord, outside its fault guard: the outermost one on
// the thread starts and ends the set of announced clusters.
inline void EnterUpdate() {
  if (t_updateNesting.depth++ == 0) t_updateNesting.count = 0;
}
inline void LeaveUpdate() { --t_updateNesting.depth; }

// True when the cluster-full message for this cluster of the object's
// region may be sent now, which also marks it announced. False when it was
// announced already in this outermost update (or the set is full), after a
// level-400 trace. Only the lock's holder announces, so every nested
// update of one database runs on this thread.
bool ClaimAnnouncement(hOBJECT obj, uint32_t index);

}  // namespace tavo
