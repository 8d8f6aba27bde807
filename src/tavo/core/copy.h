// Copies of a few bytes, inline: the record path copies payloads, IDs and
// one record's journal image, of sizes known only at run time and mostly
// 8 to 32 bytes, where the library call costs more than the copy itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavo {

// memcpy(dst, src, n) for ranges that do not overlap (every word is loaded
// before the first store, so they may); n 0 with null pointers is allowed.
inline void CopyBytes(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (n - 8 <= 8) {  // 8..16: two words that may overlap
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
    return;
  }
  if (n - 17 <= 15) {  // 17..32: two 16-byte blocks
    uint64_t a[2], b[2];
    std::memcpy(a, s, 16);
    std::memcpy(b, s + n - 16, 16);
    std::memcpy(d, a, 16);
    std::memcpy(d + n - 16, b, 16);
    return;
  }
  if (n) std::memcpy(d, s, n);
}

}  // namespace tavo
