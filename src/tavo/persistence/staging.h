// The staging buffer through which Save and Load move a file body in large
// pieces: its size, the packing of saved records (a record without its
// access count) and the reader that refills it from a file.
#pragma once

#include <algorithm>
#include <cstring>

#include "format/reader.h"
#include "platform/platform.h"
#include "tavo/core/trace.h"
#include "tavo/storage/layout.h"

namespace tavo {

// Bytes moved per read or write: a million records take a few hundred
// calls, and the buffer stays in the second-level cache while it is
// digested and scrambled. At least two clusters, so a whole cluster image
// (always shorter than its cluster) and the header always fit.
inline uint32_t StagingSize(uint32_t clusterSize) {
  return std::max<uint32_t>(64u << 10, 2 * clusterSize);
}

// A copy of n >= 8 bytes between places that do not overlap, inline for
// the lengths of saved records (8-byte ID, payload, 4-byte day): two or
// four moves that may overlap each other instead of a call per record.
inline void CopyRecordBytes(uint8_t* dst, const uint8_t* src, uint32_t n) {
  if (n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n <= 32) {
    uint8_t a[16], b[16];
    std::memcpy(a, src, 16);
    std::memcpy(b, src + n - 16, 16);
    std::memcpy(dst, a, 16);
    std::memcpy(dst + n - 16, b, 16);
  } else {
    std::memcpy(dst, src, n);
  }
}

// The first L bytes of each of 'count' records of 'rs' bytes, packed.
inline void PackRecords(uint8_t* out, const uint8_t* rec, uint32_t rs, uint32_t L, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k, out += L, rec += rs) CopyRecordBytes(out, rec, L);
}

// A record a region could not hold as it stands, traced for the operation
// 'op': IDs rise strictly inside a cluster, and each lies in the cluster
// its top bits select (so no ID can stand in two clusters either). 'prev'
// is the record before it in the cluster, or null.
inline bool RefuseMisplaced(hOBJECT obj, const char* op, const DatabaseHeader* h, uint32_t i,
                            uint32_t k, const uint8_t* rec, const uint8_t* prev) {
  const uint64_t id = Load64(rec);
  const uint32_t home = tavo_cluster_of(id, h->dwIndexBits);
  if (home != i) {
    Trace(obj, kTraceError, "tavo\t%s: Cluster %d Record %d %016I64X belongs in Cluster %d", op, i,
          k, id, home);
    return true;
  }
  if (prev == nullptr) return false;
  const uint64_t before = Load64(prev);
  if (id == before) {
    Trace(obj, kTraceError, "tavo\t%s: Cluster %d Record %d %016I64X is a duplicate", op, i, k, id);
    return true;
  }
  if (id < before) {
    Trace(obj, kTraceError,
          "tavo\t%s: Cluster %d Record %d %016I64X is out of order (after %016I64X)", op, i, k, id,
          before);
    return true;
  }
  return false;
}

// Pieces of a file taken in order through the format's streaming reader,
// its buffer refilled by large reads through the platform's seam. 'io' is
// the last read's result; 'failed' says a read reported an error.
class StagedReader {
 public:
  StagedReader(platform::File* file, uint8_t* buf, uint32_t cap)
      : file_(file), in_(buf, cap, &StagedReader::Read, this) {}
  StagedReader(const StagedReader&) = delete;
  StagedReader& operator=(const StagedReader&) = delete;

  // Makes 'need' (at most cap / 2) bytes available at Next(); returns how
  // many are, fewer only at the end of the file or after a failed read.
  uint32_t Fill(uint32_t need) {
    const uint32_t n = in_.Fill(need);
    failed = in_.failed();
    return n;
  }
  uint8_t* Next() { return in_.Next(); }
  void Skip(uint32_t n) { in_.Skip(n); }

  bool failed = false;
  platform::OsResult io = {};

 private:
  static int64_t Read(void* ctx, uint8_t* buf, uint32_t n) {
    auto* self = static_cast<StagedReader*>(ctx);
    uint32_t got = 0;
    self->io = platform::os().ReadFile(self->file_, buf, n, &got);
    if (!self->io.ok()) return -1;
    return std::min(got, n);
  }
  platform::File* file_;
  format::StreamReader in_;
};

}  // namespace tavo
