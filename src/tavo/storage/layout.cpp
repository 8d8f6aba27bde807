// ID order, cluster index and the installation of both in an object.
#include "tavo/storage/layout.h"

#include "platform/fault_guard.h"
#include "tavo/core/trace.h"

namespace tavo {

// Orders 8-byte record IDs, finds an ID's cluster and checks a view's ID size; the last two read
// pHeader and return errNOT_INITIALIZED while it is null.
int32_t CompareRecordID(const void* a, const void* b) {
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  // The high half, at bytes 4 to 7, decides first: 0x100000000 sorts after 0xFFFFFFFF although its
  // low half is smaller.
  uint32_t ha = Load32(pa + 4), hb = Load32(pb + 4);
  if (ha != hb) return ha < hb ? -1 : 1;
  uint32_t la = Load32(pa), lb = Load32(pb);
  if (la != lb) return la < lb ? -1 : 1;
  return 0;
}

uint32_t GetIndex8(const DatabaseObject* obj, const void* id) {
  const DatabaseHeader* h = obj->pHeader;
  if (!h) {
    Trace(nullptr, kTraceError, "tavo\tGetIndex8: database not initialized");
    // Shares the return type with real cluster numbers, so callers must rule it out before
    // indexing.
    return static_cast<uint32_t>(errNOT_INITIALIZED);
  }
  return ClusterOfId(h, id);
}

int32_t AssignRecordCompareFunc(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  if (!d->pHeader) {
    Trace(obj, kTraceError, "tavo\tAssignRecordCompareFunc: database not initialized");
    return errNOT_INITIALIZED;
  }
  int32_t result = 0;
  uint32_t idSize = 0;
  uint32_t fault = platform::Guarded([&] {
    idSize = d->pHeader->dwRecordIDSize;
    if (idSize == 8) result = 1;
  });
  // An unreadable header gives the same 0 as an unsupported size, so IdSizeServed refuses both.
  if (fault) return 0;
  if (result == 0)
    Trace(obj, kTraceError, "tavo\tAssignRecordCompareFunc: incompatible RecordID size (%d)",
          idSize);
  return result;
}

}  // namespace tavo
