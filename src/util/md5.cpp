// The MD5 hash interface over a caller-owned context: Init, Update and the
// two finishers, all reporting 1 or 0 and never tracing.
#include <cstddef>
#include <cstring>

#include "util/md5.h"

namespace tavo {
namespace {

// The 88-byte context as it lies in the caller's area: the input length in
// bits (low word first), the chaining words A..D, then the bytes of the
// incomplete block. Callers reserve a plain byte array of any alignment, so
// the fields are reached by offset with unaligned loads and stores, in
// place: an update touches only the words it changes, never a copy of the
// whole context.
constexpr size_t kBitsAt = 0;
constexpr size_t kStateAt = 8;
constexpr size_t kBufferAt = 24;
static_assert(kBufferAt + md5::kBlockSize == kMd5ContextSize);

constexpr int32_t kDigestSize = 16;

uint64_t GetBits(const uint8_t* c) {
  uint32_t w[2];
  std::memcpy(w, c + kBitsAt, sizeof w);
  return uint64_t{w[1]} << 32 | w[0];
}

void PutBits(uint8_t* c, uint64_t bits) {
  const uint32_t w[2] = {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
  std::memcpy(c + kBitsAt, w, sizeof w);
}

void GetState(const uint8_t* c, uint32_t state[4]) { std::memcpy(state, c + kStateAt, 16); }
void PutState(uint8_t* c, const uint32_t state[4]) { std::memcpy(c + kStateAt, state, 16); }

// Padding and length from the context 'c' into 'state', digest to 'digest'.
// The context itself is only read.
void FinishInto(const uint8_t* c, uint32_t state[4], void* digest) {
  const uint64_t bits = GetBits(c);
  uint8_t out[kDigestSize];
  md5::Finish(state, c + kBufferAt, bits / 8 % md5::kBlockSize, bits, out);
  std::memcpy(digest, out, sizeof out);
}

bool FinisherArgsOk(const uint32_t* pSize, const void* digest) {
  return pSize != nullptr && *pSize >= static_cast<uint32_t>(kDigestSize) && digest != nullptr;
}

int32_t Md5Init(void* /*reserved*/, void* ctx, uint32_t ctxSize, int32_t digestSize,
                uint32_t flags) {
  if (ctxSize < kMd5ContextSize || digestSize != kDigestSize || flags != 0) return 0;
  auto* c = static_cast<uint8_t*>(ctx);
  const uint32_t init[4] = {md5::kInitA, md5::kInitB, md5::kInitC, md5::kInitD};
  std::memset(c, 0, kMd5ContextSize);
  PutState(c, init);
  return 1;
}

int32_t Md5Update(void* ctx, const void* data, int32_t len) {
  if (len <= 0) return 1;
  auto* c = static_cast<uint8_t*>(ctx);
  uint8_t* buffer = c + kBufferAt;
  const auto* in = static_cast<const uint8_t*>(data);
  size_t left = static_cast<size_t>(len);
  const uint64_t bits = GetBits(c);
  const size_t used = bits / 8 % md5::kBlockSize;
  PutBits(c, bits + uint64_t{left} * 8);

  if (used + left < md5::kBlockSize) {
    std::memcpy(buffer + used, in, left);
    return 1;
  }
  uint32_t state[4];
  GetState(c, state);
  if (used != 0) {
    const size_t room = md5::kBlockSize - used;
    std::memcpy(buffer + used, in, room);
    md5::Transform(state, buffer);
    in += room;
    left -= room;
  }
  // Whole blocks straight from the caller's memory.
  const size_t blocks = left / md5::kBlockSize;
  md5::TransformBlocks(state, in, blocks);
  in += blocks * md5::kBlockSize;
  left -= blocks * md5::kBlockSize;
  std::memcpy(buffer, in, left);
  PutState(c, state);
  return 1;
}

int32_t Md5FinalizeCopy(void* ctx, uint32_t* pSize, void* digest) {
  if (!FinisherArgsOk(pSize, digest)) return 0;
  const auto* c = static_cast<const uint8_t*>(ctx);
  uint32_t state[4];
  GetState(c, state);
  *pSize = kDigestSize;
  FinishInto(c, state, digest);
  return 1;
}

// The context is spent afterwards but deliberately not cleared: A..D hold
// the final chaining words, the bit count and buffer stay as they were.
int32_t Md5Finalize(void* ctx, uint32_t* pSize, void* digest) {
  if (!FinisherArgsOk(pSize, digest)) return 0;
  auto* c = static_cast<uint8_t*>(ctx);
  uint32_t state[4];
  GetState(c, state);
  *pSize = kDigestSize;
  FinishInto(c, state, digest);
  PutState(c, state);
  return 1;
}

}  // namespace

const hash_api hash_api_md5 = {Md5Init, Md5Update, Md5FinalizeCopy, Md5Finalize, kMd5ContextSize};

}  // namespace tavo
