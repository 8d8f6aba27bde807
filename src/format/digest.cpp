// The file's digest over the hash interface of util/md5.h.
#include "format/digest.h"

#include <cstring>

#include "util/md5.h"

namespace tavo::format {

// Runs one MD5 over a context kept inside the object: Begin opens it with the header area, Records
// and Images add to it, and Finish closes it. The first refusal clears ok_, after which feeds hash
// nothing and Finish returns false. Only Begin can set a cleared ok_ again.
static_assert(Digest::kContextBytes >= kMd5CallerContext);

bool Digest::Begin(const Header& h) {
  ok_ = hash_api_md5.Init(nullptr, ctx_, kMd5CallerContext, 16, 0) != 0;
  Header local;
  std::memcpy(&local, &h, sizeof local);
  std::memset(local.CheckSum, 0, sizeof local.CheckSum);
  local.dwClients = 0;
  if (!Records(&local, sizeof local)) return false;
  static const uint8_t kZeros[4096] = {};
  // With a dwHeaderSize of 4096 the 80 header bytes leave 4016 zero bytes, fed in one piece.
  for (uint32_t rest = h.dwHeaderSize > sizeof local ? h.dwHeaderSize - sizeof local : 0; rest;) {
    const uint32_t n = rest < sizeof kZeros ? rest : static_cast<uint32_t>(sizeof kZeros);
    if (!Records(kZeros, n)) return false;
    rest -= n;
  }
  return true;
}

bool Digest::Records(const void* records, size_t n) {
  // The hash takes at most 2^31 - 1 bytes a call.
  constexpr size_t kMost = size_t{1} << 30;
  for (const auto* p = static_cast<const uint8_t*>(records); ok_ && n;) {
    const size_t take = n < kMost ? n : kMost;
    ok_ = hash_api_md5.Update(ctx_, p, static_cast<int32_t>(take)) != 0;
    p += take, n -= take;
  }
  return ok_;
}

bool Digest::Images(const uint8_t* from, const uint8_t* to, uint32_t savedBytes) {
  while (ok_ && from < to) {
    uint32_t n;
    std::memcpy(&n, from, sizeof n);
    from += TAVO_COUNT_BYTES;
    if (n) Records(from, size_t{n} * savedBytes);
    from += size_t{n} * savedBytes;
  }
  return ok_;
}

bool Digest::Finish(uint8_t out[16]) {
  uint32_t size = 16;
  const bool done = ok_ && hash_api_md5.Finalize(ctx_, &size, out) != 0;
  // Cleared on success too, so a finished context takes no more bytes and yields no second digest
  // before Begin.
  ok_ = false;
  return done;
}

}  // namespace tavo::format
