// The attach-time shape of a region and the check that the live header
// still matches it: a few compares, cheap enough for every record method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tavo/storage/layout.h"

namespace tavo {

// Keeps the attached header's shape in the object (at each attach).
inline void KeepShape(DatabaseObject* d) {
  const DatabaseHeader* h = d->pHeader;
  d->Shape = RegionShape{h->dwHeaderSize,
                         h->dwClusterSize,
                         h->dwRecordIDSize,
                         h->dwRecordDataSize,
                         h->dwRecordSize,
                         {},
                         0};
}

// The header words the quick test compares: dwIndexBits up to and
// including RecordsPerCluster.
constexpr size_t kSeenFrom = offsetof(DatabaseHeader, dwIndexBits);
static_assert(offsetof(DatabaseHeader, dwClients) - kSeenFrom == sizeof RegionShape::qwSeen);

// The whole check; on success with every cluster in view, the words it
// passed are kept for the quick test.
inline bool ShapeHoldsFully(DatabaseObject* d, bool allClusters) {
  const DatabaseHeader* h = d->pHeader;
  RegionShape& s = d->Shape;
  const uint32_t bits = h->dwIndexBits;
  const uint32_t clusters = h->dwClusters;
  // One test for all the fields: nonzero when any of them strayed.
  const uint32_t strayed =
      (h->dwRecordSize ^ s.dwRecordSize) | (h->dwRecordDataSize ^ s.dwRecordDataSize) |
      (h->dwRecordIDSize ^ s.dwRecordIDSize) | (h->dwClusterSize ^ s.dwClusterSize) |
      (h->dwHeaderSize ^ s.dwHeaderSize) | (bits >> 5) | (clusters ^ (1u << (bits & 31))) |
      (h->dwIndexMask ^ tavo_index_mask(bits & 31));
  if (strayed) return false;
  const uint64_t end = s.dwHeaderSize + uint64_t{clusters} * s.dwClusterSize;
  if (end > h->dwDatabaseSize) return false;
  if (!allClusters) return uint64_t{s.dwHeaderSize} + s.dwClusterSize <= d->dwMappedSize;
  if (end > d->dwMappedSize) return false;
  std::memcpy(s.qwSeen, reinterpret_cast<const uint8_t*>(h) + kSeenFrom, sizeof s.qwSeen);
  s.dwSeenMappedSize = d->dwMappedSize;
  return true;
}

// The live header describes the database the object attached to: its
// clusters lie within its own dwDatabaseSize and within the object's view
// (all of them, or for a method that touches no cluster but the first and
// so does not re-map, that one). RecordsPerCluster is not part of
// the shape: the cluster checks hold every count to it and it to the
// cluster, so a changed one is refused there without leaving the view.
// The usual case, a header as it was at the last call, costs six compares.
inline bool ShapeHolds(DatabaseObject* d, bool allClusters = true) {
  const uint8_t* words = reinterpret_cast<const uint8_t*>(d->pHeader) + kSeenFrom;
  uint64_t changed = d->dwMappedSize ^ d->Shape.dwSeenMappedSize;
  for (size_t i = 0; i < 6; ++i) changed |= Load64(words + 8 * i) ^ d->Shape.qwSeen[i];
  // Attached views are never empty, so the zeroed words of a fresh attach
  // never pass here.
  return changed == 0 || ShapeHoldsFully(d, allClusters);
}

// After ShapeHolds said no: traces at level 300 which field strayed, for
// the operation 'op' ("GetRecord", "Save"), and gives errFAILURE.
tERROR ShapeRefused(hOBJECT obj, const char* op, bool allClusters = true);

}  // namespace tavo
