// The region checker: proves every invariant of the layout on a live
// region, and repairs by dropping what breaks one. Shared by the recovery
// after a dead lock holder, the region-check property and the tests.
#pragma once

#include <cstdint>

#include "tavo/core/object.h"
#include "tavo/storage/control.h"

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

// Header and every cluster; the number of faults. With 'repair', the
// header and the control block are restored first (RestoreRegion).
uint32_t CheckRegion(hOBJECT obj, bool repair, CheckReport* r);

// Puts back what single stray stores into the header or the control block
// broke, from what the region keeps twice: each shape field by the
// majority of the header, the control block and the object's attach shape
// (the database id's third voice is the journal's last header copy), the
// cluster count by the majority of dwIndexBits, dwClusters and dwIndexMask,
// the database size from the view, the derived and constant fields from
// their rules, the control block's constants, state and file-name digest
// from what this attached object knows, its capacity from the mapping.
// Each restored field is traced at level 300 and counted in r. False, with
// the reason in r, when no majority tells the right value: nothing changes.
// An attach repairing the region before it joins (joining) passes the
// saved file's header as 'witness' where it has one (the database id's
// third voice when the journal has no header copy) and its view covers
// what views may cover, so a database size out of rule becomes the one
// its clusters need.
bool RestoreRegion(hOBJECT obj, CheckReport* r, const DatabaseHeader* witness = nullptr,
                   bool joining = false);

// Null when the open journal can be what a holder that died in a change
// left: a known change whose state fits the region as it stands; else why
// not. Recovery never acts on such a journal: it closes it and checks the
// region whole. The caller holds the lock; the header passed CheckHeader.
const char* JournalImplausible(hOBJECT obj);
// The same of a journal of a one-cluster change under a cluster lock.
const char* JournalImplausible(hOBJECT obj, const RegionJournal& j);

// True when the one-cluster change the plausible journal names made its
// last store (an insert counted with its record stamped, a delete counted,
// an overwrite's access counted): it stands as it is, and undoing it would
// throw away the change a journal stored back over a closed one describes.
bool JournalChangeComplete(hOBJECT obj);
bool JournalChangeComplete(hOBJECT obj, const RegionJournal& j, const uint8_t* image);

// The on-demand check of an attached object's live region, in one lock
// hold after any pending recovery: the number of faults in *faults, the
// first one's text in the object's szCheckFault.
tERROR RegionCheck(hOBJECT obj, bool repair, uint32_t* faults);

}  // namespace tavo
