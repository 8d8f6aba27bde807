// The names of a database file name's shared region: the mapping name that
// traces show, "TAVO" and eight upper-case hex digits (the XOR of the four
// words of the name's MD5), and the region's own name, "TAVO" and the whole
// digest in 32 hex digits (both spelt by format/names.h), so two file
// names whose folds meet still have regions of their own. Regions of builds that named them by the mapping
// name are still found under it.
#pragma once

#include <cstdint>
#include <cstring>

#include "format/names.h"
#include "util/md5.h"

namespace tavo {

// Which step of the name's digest failed, if any.
enum class MappingHash { kOk, kInitOrUpdate, kFinalize };

// Writes the mapping name of 'fileName' (non-empty) into out[64] and, when
// 'region' is given, the region's name into region[64]; the one place that
// computes them, through the digest interface the module offers.
inline MappingHash MappingNameFor(const char* fileName, char out[64], char* region = nullptr) {
  uint8_t ctx[kMd5CallerContext];
  uint8_t digest[16];
  uint32_t size = 16;
  if (!hash_api_md5.Init(nullptr, ctx, kMd5CallerContext, 16, 0) ||
      !hash_api_md5.Update(ctx, fileName, static_cast<int32_t>(std::strlen(fileName))))
    return MappingHash::kInitOrUpdate;
  if (!hash_api_md5.Finalize(ctx, &size, digest)) return MappingHash::kFinalize;
  format::MappingName(Md5Fold(digest), out);
  if (region) format::RegionName(digest, region);
  return MappingHash::kOk;
}

}  // namespace tavo
