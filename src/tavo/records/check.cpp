// The region checker and its repair.
#include "tavo/records/check.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "tavo/core/frame.h"
#include "tavo/core/trace.h"
#include "tavo/records/cluster.h"
#include "tavo/records/recovery.h"
#include "tavo/storage/journal.h"
#include "tavo/storage/remap.h"

namespace tavo {

namespace {

void Fault(CheckReport* r, const char* fmt, ...) {
  if (r->faults++ == 0) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(r->first, sizeof r->first, fmt, ap);
    va_end(ap);
  }
}

const char* RegionName(const DatabaseObject* d) {
  return d->szMappingName[0] ? d->szMappingName : "private region";
}

// Why record k of cluster i may not stay, given the last ID kept; null
// when it may.
const char* Misplaced(const DatabaseObject* d, uint32_t i, const uint8_t* rec, bool havePrev,
                      uint64_t prev) {
  if (GetIndex8(d, rec) != i) return "in a cluster its ID does not select";
  if (havePrev && Load64(rec) <= prev)
    return Load64(rec) == prev ? "a second copy" : "out of order";
  return nullptr;
}

}  // namespace

bool CheckRegionHeader(hOBJECT obj, CheckReport* r) {
  const DatabaseObject* d = Data(obj);
  const DatabaseHeader* h = d->pHeader;
  const RegionControl* c = d->pControl;
  if (const char* bad = CheckHeader(h, c->dwCapacity)) {
    Fault(r, "header: %s", bad);
    return false;
  }
  if (h->dwClusterSize != c->dwClusterSize || h->dwHeaderSize != c->dwHeaderSize ||
      h->dwDatabaseId != c->dwDatabaseId || h->dwRecordIDSize != c->dwRecordIDSize ||
      h->dwRecordDataSize != c->dwRecordDataSize) {
    Fault(r, "header: shape differs from the one the region was created with");
    return false;
  }
  // And from the shape this object attached with, when it has one.
  const RegionShape& a = d->Shape;
  if (a.dwRecordSize &&
      (h->dwClusterSize != a.dwClusterSize || h->dwHeaderSize != a.dwHeaderSize ||
       h->dwRecordIDSize != a.dwRecordIDSize || h->dwRecordDataSize != a.dwRecordDataSize ||
       h->dwRecordSize != a.dwRecordSize)) {
    Fault(r, "header: shape differs from the one this object attached with");
    return false;
  }
  if (h->dwRecordIDSize != 8) {
    Fault(r, "header: record ID size %u", h->dwRecordIDSize);
    return false;
  }
  if (h->dwDatabaseSize > d->dwMappedSize) {
    Fault(r, "header: database size 0x%X beyond the view", h->dwDatabaseSize);
    return false;
  }
  const uint8_t* area = d->pMappingView;
  for (uint32_t k = sizeof(DatabaseHeader); k < h->dwHeaderSize; ++k)
    if (area[k] != 0) {
      Fault(r, "header area: byte 0x%X is not zero", k);
      break;  // harmless to the walk; counted once
    }
  return true;
}

void CheckClusters(hOBJECT obj, uint32_t first, uint32_t end, bool repair, CheckReport* r) {
  DatabaseObject* d = Data(obj);
  const DatabaseHeader* h = d->pHeader;
  RegionControl* c = d->pControl;
  const uint32_t rs = h->dwRecordSize;
  for (uint32_t i = first; i < end && i < h->dwClusters; ++i) {
    uint8_t* cluster = ClusterAt(d, h, i);
    const uint32_t count = Load32(cluster);
    const uint32_t n = count > h->RecordsPerCluster ? h->RecordsPerCluster : count;
    bool sound = count == n;
    uint64_t prev = 0;
    for (uint32_t k = 0; k < n && sound; ++k) {
      const uint8_t* rec = RecordAt(cluster, rs, k);
      if (Misplaced(d, i, rec, k > 0, prev)) sound = false;
      prev = Load64(rec);
    }
    if (sound) continue;
    if (count != n)
      Fault(r, "Cluster %u holds %u records, more than %u", i, count, h->RecordsPerCluster);
    // Walk again, naming every record that may not stay.
    uint32_t kept = 0;
    bool havePrev = false;
    prev = 0;
    if (repair) {
      JournalOpenHeader(c, kJournalRepair, h, true);
      JournalImageCluster(c, i, cluster, n, rs);
      TAVO_CRASH_POINT("repair.imaged");
      if (count != n) {
        Trace(obj, kTraceError, "tavo\tRegion check: Cluster %d of %s cut from %d to %d records", i,
              RegionName(d), count, n);
        Store32(cluster, n);
      }
    }
    for (uint32_t k = 0; k < n; ++k) {
      uint8_t* rec = RecordAt(cluster, rs, k);
      if (const char* why = Misplaced(d, i, rec, havePrev, prev)) {
        Fault(r, "Cluster %u, record %u (%016" PRIX64 "): %s", i, k, Load64(rec), why);
        if (repair)
          Trace(obj, kTraceError,
                "tavo\tRegion check: Record %016I64X dropped from Cluster %d of %s: %s",
                Load64(rec), i, RegionName(d), why);
        continue;
      }
      if (repair && kept != k) std::memmove(RecordAt(cluster, rs, kept), rec, rs);
      havePrev = true;
      prev = Load64(RecordAt(cluster, rs, repair ? kept : k));
      ++kept;
    }
    if (repair) {
      Store32(cluster, kept);
      TAVO_CRASH_POINT("repair.cluster");
      JournalClose(c);
    }
  }
}

uint32_t CheckRegion(hOBJECT obj, bool repair, CheckReport* r) {
  if (CheckRegionHeader(obj, r)) CheckClusters(obj, 0, Data(obj)->pHeader->dwClusters, repair, r);
  return r->faults;
}

tERROR RegionCheck(hOBJECT obj, bool repair, uint32_t* faults) {
  MethodFrame frame(obj, MethodRules{repair ? "repair" : "verify", kLongLockMs, nullptr});
  if (!frame.entered()) return frame.Finish(frame.refusal());
  DatabaseObject* d = Data(obj);
  CheckReport report;
  tERROR result = frame.Guarded("tavo\tRegionCheck: exception handled 0x%08X", [&]() -> tERROR {
    if (!d->pHeader || !d->pControl || !d->pfnGetIndex) {
      Trace(obj, kTraceError, "tavo\tRegionCheck: database not initialized");
      return errNOT_INITIALIZED;
    }
    if (tERROR e = EnterRegion(obj, frame.lockResult()); e < 0) return e;
    if (tERROR e = RemapIfGrown(obj); e < 0) return e;
    CheckRegion(obj, repair, &report);
    return 0;
  });
  *faults = report.faults;
  std::memcpy(d->szCheckFault, report.first, sizeof d->szCheckFault);
  return frame.Finish(result);
}

}  // namespace tavo
