// The frame every record method runs in: the lock (500 ms), the attach
// check, the re-map rule, the fault guard, exactly one Release.
#pragma once

#include <cstdlib>
#include <cstring>

#include "platform/fault_guard.h"
#include "tavo/records/records.h"
#include "tavo/storage/mapped_file.h"

namespace tavo {

struct MethodTexts {
  const char* entry;      // level 600 after the lock, or null
  const char* notInit;    // level 300
  const char* exception;  // level 300, with the fault code
  bool remap;             // touches clusters: re-map to dwDatabaseSize first
};

// Brings the view up to the region's current size. Negative on failure,
// traced; 'last', when given, receives the re-map's result (the frame's
// success value after a re-map).
inline tERROR RemapIfGrown(hOBJECT obj, tERROR* last = nullptr) {
  DatabaseObject* d = Data(obj);
  if (d->dwMappedSize == d->pHeader->dwDatabaseSize) return 0;
  tERROR e = RemapViewOfFile(obj, d->pHeader->dwDatabaseSize);
  if (e < 0) {
    Trace(obj, 300, "tavo\tRemapViewOfFile failed with %terr", e);
    return e;
  }
  if (last) *last = e;
  return 0;
}

// Removes record k of a cluster: the records behind it move down by one,
// the freed slot at the end keeps its old bytes.
inline void RemoveRecordAt(uint8_t* cluster, uint32_t rs, uint32_t k) {
  const uint32_t n = Load32(cluster) - 1;
  uint8_t* rec = RecordAt(cluster, rs, k);
  std::memmove(rec, rec + rs, size_t{n - k} * rs);
  Store32(cluster, n);
}

// body(tERROR success) -> tERROR runs with the lock held, the object
// attached and the view current.
template <class Body>
inline tERROR RunRecordMethod(hOBJECT obj, const MethodTexts& t, Body&& body) {
  DatabaseObject* d = Data(obj);
  tERROR lr = LockSyncTraced(obj, kRecordLockMs);
  if (lr < 0) return lr;
  tERROR result = lr;
  ++d->dwBusy;
  uint32_t fault = platform::Guarded([&] {
    if (t.entry) Trace(obj, 600, "%s", t.entry);
    if (!d->pHeader || !d->pfnGetIndex || !d->pfnCompare) {
      Trace(obj, 300, "%s", t.notInit);
      result = errNOT_INITIALIZED;
      return;
    }
    if (t.remap) {
      tERROR e = RemapIfGrown(obj, &result);
      if (e < 0) {
        result = e;
        return;
      }
    }
    result = body(result);
  });
  if (fault) {
    Trace(obj, 300, t.exception, fault);
    result = errFAILURE;
  }
  --d->dwBusy;
  ReleaseSync(obj);
  return result;
}

// The ID's cluster, checked: its index within the clusters, the cluster
// within the view and its count within RecordsPerCluster. Null after a
// level-300 trace when the region breaks them.
uint8_t* LocateCluster(hOBJECT obj, const char* op, const void* id, uint32_t* pCount);
// The cluster at 'index' if it lies within the clusters and the view.
uint8_t* ClusterInView(hOBJECT obj, const char* op, uint32_t index);
// Same by index (the region-wide walks).
uint8_t* ClusterChecked(hOBJECT obj, const char* op, uint32_t index, uint32_t* pCount);

// The binary search of a cluster under the object's compare function. With
// the module's own ID order the comparison is inlined on whole 64-bit
// keys: the same order and the same result as the standard search.
inline uint8_t* FindRecord(const DatabaseObject* d, uint8_t* cluster, uint32_t count,
                           const void* id) {
  const uint32_t rs = d->pHeader->dwRecordSize;
  if (d->pfnCompare != CompareRecordID)
    return static_cast<uint8_t*>(std::bsearch(id, cluster + kCountSize, count, rs, d->pfnCompare));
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

// Today's day number for stamping: the last known day when the clock fails.
inline uint32_t Today(hOBJECT obj) {
  uint32_t day = Data(obj)->dwToday;
  GetDayNumber(obj, &day);
  return day;
}

}  // namespace tavo
