// The cluster checks every record method passes before it reads a
// cluster: the index within the clusters, the cluster within the view,
// the count within RecordsPerCluster.
#include "tavo/records/cluster.h"

#include "tavo/core/fail.h"
#include "tavo/core/trace.h"

namespace tavo {

// Turns a record ID or a cluster index into a cluster pointer in steps: LocateCluster derives the
// index, ClusterInView tests the bounds and ClusterChecked then tests the count. A failed step is
// traced and yields null.
uint8_t* ClusterInView(hOBJECT obj, const char* op, uint32_t index) {
  const DatabaseObject* d = Data(obj);
  const DatabaseHeader* h = d->pHeader;
  // With dwClusters 4, index 4 is refused here, before its address is formed.
  if (!ClusterFits(d, h, index)) {
    Trace(obj, kTraceError, "tavo\t%s: Cluster %d lies outside the region", op, index);
    NoteFailure(obj, "the region is damaged: a cluster lies outside it");
    return nullptr;
  }
  return ClusterAt(d, h, index);
}

// *pCount is written only on success, so test the pointer before using it.
uint8_t* ClusterChecked(hOBJECT obj, const char* op, uint32_t index, uint32_t* pCount) {
  const DatabaseHeader* h = Data(obj)->pHeader;
  uint8_t* cluster = ClusterInView(obj, op, index);
  if (!cluster) return nullptr;
  uint32_t count = Load32(cluster);
  // This count bounds the callers' searches and walks, so a larger one would lead them past the
  // record area; a count equal to RecordsPerCluster passes.
  if (!CountFits(h, count)) {
    NoteFailure(obj, "the region is damaged: a cluster holds more records than fit");
    Trace(obj, kTraceError, "tavo\t%s: Cluster %d contain %d records? (RecordsPerCluster=%d)", op,
          index, count, h->RecordsPerCluster);
    return nullptr;
  }
  *pCount = count;
  return cluster;
}

tERROR JournalRefused(hOBJECT obj, const char* op, uint32_t index) {
  Trace(obj, kTraceError, "tavo\t%s: Cluster %d does not fit the region's journal", op, index);
  return errFAILURE;
}

uint8_t* LocateCluster(hOBJECT obj, const char* op, const void* id, uint32_t* pCount) {
  const DatabaseObject* d = Data(obj);
  return ClusterChecked(obj, op, GetIndex8(d, id), pCount);
}

}  // namespace tavo
