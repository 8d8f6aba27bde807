// The day clock with its 1-in-256 cache, and the age purge.
#include "tavo/records/day_clock.h"

#include <atomic>

#include "tavo/core/guards.h"
#include "tavo/core/host_calls.h"
#include "tavo/core/trace.h"
#include "tavo/records/cluster.h"
#include "tavo/storage/journal.h"

namespace tavo {

namespace {
constexpr int64_t kDayNs = 86400000000000LL;  // one day in nanoseconds
// 2026-01-01: no clock this module runs under reads an earlier day.
constexpr uint32_t kFirstDay = 20454;
// The last day the host gave any object of the module; 0 before the first.
std::atomic<uint32_t> g_lastHostDay{0};
}  // namespace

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
  tERROR e;
  {
    GuardsSuspended suspended;
    e = g_Now ? g_Now(&now) : errFAILURE;
  }
  if (e < 0) {
    Trace(obj, kTraceError, "tavo\tNow() failed with %terr", e);
    return e;
  }
  int64_t count = 0;
  {
    GuardsSuspended suspended;
    e = g_DTIntervalGet ? g_DTIntervalGet(&now, nullptr, &count, kDayNs) : errFAILURE;
  }
  if (e < 0) {
    Trace(obj, kTraceError, "tavo\tDTIntervalGet() failed with %terr", e);
    return e;
  }
  d->bClockRetry = 0;
  d->dwToday = static_cast<uint32_t>(count);
  g_lastHostDay.store(d->dwToday, std::memory_order_relaxed);
  *pdwDay = d->dwToday;
  return e;
}

uint32_t GuessedDay(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  if (d->dwDayGuess) return d->dwDayGuess;
  const DatabaseHeader* h = d->pHeader;
  const uint32_t rs = h->dwRecordSize;
  uint32_t newest = 0;
  for (uint32_t i = 0; i < h->dwClusters; ++i) {
    uint32_t count = 0;
    uint8_t* cluster = ClusterChecked(obj, "GetDayNumber", i, &count);
    if (!cluster) break;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t day = LastAccessDay(RecordAt(cluster, rs, k), rs);
      if (day > newest) newest = day;
    }
  }
  if (newest == 0) newest = g_lastHostDay.load(std::memory_order_relaxed);
  if (newest == 0) newest = kFirstDay;
  Trace(obj, kTraceNotable, "tavo\tGetDayNumber: no day from the host yet; stamping with day %u",
        newest);
  d->dwDayGuess = newest;
  return newest;
}

tERROR PurgeClusters(hOBJECT obj, uint32_t first, uint32_t today, uint32_t maxAge,
                     uint32_t end) {
  DatabaseObject* d = Data(obj);
  RegionControl* c = d->pControl;
  tERROR result = errNOTHING_FOUND;
  for (uint32_t i = first; i < d->pHeader->dwClusters && i < end; ++i) {
    const DatabaseHeader* h = d->pHeader;
    uint32_t count = 0;
    uint8_t* cluster = ClusterChecked(obj, "CompactDatabase", i, &count);
    if (!cluster) return errFAILURE;
    const uint32_t rs = h->dwRecordSize;
    uint32_t k = 0;
    while (k < count && today - LastAccessDay(RecordAt(cluster, rs, k), rs) <= maxAge) ++k;
    if (k == count) continue;
    // Only a cluster that loses records costs an image.
    if (!JournalImageCluster(c, i, cluster, count, rs)) {
      Trace(obj, kTraceError, "tavo\tCompactDatabase: Cluster %d lies outside the region", i);
      return errFAILURE;
    }
    TAVO_CRASH_POINT("purge.imaged");
    while (k < Load32(cluster)) {
      uint8_t* rec = RecordAt(cluster, rs, k);
      if (today - LastAccessDay(rec, rs) > maxAge) {
        RemoveRecordAt(cluster, rs, k);
        result = 0;
      } else {
        ++k;
      }
    }
    TAVO_CRASH_POINT("purge.cluster");
  }
  return result;
}

bool PurgeDay(hOBJECT obj, uint32_t* today) {
  DatabaseObject* d = Data(obj);
  if (d->dwMaxAgeDays == 0) return false;
  *today = d->dwToday;
  // A guessed day ages nothing: without a day from the host, nothing goes.
  if (GetDayNumber(obj, today) < 0 && *today == 0) {
    Trace(obj, kTraceNotable, "tavo\tCompactDatabase: no day from the host; nothing purged");
    return false;
  }
  return true;
}

tERROR CompactDatabase(hOBJECT obj) {
  TAVO_ASSERT_LOCKED(obj);
  DatabaseObject* d = Data(obj);
  uint32_t today = 0;
  if (!PurgeDay(obj, &today)) return errNOTHING_FOUND;
  RegionControl* c = d->pControl;
  TAVO_CRASH_POINT("purge.begin");
  c->jr.dwToday = today;
  c->jr.dwMaxAge = d->dwMaxAgeDays;
  JournalOpenHeader(c, kJournalPurge, d->pHeader, true);
  TAVO_CRASH_POINT("purge.journaled");
  tERROR result = PurgeClusters(obj, 0, today, d->dwMaxAgeDays);
  JournalClose(c);
  TAVO_CRASH_POINT("purge.done");
  return result;
}

}  // namespace tavo
