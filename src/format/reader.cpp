// The streaming reader and the body walk.
#include "format/reader.h"

#include <algorithm>
#include <cstring>

#include "format/scramble.h"

namespace tavo::format {

// Source bytes pass through a fixed buffer into the caller's count word or record, and a scrambled
// block is then restored in place. One running state links all blocks, so counts and records must
// be taken in file order, none skipped. After a short or failed read the source is not called
// again.
uint32_t StreamReader::Refill(uint32_t need) {
  if (!atEnd_) {
    std::memmove(buf_, buf_ + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    const uint32_t ask = cap_ - end_;
    const int64_t got = read_(ctx_, buf_ + end_, ask);
    if (got < 0) {
      failed_ = atEnd_ = true;
    } else {
      if (got < ask) atEnd_ = true;
      end_ += static_cast<uint32_t>(std::min<int64_t>(got, ask));
    }
  }
  return std::min(end_ - pos_, need);
}

bool StreamReader::Read(void* out, size_t n) {
  auto* to = static_cast<uint8_t*>(out);
  while (n > 0) {
    // Fill serves at most half the buffer: with cap_ 4096, 5000 bytes go as 2048, 2048 and 904.
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(n, cap_ / 2));
    const uint32_t got = Fill(want);
    std::memcpy(to, Next(), got);
    Skip(got);
    to += got, n -= got;
    if (got < want) return false;
  }
  return true;
}

BodyReader::BodyReader(StreamReader& in, const Header& h)
    : in_(in),
      saved_(SavedRecordBytes(h)),
      scrambled_((h.dwFlags & TAVO_FLAG_SCRAMBLE) != 0),
      state_(ScrambleSeed(h)) {}

bool BodyReader::Count(uint32_t* count) {
  uint8_t word[TAVO_COUNT_BYTES];
  if (!in_.Read(word, sizeof word)) return false;
  if (scrambled_) UnscrambleBlock(state_, word, sizeof word);
  std::memcpy(count, word, sizeof word);
  return true;
}

bool BodyReader::Record(uint8_t* out) {
  if (!in_.Read(out, saved_)) return false;
  // Reached only after a full read; a short one leaves state_ where it was.
  if (scrambled_) UnscrambleBlock(state_, out, saved_);
  return true;
}

int64_t MemorySource::Read(void* ctx, uint8_t* buf, uint32_t n) {
  auto* m = static_cast<MemorySource*>(ctx);
  // With everything taken this is 0, a short read that ends the stream in Refill.
  const size_t take = std::min<size_t>(n, m->size - m->at);
  std::memcpy(buf, m->data + m->at, take);
  m->at += take;
  return static_cast<int64_t>(take);
}

}  // namespace tavo::format
