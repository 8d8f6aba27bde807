// The staging buffer through which Save and Load move a file body in large
// pieces: its size, the packing of saved records (a record without its
// access count) and the reader that refills it from a file.
#pragma once

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "tavo/storage/layout.h"

namespace tavo {

// Bytes moved per read or write: a million records take a few hundred
// calls, and the buffer stays in the second-level cache while it is
// digested and scrambled. At least two clusters, so a whole cluster image
// (always shorter than its cluster) and the header always fit.
inline uint32_t StagingSize(uint32_t clusterSize) {
  return std::max<uint32_t>(64u << 10, 2 * clusterSize);
}

// The first L bytes of each of 'count' records of 'rs' bytes, packed.
inline void PackRecords(uint8_t* out, const uint8_t* rec, uint32_t rs, uint32_t L, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k, out += L, rec += rs) std::memcpy(out, rec, L);
}

// Pieces of a file taken in order from a buffer refilled by large reads.
struct StagedReader {
  platform::File* file;
  uint8_t* buf;
  uint32_t cap;
  uint32_t pos = 0;  // next unread byte in buf
  uint32_t end = 0;  // bytes held in buf
  bool atEnd = false;
  bool failed = false;         // a read reported an error
  platform::OsResult io = {};  // the last read's result

  // Makes 'need' (at most cap / 2) bytes available at Next(), reading once
  // when they are not held; returns how many are, fewer only at the end of
  // the file or after a failed read.
  uint32_t Fill(uint32_t need) {
    if (end - pos < need && !atEnd) {
      std::memmove(buf, buf + pos, end - pos);
      end -= pos;
      pos = 0;
      const uint32_t ask = cap - end;
      uint32_t got = 0;
      io = platform::os().ReadFile(file, buf + end, ask, &got);
      if (!io.ok())
        failed = atEnd = true;
      else if (got < ask)
        atEnd = true;
      end += std::min(got, ask);
    }
    return std::min(end - pos, need);
  }
  uint8_t* Next() { return buf + pos; }
  void Skip(uint32_t n) { pos += n; }
};

}  // namespace tavo
