// The checked way to a cluster and the search and removal of records in
// one cluster.
#pragma once

#include <cstring>

#include "tavo/storage/crash_point.h"
#include "tavo/storage/layout.h"

namespace tavo {

// The rules of a sound cluster, written once for the traced checks below
// and the hot path's inline ones: the index within the clusters, the
// cluster within the view, a record area within the cluster; the count
// within RecordsPerCluster.
inline bool ClusterFits(const DatabaseObject* d, const DatabaseHeader* h, uint32_t index) {
  const uint64_t end = h->dwHeaderSize + (uint64_t{index} + 1) * h->dwClusterSize;
  const uint64_t capacity = kCountSize + uint64_t{h->RecordsPerCluster} * h->dwRecordSize;
  return index < h->dwClusters && end <= d->dwMappedSize && capacity <= h->dwClusterSize;
}
inline bool CountFits(const DatabaseHeader* h, uint32_t count) {
  return count <= h->RecordsPerCluster;
}

// The ID's cluster, checked: its index within the clusters, the cluster
// within the view and its count within RecordsPerCluster. Null after a
// level-300 trace when the region breaks them.
uint8_t* LocateCluster(hOBJECT obj, const char* op, const void* id, uint32_t* pCount);
// The cluster at 'index' if it lies within the clusters and the view.
uint8_t* ClusterInView(hOBJECT obj, const char* op, uint32_t index);
// Same by index (the region-wide walks).
uint8_t* ClusterChecked(hOBJECT obj, const char* op, uint32_t index, uint32_t* pCount);

// The binary search of a cluster in the ID order (CompareRecordID inline,
// on whole 64-bit keys): the same result as the standard search.
inline uint8_t* FindRecord(const DatabaseObject* d, uint8_t* cluster, uint32_t count,
                           const void* id) {
  const uint32_t rs = d->pHeader->dwRecordSize;
  const uint64_t key = Load64(id);
  uint8_t* base = cluster + kCountSize;
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    uint8_t* rec = base + size_t{mid} * rs;
    const uint64_t k = Load64(rec);
    if (k == key) return rec;
    if (k < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// A change the journal cannot hold (the control block no longer fits the
// region's clusters) is refused before anything moved: errFAILURE, traced.
tERROR JournalRefused(hOBJECT obj, const char* op, uint32_t index);

// The place of a new ID in a cluster: the first record with a greater ID.
inline uint32_t InsertPlace(const uint8_t* cluster, uint32_t rs, uint32_t count, const void* id) {
  const uint64_t key = Load64(id);
  const uint8_t* base = cluster + kCountSize;
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (Load64(base + size_t{mid} * rs) > key)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// Removes record k of a cluster: the records behind it move down by one,
// the freed slot at the end keeps its old bytes.
inline void RemoveRecordAt(uint8_t* cluster, uint32_t rs, uint32_t k) {
  const uint32_t n = Load32(cluster) - 1;
  uint8_t* rec = RecordAt(cluster, rs, k);
  std::memmove(rec, rec + rs, size_t{n - k} * rs);
  TAVO_CRASH_POINT("remove.moved");
  Store32(cluster, n);
}

}  // namespace tavo
