// The shared mapping's name for a database file name: "TAVO" and eight
// upper-case hex digits, the XOR of the four words of the name's MD5.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/md5.h"

namespace tavo {

// Which step of the name's digest failed, if any.
enum class MappingHash { kOk, kInitOrUpdate, kFinalize };

// Writes the mapping name of 'fileName' (non-empty) into out[64]; the one
// place that computes it, through the digest interface the module offers.
inline MappingHash MappingNameFor(const char* fileName, char out[64]) {
  uint8_t ctx[kMd5CallerContext];
  uint8_t digest[16];
  uint32_t size = 16;
  if (!hash_api_md5.Init(nullptr, ctx, kMd5CallerContext, 16, 0) ||
      !hash_api_md5.Update(ctx, fileName, static_cast<int32_t>(std::strlen(fileName))))
    return MappingHash::kInitOrUpdate;
  if (!hash_api_md5.Finalize(ctx, &size, digest)) return MappingHash::kFinalize;
  std::snprintf(out, 64, "TAVO%08X", Md5Fold(digest));
  return MappingHash::kOk;
}

}  // namespace tavo
