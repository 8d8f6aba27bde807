// The region checker: proves every invariant of the layout on a live
// region, and repairs by dropping what breaks one. Shared by the recovery
// after a dead lock holder, the region-check property and the tests.
#pragma once

#include <cstdint>

#include "tavo/core/object.h"

namespace tavo {

struct CheckReport {
  uint32_t faults = 0;
  char first[256] = {};  // the first fault, in words; empty when sound
};

// The header against the region's creation shape and the object's
// attach-time shape, its own invariants and the region's capacity; the
// header area behind the 80-byte header zero. False when the clusters
// cannot be walked safely.
bool CheckRegionHeader(hOBJECT obj, CheckReport* r);

// Clusters [first, end): each count within RecordsPerCluster, each record
// in the cluster its ID selects, the IDs strictly ascending (which with the
// placement makes every ID unique in the region). With 'repair', a record
// that breaks an invariant is dropped, traced at level 300, the cluster's
// change journaled like any other. The caller holds the lock, the view
// covers the clusters and the header passed CheckRegionHeader.
void CheckClusters(hOBJECT obj, uint32_t first, uint32_t end, bool repair, CheckReport* r);

// Header and every cluster; the number of faults.
uint32_t CheckRegion(hOBJECT obj, bool repair, CheckReport* r);

// The on-demand check of an attached object's live region, in one lock
// hold after any pending recovery: the number of faults in *faults, the
// first one's text in the object's szCheckFault.
tERROR RegionCheck(hOBJECT obj, bool repair, uint32_t* faults);

}  // namespace tavo
