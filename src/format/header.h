// The database file's header as every reader and writer of the bytes
// derives and judges it: the module's InitNew, Save and Load, the region
// check, the tool's reader and its recovery writer, the fuzz targets. One
// definition, so none of them can accept or write a header another refuses.
#pragma once

#include <tavo/format.h>

#include <cstdint>

namespace tavo::format {

using Header = ::TavoFileHeader;

// Bytes of a saved record: the region's record without its access count.
constexpr uint32_t SavedRecordBytes(const Header& h) {
  return h.dwRecordSize - (TAVO_RECORD_TRAILER - TAVO_SAVED_TRAILER);
}

// The largest payload a record of an 8-byte ID may carry in a cluster of
// 'clusterSize' bytes: one record and the count word fill it.
constexpr uint32_t LargestDataSize(uint32_t clusterSize) {
  return clusterSize - TAVO_COUNT_BYTES - 8 - TAVO_RECORD_TRAILER;
}

// A new header for page size 'pageSize' (the cluster size), the requested
// database size (rounded down to a power of two of clusters, at least one)
// and the record shape: one page of header area, a live client count of 1,
// no checksum, no flags.
void DeriveHeader(Header* h, uint32_t pageSize, uint32_t requestedSize, uint32_t databaseId,
                  uint32_t recordIdSize, uint32_t recordDataSize);

// The header one doubling makes of 'h': one index bit more, twice the
// clusters, the database size to match. False, with 'h' unchanged, when
// the sizes would pass 32 bits.
bool GrowHeader(Header* h);

// What kind of fault the first one found is: a file that is no database,
// one of another version, or a header whose fields contradict their rules.
enum class HeaderFault { kNone, kSignature, kVersion, kShape };

struct HeaderVerdict {
  HeaderFault fault = HeaderFault::kNone;
  const char* why = nullptr;  // a short description; null when sound
};

// The invariants a region or file header must meet before any cluster is
// touched, in this order: signature, version, cluster size (a power of two
// from 512 bytes to 1 MiB), cluster count and index bits, index mask,
// header size, record size, records per cluster, database size at least
// its clusters and at most 'limit' (the mapping's size, or what a load
// may be given).
HeaderVerdict JudgeHeader(const Header* h, uint64_t limit);

// JudgeHeader's description alone: null when sound.
inline const char* CheckHeader(const Header* h, uint64_t limit) {
  return JudgeHeader(h, limit).why;
}

}  // namespace tavo::format
