// ID order, cluster index, installation of both in an object, derivation
// and checking of headers.
#include "tavo/storage/layout.h"

#include "platform/fault_guard.h"
#include "tavo/core/trace.h"

namespace tavo {

int32_t CompareRecordID(const void* a, const void* b) {
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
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
    return static_cast<uint32_t>(errNOT_INITIALIZED);
  }
  uint32_t high = Load32(static_cast<const uint8_t*>(id) + 4);
  return (high & h->dwIndexMask) >> ((32 - h->dwIndexBits) % 32);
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
    if (idSize == 8) {
      d->pfnCompare = CompareRecordID;
      d->pfnGetIndex = GetIndex8;
      result = 1;
    }
  });
  if (fault) return 0;
  if (result == 0)
    Trace(obj, kTraceError, "tavo\tAssignRecordCompareFunc: incompatible RecordID size (%d)",
          idSize);
  return result;
}

namespace {
uint32_t Log2Floor(uint32_t x) { return x <= 1 ? 0 : 1 + Log2Floor(x / 2); }
}  // namespace

void DeriveHeader(DatabaseHeader* h, uint32_t pageSize, uint32_t requestedSize, uint32_t databaseId,
                  uint32_t recordIdSize, uint32_t recordDataSize) {
  *h = DatabaseHeader{};
  h->dwClusterSize = pageSize;
  h->dwIndexBits = Log2Floor(requestedSize / pageSize);
  h->dwIndexMask = tavo_index_mask(h->dwIndexBits);
  h->dwClusters = 1u << h->dwIndexBits;
  h->dwHeaderSize = (TAVO_FILE_HEADER_BYTES + pageSize - 1) / pageSize * pageSize;
  h->dwDatabaseSize = h->dwClusters * pageSize + h->dwHeaderSize;
  h->dwCountSize = kCountSize;
  h->dwDatabaseId = databaseId;
  h->dwRecordIDSize = recordIdSize;
  h->dwRecordDataSize = recordDataSize;
  h->dwRecordSize = recordIdSize + recordDataSize + kRecordTrailer;
  h->RecordsPerCluster = h->dwRecordSize ? (pageSize - kCountSize) / h->dwRecordSize : 0;
  h->dwClients = 1;
  std::memcpy(h->dwSignature, TAVO_FILE_SIGNATURE, 4);
  h->dwVersion = TAVO_FILE_VERSION;
}

const char* CheckHeader(const DatabaseHeader* h, uint64_t limit) {
  if (std::memcmp(h->dwSignature, TAVO_FILE_SIGNATURE, 4) != 0) return "bad signature";
  if (h->dwVersion != TAVO_FILE_VERSION) return "unsupported version";
  const uint64_t cs = h->dwClusterSize;
  if (cs < 512 || cs > (1u << 20) || (cs & (cs - 1)) != 0) return "bad cluster size";
  if (h->dwIndexBits > 31 || h->dwClusters != (1u << h->dwIndexBits)) return "bad cluster count";
  if (h->dwIndexMask != tavo_index_mask(h->dwIndexBits)) return "bad index mask";
  if (h->dwHeaderSize != (TAVO_FILE_HEADER_BYTES + cs - 1) / cs * cs) return "bad header size";
  uint64_t recordSize = uint64_t{h->dwRecordIDSize} + h->dwRecordDataSize + kRecordTrailer;
  if (h->dwRecordSize != recordSize) return "bad record size";
  if (h->RecordsPerCluster != (cs - kCountSize) / recordSize) return "bad records per cluster";
  uint64_t needed = h->dwHeaderSize + uint64_t{h->dwClusters} * cs;
  if (h->dwDatabaseSize < needed) return "database size below its clusters";
  if (h->dwDatabaseSize > limit) return "database size beyond the region";
  return nullptr;
}

}  // namespace tavo
