// The day clock with its 1-in-256 cache, and the age purge.
#include "tavo/records/day_clock.h"
#include "platform/fault_guard.h"
#include "tavo/core/trace.h"
#include "tavo/records/cluster.h"

namespace tavo {

namespace {
constexpr int64_t kDayNs = 86400000000000LL;  // one day in nanoseconds
}

tERROR GetDayNumber(hOBJECT obj, uint32_t* pdwDay) {
  DatabaseObject* d = Data(obj);
  uint32_t calls = d->dwClockCalls;
  d->dwClockCalls = calls + 1;
  if ((calls & 0xFF) != 0 && !d->bClockRetry) {
    *pdwDay = d->dwToday;
    return 0;
  }
  // After a failure the next call asks again: a day of 0 would make every
  // fresh record look ancient to the purge and the eviction.
  d->bClockRetry = 1;
  int64_t now = 0;
  platform::GuardSuspendState s = platform::SuspendGuards();
  tERROR e = g_Now ? g_Now(&now) : errFAILURE;
  platform::ResumeGuards(s);
  if (e < 0) {
    Trace(obj, kTraceError, "tavo\tNow() failed with %terr", e);
    return e;
  }
  int64_t count = 0;
  s = platform::SuspendGuards();
  e = g_DTIntervalGet ? g_DTIntervalGet(&now, nullptr, &count, kDayNs) : errFAILURE;
  platform::ResumeGuards(s);
  if (e < 0) {
    Trace(obj, kTraceError, "tavo\tDTIntervalGet() failed with %terr", e);
    return e;
  }
  d->bClockRetry = 0;
  d->dwToday = static_cast<uint32_t>(count);
  *pdwDay = d->dwToday;
  return e;
}

tERROR CompactDatabase(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  if (d->dwMaxAgeDays == 0) return errNOTHING_FOUND;
  uint32_t today = Today(obj);
  tERROR result = errNOTHING_FOUND;
  for (uint32_t i = 0; i < d->pHeader->dwClusters; ++i) {
    const DatabaseHeader* h = d->pHeader;
    uint32_t count = 0;
    uint8_t* cluster = ClusterChecked(obj, "CompactDatabase", i, &count);
    if (!cluster) return errFAILURE;
    const uint32_t rs = h->dwRecordSize;
    for (uint32_t k = 0; k < Load32(cluster);) {
      uint8_t* rec = RecordAt(cluster, rs, k);
      uint32_t age = today - LastAccessDay(rec, rs);
      if (age > d->dwMaxAgeDays) {
        RemoveRecordAt(cluster, rs, k);
        result = 0;
      } else {
        ++k;
      }
    }
  }
  return result;
}

}  // namespace tavo
