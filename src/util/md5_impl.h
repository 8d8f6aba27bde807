// The constexpr core of MD5 (RFC 1321): the block transform, the padding and
// the one-shot digest. Included by md5.h; the hash interface builds on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo::md5 {

// Chaining words A..D before the first block.
inline constexpr uint32_t kInitA = 0x67452301u;
inline constexpr uint32_t kInitB = 0xEFCDAB89u;
inline constexpr uint32_t kInitC = 0x98BADCFEu;
inline constexpr uint32_t kInitD = 0x10325476u;

inline constexpr size_t kBlockSize = 64;
// Padding ends a block with the 8-byte bit count at this offset.
inline constexpr size_t kLengthOffset = 56;

// floor(abs(sin(i + 1)) * 2^32) for round step i.
inline constexpr uint32_t kSine[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391};

// Left-rotation amounts, four per round.
inline constexpr uint8_t kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Byte-wise little-endian load: valid in constant expressions and for
// unaligned caller data; compilers fold it into one load.
constexpr uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// One 64-byte block into the chaining words state[0..3] (A..D).
constexpr void Transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16] = {};
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned round = i / 16;
    uint32_t f = 0;
    unsigned g = 0;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    const uint32_t rotated = Rotl(a + f + kSine[i] + x[g], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Finishes a digest: 'tail' holds the tailLen (< 64) bytes after the last
// whole block, 'bitCount' the input length in bits before padding. Writes
// the chaining words little-endian, A first.
constexpr void Finish(uint32_t state[4], const uint8_t* tail, size_t tailLen, uint64_t bitCount,
                      uint8_t out[16]) {
  uint8_t block[kBlockSize] = {};
  for (size_t i = 0; i < tailLen; ++i) block[i] = tail[i];
  block[tailLen] = 0x80;
  if (tailLen >= kLengthOffset) {
    // No room left for the count: it goes into a block of its own.
    Transform(state, block);
    for (auto& byte : block) byte = 0;
  }
  StoreLe32(block + kLengthOffset, static_cast<uint32_t>(bitCount));
  StoreLe32(block + kLengthOffset + 4, static_cast<uint32_t>(bitCount >> 32));
  Transform(state, block);
  for (int i = 0; i < 4; ++i) StoreLe32(out + 4 * i, state[i]);
}

}  // namespace tavo::md5

namespace tavo {

constexpr void Md5Of(const uint8_t* data, size_t len, uint8_t out[16]) {
  uint32_t state[4] = {md5::kInitA, md5::kInitB, md5::kInitC, md5::kInitD};
  const size_t whole = len - len % md5::kBlockSize;
  for (size_t off = 0; off < whole; off += md5::kBlockSize) md5::Transform(state, data + off);
  md5::Finish(state, data + whole, len - whole, uint64_t{len} * 8, out);
}

}  // namespace tavo
