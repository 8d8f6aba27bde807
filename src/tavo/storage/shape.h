// The attach-time shape of a region and the check that the live header
// still matches it: a few compares, cheap enough for every record method.
#pragma once

#include <cstdint>

#include "tavo/storage/layout.h"

namespace tavo {

// Keeps the attached header's shape in the object (at each attach).
inline void KeepShape(DatabaseObject* d) {
  const DatabaseHeader* h = d->pHeader;
  d->Shape = RegionShape{h->dwHeaderSize, h->dwClusterSize, h->dwRecordIDSize, h->dwRecordDataSize,
                         h->dwRecordSize};
}

// The live header describes the database the object attached to: its
// clusters lie within its own dwDatabaseSize and within the object's view
// (all of them, or for a method that touches no cluster but the first and
// so does not re-map, that one). RecordsPerCluster is not part of
// the shape: the cluster checks hold every count to it and it to the
// cluster, so a changed one is refused there without leaving the view.
inline bool ShapeHolds(const DatabaseObject* d, bool allClusters = true) {
  const DatabaseHeader* h = d->pHeader;
  const RegionShape& s = d->Shape;
  const uint32_t bits = h->dwIndexBits;
  return h->dwRecordSize == s.dwRecordSize && h->dwRecordDataSize == s.dwRecordDataSize &&
         h->dwRecordIDSize == s.dwRecordIDSize && h->dwClusterSize == s.dwClusterSize &&
         h->dwHeaderSize == s.dwHeaderSize && bits < 32 && h->dwClusters == (1u << bits) &&
         h->dwIndexMask == (bits ? ~0u << (32 - bits) : 0u) &&
         s.dwHeaderSize + uint64_t{h->dwClusters} * s.dwClusterSize <= h->dwDatabaseSize &&
         s.dwHeaderSize + uint64_t{allClusters ? h->dwClusters : 1} * s.dwClusterSize <=
             d->dwMappedSize;
}

// After ShapeHolds said no: traces at level 300 which field strayed, for
// the operation named in 'text' (any of its traces: the name stands between
// the tab and the first colon), and gives errFAILURE.
tERROR ShapeRefused(hOBJECT obj, const char* text, bool allClusters = true);

}  // namespace tavo
