// The one streaming reader of database files: the module's Load, the
// tool's scan and recovery and the fuzz targets take a file's bytes through
// it. A fixed buffer is refilled by large reads from a source the caller
// gives (the module's system-call seam, a descriptor, bytes in memory), so
// the memory used never depends on a header field; on top of it, the body
// walk that yields each cluster's count word and each saved record
// unscrambled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/header.h"

namespace tavo::format {

// Reads up to 'n' bytes of the source into 'buf'. Returns how many, fewer
// than 'n' only at the source's end; -1 after an error (the source keeps
// what it was).
using ReadFn = int64_t (*)(void* ctx, uint8_t* buf, uint32_t n);

class StreamReader {
 public:
  StreamReader(uint8_t* buf, uint32_t cap, ReadFn read, void* ctx)
      : buf_(buf), cap_(cap), read_(read), ctx_(ctx) {}

  // Makes 'need' (at most cap / 2) bytes available at Next(), reading once
  // when they are not held; returns how many are, fewer only at the end of
  // the source or after a failed read. Inline when they are held: a load
  // asks twice a cluster.
  uint32_t Fill(uint32_t need) { return end_ - pos_ >= need ? need : Refill(need); }
  uint8_t* Next() { return buf_ + pos_; }
  void Skip(uint32_t n) {
    pos_ += n;
    consumed_ += n;
  }
  // Copies the next 'n' bytes (any number) to 'out'; false when the source
  // ends or fails first.
  bool Read(void* out, size_t n);

  bool failed() const { return failed_; }          // a read reported an error
  uint64_t consumed() const { return consumed_; }  // bytes taken so far

 private:
  uint32_t Refill(uint32_t need);

  uint8_t* buf_;
  uint32_t cap_;
  ReadFn read_;
  void* ctx_;
  uint32_t pos_ = 0;  // next unread byte in buf_
  uint32_t end_ = 0;  // bytes held in buf_
  uint64_t consumed_ = 0;
  bool atEnd_ = false;
  bool failed_ = false;
};

// The cluster images of a body in file order, as a walk: for each cluster
// Count(), then that many Record()s. Unscrambles when the header says the
// body is scrambled; checks nothing (the caller judges counts and IDs).
class BodyReader {
 public:
  BodyReader(StreamReader& in, const Header& h);
  // The next count word; false when the source ends or fails inside it.
  bool Count(uint32_t* count);
  // The next saved record (SavedRecordBytes of the header) into 'out';
  // false when the source ends or fails inside it.
  bool Record(uint8_t* out);
  uint32_t savedBytes() const { return saved_; }

 private:
  StreamReader& in_;
  uint32_t saved_;
  bool scrambled_;
  uint32_t state_;
};

// A source over bytes in memory (ctx: a MemorySource).
struct MemorySource {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  static int64_t Read(void* ctx, uint8_t* buf, uint32_t n);
};

// The ID of a saved record (its first 8 bytes, little-endian).
inline uint64_t SavedId(const uint8_t* rec) {
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = id << 8 | rec[i];
  return id;
}

}  // namespace tavo::format
