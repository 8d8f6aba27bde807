// The MD5 hash interface over a caller-owned context: Init, Update and the
// two finishers, all reporting 1 or 0 and never tracing.
#include <cstddef>
#include <cstring>

#include "util/md5.h"

namespace tavo {
namespace {

// The 88-byte context as it lies in the caller's area. Callers reserve a
// plain byte array (any alignment), so it is copied in and out, never
// accessed in place.
struct MD5Context {
  uint32_t dwBitsLow;  // input length in bits, low word first
  uint32_t dwBitsHigh;
  uint32_t state[4];                // chaining words A..D
  uint8_t buffer[md5::kBlockSize];  // bytes of the incomplete block
};
static_assert(sizeof(MD5Context) == kMd5ContextSize);
static_assert(offsetof(MD5Context, state) == 8);
static_assert(offsetof(MD5Context, buffer) == 24);

constexpr int32_t kDigestSize = 16;

MD5Context LoadContext(const void* ctx) {
  MD5Context c;
  std::memcpy(&c, ctx, sizeof c);
  return c;
}

void StoreContext(void* ctx, const MD5Context& c) { std::memcpy(ctx, &c, sizeof c); }

uint64_t BitCount(const MD5Context& c) { return uint64_t{c.dwBitsHigh} << 32 | c.dwBitsLow; }

// Padding and length into 'c', digest to 'digest'. The bit count is left
// as it was before the padding.
void FinishContext(MD5Context& c, void* digest) {
  const size_t tailLen = c.dwBitsLow / 8 % md5::kBlockSize;
  uint8_t out[kDigestSize];
  md5::Finish(c.state, c.buffer, tailLen, BitCount(c), out);
  std::memcpy(digest, out, sizeof out);
}

bool FinisherArgsOk(const uint32_t* pSize, const void* digest) {
  return pSize != nullptr && *pSize >= static_cast<uint32_t>(kDigestSize) && digest != nullptr;
}

int32_t Md5Init(void* /*reserved*/, void* ctx, uint32_t ctxSize, int32_t digestSize,
                uint32_t flags) {
  if (ctxSize < kMd5ContextSize || digestSize != kDigestSize || flags != 0) return 0;
  MD5Context c{};
  c.state[0] = md5::kInitA;
  c.state[1] = md5::kInitB;
  c.state[2] = md5::kInitC;
  c.state[3] = md5::kInitD;
  StoreContext(ctx, c);
  return 1;
}

int32_t Md5Update(void* ctx, const void* data, int32_t len) {
  if (len <= 0) return 1;
  MD5Context c = LoadContext(ctx);
  const auto* in = static_cast<const uint8_t*>(data);
  size_t left = static_cast<size_t>(len);
  size_t used = c.dwBitsLow / 8 % md5::kBlockSize;

  const uint32_t addBits = static_cast<uint32_t>(left) << 3;
  c.dwBitsHigh += static_cast<uint32_t>(left >> 29);
  c.dwBitsLow += addBits;
  if (c.dwBitsLow < addBits) ++c.dwBitsHigh;

  if (used != 0) {
    const size_t room = md5::kBlockSize - used;
    if (left < room) {
      std::memcpy(c.buffer + used, in, left);
      StoreContext(ctx, c);
      return 1;
    }
    std::memcpy(c.buffer + used, in, room);
    md5::Transform(c.state, c.buffer);
    in += room;
    left -= room;
  }
  // Whole blocks straight from the caller's memory.
  for (; left >= md5::kBlockSize; in += md5::kBlockSize, left -= md5::kBlockSize) {
    md5::Transform(c.state, in);
  }
  std::memcpy(c.buffer, in, left);
  StoreContext(ctx, c);
  return 1;
}

int32_t Md5FinalizeCopy(void* ctx, uint32_t* pSize, void* digest) {
  if (!FinisherArgsOk(pSize, digest)) return 0;
  MD5Context copy = LoadContext(ctx);
  *pSize = kDigestSize;
  FinishContext(copy, digest);
  return 1;
}

// The context is spent afterwards but deliberately not cleared.
int32_t Md5Finalize(void* ctx, uint32_t* pSize, void* digest) {
  if (!FinisherArgsOk(pSize, digest)) return 0;
  MD5Context c = LoadContext(ctx);
  *pSize = kDigestSize;
  FinishContext(c, digest);
  StoreContext(ctx, c);
  return 1;
}

}  // namespace

const hash_api hash_api_md5 = {Md5Init, Md5Update, Md5FinalizeCopy, Md5Finalize, kMd5ContextSize};

}  // namespace tavo
