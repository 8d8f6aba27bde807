// The refusal of a header that strayed from the shape the object attached
// with, naming the first field that did.
#include "tavo/storage/shape.h"

#include "tavo/core/trace.h"

namespace tavo {

// Repeats the checks of ShapeHoldsFully one at a time to find what to name in the trace. It
// returns errFAILURE on every path, so it must be called only after ShapeHolds has refused.
tERROR ShapeRefused(hOBJECT obj, const char* op, bool allClusters) {
  const DatabaseObject* d = Data(obj);
  const DatabaseHeader* h = d->pHeader;
  const RegionShape& s = d->Shape;
  static constexpr char kOutside[] = "the database it describes lies outside the region";
  struct Field {
    const char* name;
    uint32_t live, attached;
  };
  // A payload or ID size is named before the record size it makes up.
  const Field fields[] = {
      {"dwRecordDataSize", h->dwRecordDataSize, s.dwRecordDataSize},
      {"dwRecordIDSize", h->dwRecordIDSize, s.dwRecordIDSize},
      {"dwRecordSize", h->dwRecordSize, s.dwRecordSize},
      {"dwClusterSize", h->dwClusterSize, s.dwClusterSize},
      {"dwHeaderSize", h->dwHeaderSize, s.dwHeaderSize},
  };
  for (const Field& f : fields) {
    if (f.live == f.attached) continue;
    Trace(obj, kTraceError, "tavo\t%s: %s is %u, attached with %u: %s", op, f.name, f.live,
          f.attached, kOutside);
    return errFAILURE;
  }
  // The range test comes first because shifting a 32-bit value by 32 or more is undefined. With 3
  // bits, dwClusters must be 8.
  const uint32_t bits = h->dwIndexBits;
  if (bits >= 32 || h->dwClusters != (1u << bits) ||
      h->dwIndexMask != tavo_index_mask(bits)) {
    Trace(obj, kTraceError,
          "tavo\t%s: dwClusters is %u with dwIndexBits %u and dwIndexMask %08X: %s", op,
          h->dwClusters, bits, h->dwIndexMask, kOutside);
    return errFAILURE;
  }
  // Computed in 64 bits: 65536 clusters of 65536 bytes would wrap to 0 in 32 bits and seem to fit.
  if (s.dwHeaderSize + uint64_t{h->dwClusters} * s.dwClusterSize > h->dwDatabaseSize) {
    Trace(obj, kTraceError, "tavo\t%s: dwClusters is %u, dwDatabaseSize %u: %s", op, h->dwClusters,
          h->dwDatabaseSize, kOutside);
    return errFAILURE;
  }
  // What remains is a view too small for the clusters needed. With a header of 4096, clusters of
  // 65536 and a view of 200000 bytes, it holds 2. A view no larger than the header reports 0
  // instead of a wrapped difference.
  Trace(obj, kTraceError, "tavo\t%s: dwClusters is %u, the view holds %u: %s", op,
        allClusters ? h->dwClusters : 1,
        d->dwMappedSize > s.dwHeaderSize ? (d->dwMappedSize - s.dwHeaderSize) / s.dwClusterSize : 0,
        kOutside);
  return errFAILURE;
}

}  // namespace tavo
