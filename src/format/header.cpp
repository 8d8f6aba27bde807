// Derivation and judgement of a database header.
#include "format/header.h"

#include <cstring>

namespace tavo::format {

namespace {
// Computes a database header's dependent fields from a few sizes, doubles the cluster count, and
// checks that stored fields agree with each other. DeriveHeader and JudgeHeader share HeaderArea
// and tavo_index_mask, so a change to one of these rules moves both sides together. GrowHeader
// changes just the four fields that depend on the index bits.
uint32_t Log2Floor(uint32_t x) { return x <= 1 ? 0 : 1 + Log2Floor(x / 2); }

// The header area: the 80 bytes rounded up to whole clusters.
uint64_t HeaderArea(uint64_t clusterSize) {
  // For 4096-byte clusters, 80 + 4095 = 4175, which divides to 1 and gives 4096.
  return (TAVO_FILE_HEADER_BYTES + clusterSize - 1) / clusterSize * clusterSize;
}
}  // namespace

void DeriveHeader(Header* h, uint32_t pageSize, uint32_t requestedSize, uint32_t databaseId,
                  uint32_t recordIdSize, uint32_t recordDataSize) {
  *h = Header{};
  h->dwClusterSize = pageSize;
  // With 4096-byte pages a request of 300 pages gives 8 index bits and so 256 clusters; less than
  // one page gives 0 bits and one cluster.
  h->dwIndexBits = Log2Floor(requestedSize / pageSize);
  h->dwIndexMask = tavo_index_mask(h->dwIndexBits);
  h->dwClusters = 1u << h->dwIndexBits;
  h->dwHeaderSize = static_cast<uint32_t>(HeaderArea(pageSize));
  h->dwDatabaseSize = h->dwClusters * pageSize + h->dwHeaderSize;
  h->dwCountSize = TAVO_COUNT_BYTES;
  h->dwDatabaseId = databaseId;
  h->dwRecordIDSize = recordIdSize;
  h->dwRecordDataSize = recordDataSize;
  h->dwRecordSize = recordIdSize + recordDataSize + TAVO_RECORD_TRAILER;
  h->RecordsPerCluster = h->dwRecordSize ? (pageSize - TAVO_COUNT_BYTES) / h->dwRecordSize : 0;
  h->dwClients = 1;
  std::memcpy(h->dwSignature, TAVO_FILE_SIGNATURE, 4);
  h->dwVersion = TAVO_FILE_VERSION;
}

bool GrowHeader(Header* h) {
  if (h->dwIndexBits >= 31) return false;
  const uint32_t bits = h->dwIndexBits + 1;
  // Computed in 64 bits, so the limit is tested before anything is stored. With 4096-byte clusters
  // 19 index bits still fit, but 20 make 2^32 bytes plus the header and are refused.
  const uint64_t size = uint64_t{h->dwClusterSize} * (uint64_t{1} << bits) + h->dwHeaderSize;
  if (size > 0xFFFFFFFFu) return false;
  h->dwIndexBits = bits;
  h->dwIndexMask = tavo_index_mask(bits);
  h->dwClusters = 1u << bits;
  h->dwDatabaseSize = static_cast<uint32_t>(size);
  return true;
}

HeaderVerdict JudgeHeader(const Header* h, uint64_t limit) {
  auto shape = [](const char* why) { return HeaderVerdict{HeaderFault::kShape, why}; };
  if (std::memcmp(h->dwSignature, TAVO_FILE_SIGNATURE, 4) != 0)
    return {HeaderFault::kSignature, "bad signature"};
  if (h->dwVersion != TAVO_FILE_VERSION) return {HeaderFault::kVersion, "unsupported version"};
  const uint64_t cs = h->dwClusterSize;
  // Must pass before HeaderArea and the record count below divide by or subtract from cs: zero
  // would divide by zero.
  if (cs < 512 || cs > (1u << 20) || (cs & (cs - 1)) != 0) return shape("bad cluster size");
  if (h->dwIndexBits > 31 || h->dwClusters != (1u << h->dwIndexBits))
    return shape("bad cluster count");
  if (h->dwIndexMask != tavo_index_mask(h->dwIndexBits)) return shape("bad index mask");
  if (h->dwHeaderSize != HeaderArea(cs)) return shape("bad header size");
  // A 32-bit sum could wrap and match a small stored dwRecordSize; the 64-bit one cannot.
  const uint64_t recordSize =
      uint64_t{h->dwRecordIDSize} + h->dwRecordDataSize + TAVO_RECORD_TRAILER;
  if (h->dwRecordSize != recordSize) return shape("bad record size");
  if (h->RecordsPerCluster != (cs - TAVO_COUNT_BYTES) / recordSize)
    return shape("bad records per cluster");
  const uint64_t needed = h->dwHeaderSize + uint64_t{h->dwClusters} * cs;
  if (h->dwDatabaseSize < needed) return shape("database size below its clusters");
  if (h->dwDatabaseSize > limit) return shape("database size beyond the region");
  return {};
}

}  // namespace tavo::format
