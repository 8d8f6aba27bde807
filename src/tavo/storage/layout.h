// The region's header, cluster and record layout; the ID order and the
// cluster index; derivation of a new header.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/header.h"
#include "tavo/core/object.h"

namespace tavo {

// 80 bytes, little-endian, identical in the region and at the start of a
// file; laid out in the public format header (DatabaseHeader, core/object.h).

static_assert(sizeof(DatabaseHeader) == 80);
static_assert(offsetof(DatabaseHeader, dwVersion) == 0x04);
static_assert(offsetof(DatabaseHeader, CheckSum) == 0x08);
static_assert(offsetof(DatabaseHeader, dwIndexBits) == 0x18);
static_assert(offsetof(DatabaseHeader, dwIndexMask) == 0x1C);
static_assert(offsetof(DatabaseHeader, dwClusters) == 0x20);
static_assert(offsetof(DatabaseHeader, dwHeaderSize) == 0x24);
static_assert(offsetof(DatabaseHeader, dwDatabaseSize) == 0x28);
static_assert(offsetof(DatabaseHeader, dwClusterSize) == 0x2C);
static_assert(offsetof(DatabaseHeader, dwCountSize) == 0x30);
static_assert(offsetof(DatabaseHeader, dwDatabaseId) == 0x34);
static_assert(offsetof(DatabaseHeader, dwRecordIDSize) == 0x38);
static_assert(offsetof(DatabaseHeader, dwRecordDataSize) == 0x3C);
static_assert(offsetof(DatabaseHeader, dwRecordSize) == 0x40);
static_assert(offsetof(DatabaseHeader, RecordsPerCluster) == 0x44);
static_assert(offsetof(DatabaseHeader, dwClients) == 0x48);
static_assert(offsetof(DatabaseHeader, dwFlags) == 0x4C);
static_assert(std::endian::native == std::endian::little, "the region is little-endian");

constexpr uint32_t kCountSize = TAVO_COUNT_BYTES;         // a cluster's RecordsInCluster word
constexpr uint32_t kRecordTrailer = TAVO_RECORD_TRAILER;  // dwLastAccessDay + dwAccessCount

// Unaligned-safe access to record fields and count words.
inline uint32_t Load32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint64_t Load64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint8_t* ClusterAt(const DatabaseObject* o, const DatabaseHeader* h, uint32_t index) {
  return o->pMappingView + h->dwHeaderSize + size_t{index} * h->dwClusterSize;
}
inline uint8_t* RecordAt(uint8_t* cluster, uint32_t recordSize, uint32_t k) {
  return cluster + kCountSize + size_t{k} * recordSize;
}
inline uint32_t LastAccessDay(const uint8_t* rec, uint32_t recordSize) {
  return Load32(rec + recordSize - 8);
}
inline void SetLastAccessDay(uint8_t* rec, uint32_t recordSize, uint32_t d) {
  Store32(rec + recordSize - 8, d);
}
inline uint32_t AccessCount(const uint8_t* rec, uint32_t recordSize) {
  return Load32(rec + recordSize - 4);
}
inline void SetAccessCount(uint8_t* rec, uint32_t recordSize, uint32_t c) {
  Store32(rec + recordSize - 4, c);
}

// The ID order and the cluster rule, the one definition every record
// method inlines: IDs are unsigned 64-bit little-endian keys (the order of
// CompareRecordID), the cluster of an ID its top dwIndexBits bits. A
// header past the shape checks holds at most 31 index bits; the mask keeps
// a stray one from shifting by more than the width.
inline uint32_t ClusterOfId(const DatabaseHeader* h, const void* id) {
  return tavo_cluster_of(Load64(id), h->dwIndexBits & 31);
}
// The same order and rule as functions: -1, 0 or +1; the cluster, or
// errNOT_INITIALIZED (traced through the root) without a header.
int32_t CompareRecordID(const void* a, const void* b);
uint32_t GetIndex8(const DatabaseObject* obj, const void* id);
// Whether the region's records follow that rule (dwRecordIDSize 8), each
// time pHeader is set to a new view: 1, 0 for another ID size (traced) or
// a fault, errNOT_INITIALIZED without header.
int32_t AssignRecordCompareFunc(hOBJECT obj);

// A new header and the checks a region or file header must meet before any
// cluster is touched: the format's own (format/header.h), the one
// definition the tool's reader and writer use as well.
using format::CheckHeader;
using format::DeriveHeader;

}  // namespace tavo
