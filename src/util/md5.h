// MD5 (RFC 1321) behind the hash interface, a constexpr one-shot form for
// digests that are fixed at build time, and the digest's 32-bit fold.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo {

struct hash_api {
  // reserved (null), context, context size, digest size (16), flags (0).
  int32_t (*Init)(void* reserved, void* ctx, uint32_t ctxSize, int32_t digestSize, uint32_t flags);
  int32_t (*Update)(void* ctx, const void* data, int32_t len);
  // context, in/out digest size, digest buffer.
  int32_t (*FinalizeCopy)(void* ctx, uint32_t* pSize, void* digest);
  int32_t (*Finalize)(void* ctx, uint32_t* pSize, void* digest);
  uint32_t dwContextSize;  // 88
};

extern const hash_api hash_api_md5;

constexpr uint32_t kMd5ContextSize = 88;
constexpr uint32_t kMd5CallerContext = 128;  // every caller reserves 128 bytes

// One-shot digest, usable in constant expressions.
constexpr void Md5Of(const uint8_t* data, size_t len, uint8_t out[16]);

// The digest folded to 32 bits: the XOR of its four little-endian words
// (the eight hex digits of a mapping name).
constexpr uint32_t Md5Fold(const uint8_t digest[16]);

}  // namespace tavo

#include "util/md5_impl.h"
