// The shared mapping's name for a database file name: "TAVO" and eight
// upper-case hex digits, the XOR of the four words of the name's MD5.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/md5.h"

namespace tavo {

inline uint32_t MappingUnique(const uint8_t digest[16]) {
  uint32_t u = 0;
  for (int w = 0; w < 4; ++w) {
    uint32_t v;
    std::memcpy(&v, digest + 4 * w, 4);
    u ^= v;
  }
  return u;
}

// Writes the mapping name of 'fileName' (non-empty) into out[64].
inline void MappingNameFor(const char* fileName, char out[64]) {
  uint8_t digest[16];
  Md5Of(reinterpret_cast<const uint8_t*>(fileName), std::strlen(fileName), digest);
  std::snprintf(out, 64, "TAVO%08X", MappingUnique(digest));
}

}  // namespace tavo
