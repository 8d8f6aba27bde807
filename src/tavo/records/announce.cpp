// The per-thread set of clusters announced full in the running outermost
// UpdateRecord, keyed by region, not by object: two objects attached to one
// file are one database.
#include "tavo/records/announce.h"

#include <cstdlib>

#include "tavo/core/trace.h"

namespace tavo {

namespace {

// Enough for any receiver that stores into a handful of clusters; beyond
// it, every further cluster is evicted without a message, which bounds the
// nesting of receivers.
constexpr uint32_t kMaxAnnounced = 32;

struct Announced {
  uintptr_t region;
  uint32_t cluster;
};

// The clusters announced, t_updateNesting.count of them.
thread_local Announced t_announced[kMaxAnnounced];

// A named region is known by its name (one region per file name), a
// private one by its only mapping; bit 63 keeps the two apart, as no user
// address has it set.
uintptr_t RegionKey(const DatabaseObject* d) {
  if (d->szMappingName[0])
    return (uintptr_t{1} << 63) | std::strtoul(d->szMappingName + 4, nullptr, 16);
  return reinterpret_cast<uintptr_t>(d->hMapping);
}

}  // namespace

constinit thread_local UpdateNesting t_updateNesting __attribute__((tls_model("initial-exec"))){};

bool ClaimAnnouncement(hOBJECT obj, uint32_t index) {
  UpdateNesting& a = t_updateNesting;
  if (a.depth == 0) return true;  // not inside an update: nothing to repeat
  const uintptr_t region = RegionKey(Data(obj));
  bool seen = a.count == kMaxAnnounced;
  for (uint32_t i = 0; i < a.count && !seen; ++i)
    seen = t_announced[i].region == region && t_announced[i].cluster == index;
  if (seen) {
    Trace(obj, kTraceNotable,
          "tavo\tDeleteOldestRecordsInCluster: cluster %d announced already in this update; "
          "evicted without the message",
          index);
    return false;
  }
  t_announced[a.count++] = Announced{region, index};
  return true;
}

}  // namespace tavo
