// Cluster-full announcements within one outermost UpdateRecord: a receiver
// that stores again into a cluster already announced gets no second
// message for it, so nested updates end instead of recursing.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

// Bracket an UpdateRecord, outside its fault guard: the outermost one on
// the thread starts and ends the set of announced clusters.
void EnterUpdate();
void LeaveUpdate();

// True when the cluster-full message for this cluster of the object's
// region may be sent now, which also marks it announced. False when it was
// announced already in this outermost update (or the set is full), after a
// level-400 trace. Only the lock's holder announces, so every nested
// update of one database runs on this thread.
bool ClaimAnnouncement(hOBJECT obj, uint32_t index);

}  // namespace tavo
