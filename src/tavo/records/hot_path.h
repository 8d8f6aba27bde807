// The record methods' common steps, inline for the path every lookup and
// change takes: the trace window asked once, the module's own cluster
// index, the cluster checks (their traces stay out of line) and the day
// stamp from the object's cache.
#pragma once

#include <cstdint>

#include <tavo/format.h>

#include "tavo/core/trace.h"
#include "tavo/records/cluster.h"
#include "tavo/records/day_clock.h"
#include "tavo/storage/layout.h"
#include "tavo/storage/shape.h"

namespace tavo {

// The cluster of the ID (GetIndex8 inline); the object has a header.
inline uint32_t IndexOf(const DatabaseObject* d, const void* id) { return ClusterOfId(d->pHeader, id); }

// dwIndexBits as the header had it when it last passed the whole shape
// check: the object's own copy (the first of the words ShapeHolds
// compares), which no other process changes.
inline uint32_t SeenIndexBits(const DatabaseObject* d) {
  static_assert(kSeenFrom == offsetof(DatabaseHeader, dwIndexBits) &&
                __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  return static_cast<uint32_t>(d->Shape.qwSeen[0]);
}

// ClusterChecked with its checks inline (the same ClusterFits and
// CountFits); a region that breaks one goes the traced way.
inline uint8_t* CheckedCluster(hOBJECT obj, const char* op, uint32_t index, uint32_t* pCount) {
  const DatabaseObject* d = Data(obj);
  const DatabaseHeader* h = d->pHeader;
  if (ClusterFits(d, h, index)) [[likely]] {
    uint8_t* cluster = ClusterAt(d, h, index);
    const uint32_t count = Load32(cluster);
    if (CountFits(h, count)) [[likely]] {
      *pCount = count;
      return cluster;
    }
  }
  return ClusterChecked(obj, op, index, pCount);
}

// Today() with the cached day inline: the host is asked once in 256 calls
// and after a failure, both out of line.
inline uint32_t TodayCached(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  const uint32_t calls = d->dwClockCalls;
  if ((calls & 0xFF) != 0 && !d->bClockRetry) [[likely]] {
    d->dwClockCalls = calls + 1;
    return d->dwToday;
  }
  return Today(obj);
}

}  // namespace tavo
