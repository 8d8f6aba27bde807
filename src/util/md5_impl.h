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

[[gnu::always_inline]] constexpr uint32_t Rotl(uint32_t x, unsigned n) {
  return (x << n) | (x >> (32 - n));
}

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

// The four round functions, each a step a = b + rotl(a + f(b, c, d) + x + k, s),
// with x + k folded by the caller. Written so the work that does not wait
// for b (the chain's newest word) can start early: in round 2 the c & ~d
// half is added before b & d (the halves never share a bit, so + is |).
template <unsigned S>
[[gnu::always_inline]] constexpr void R1(uint32_t& a, uint32_t b, uint32_t c, uint32_t d,
                                         uint32_t xk) {
  a += xk + (d ^ (b & (c ^ d)));
  a = Rotl(a, S) + b;
}
template <unsigned S>
[[gnu::always_inline]] constexpr void R2(uint32_t& a, uint32_t b, uint32_t c, uint32_t d,
                                         uint32_t xk) {
  a += xk + (c & ~d);
  a += b & d;
  a = Rotl(a, S) + b;
}
template <unsigned S>
[[gnu::always_inline]] constexpr void R3(uint32_t& a, uint32_t b, uint32_t c, uint32_t d,
                                         uint32_t xk) {
  a += xk + (b ^ c ^ d);
  a = Rotl(a, S) + b;
}
template <unsigned S>
[[gnu::always_inline]] constexpr void R4(uint32_t& a, uint32_t b, uint32_t c, uint32_t d,
                                         uint32_t xk) {
  a += xk + (c ^ (b | ~d));
  a = Rotl(a, S) + b;
}

// 'blocks' whole 64-byte blocks from 'p' into the chaining words
// state[0..3] (A..D), which stay in registers from block to block. The 64
// steps are spelled out: the constants are floor(abs(sin(i + 1)) * 2^32),
// the rotations those of RFC 1321.
constexpr void TransformBlocks(uint32_t state[4], const uint8_t* p, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks != 0; --blocks, p += kBlockSize) {
    uint32_t x[16] = {};
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(p + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    R1<7>(a, b, c, d, x[0] + 0xD76AA478u);
    R1<12>(d, a, b, c, x[1] + 0xE8C7B756u);
    R1<17>(c, d, a, b, x[2] + 0x242070DBu);
    R1<22>(b, c, d, a, x[3] + 0xC1BDCEEEu);
    R1<7>(a, b, c, d, x[4] + 0xF57C0FAFu);
    R1<12>(d, a, b, c, x[5] + 0x4787C62Au);
    R1<17>(c, d, a, b, x[6] + 0xA8304613u);
    R1<22>(b, c, d, a, x[7] + 0xFD469501u);
    R1<7>(a, b, c, d, x[8] + 0x698098D8u);
    R1<12>(d, a, b, c, x[9] + 0x8B44F7AFu);
    R1<17>(c, d, a, b, x[10] + 0xFFFF5BB1u);
    R1<22>(b, c, d, a, x[11] + 0x895CD7BEu);
    R1<7>(a, b, c, d, x[12] + 0x6B901122u);
    R1<12>(d, a, b, c, x[13] + 0xFD987193u);
    R1<17>(c, d, a, b, x[14] + 0xA679438Eu);
    R1<22>(b, c, d, a, x[15] + 0x49B40821u);
    R2<5>(a, b, c, d, x[1] + 0xF61E2562u);
    R2<9>(d, a, b, c, x[6] + 0xC040B340u);
    R2<14>(c, d, a, b, x[11] + 0x265E5A51u);
    R2<20>(b, c, d, a, x[0] + 0xE9B6C7AAu);
    R2<5>(a, b, c, d, x[5] + 0xD62F105Du);
    R2<9>(d, a, b, c, x[10] + 0x02441453u);
    R2<14>(c, d, a, b, x[15] + 0xD8A1E681u);
    R2<20>(b, c, d, a, x[4] + 0xE7D3FBC8u);
    R2<5>(a, b, c, d, x[9] + 0x21E1CDE6u);
    R2<9>(d, a, b, c, x[14] + 0xC33707D6u);
    R2<14>(c, d, a, b, x[3] + 0xF4D50D87u);
    R2<20>(b, c, d, a, x[8] + 0x455A14EDu);
    R2<5>(a, b, c, d, x[13] + 0xA9E3E905u);
    R2<9>(d, a, b, c, x[2] + 0xFCEFA3F8u);
    R2<14>(c, d, a, b, x[7] + 0x676F02D9u);
    R2<20>(b, c, d, a, x[12] + 0x8D2A4C8Au);
    R3<4>(a, b, c, d, x[5] + 0xFFFA3942u);
    R3<11>(d, a, b, c, x[8] + 0x8771F681u);
    R3<16>(c, d, a, b, x[11] + 0x6D9D6122u);
    R3<23>(b, c, d, a, x[14] + 0xFDE5380Cu);
    R3<4>(a, b, c, d, x[1] + 0xA4BEEA44u);
    R3<11>(d, a, b, c, x[4] + 0x4BDECFA9u);
    R3<16>(c, d, a, b, x[7] + 0xF6BB4B60u);
    R3<23>(b, c, d, a, x[10] + 0xBEBFBC70u);
    R3<4>(a, b, c, d, x[13] + 0x289B7EC6u);
    R3<11>(d, a, b, c, x[0] + 0xEAA127FAu);
    R3<16>(c, d, a, b, x[3] + 0xD4EF3085u);
    R3<23>(b, c, d, a, x[6] + 0x04881D05u);
    R3<4>(a, b, c, d, x[9] + 0xD9D4D039u);
    R3<11>(d, a, b, c, x[12] + 0xE6DB99E5u);
    R3<16>(c, d, a, b, x[15] + 0x1FA27CF8u);
    R3<23>(b, c, d, a, x[2] + 0xC4AC5665u);
    R4<6>(a, b, c, d, x[0] + 0xF4292244u);
    R4<10>(d, a, b, c, x[7] + 0x432AFF97u);
    R4<15>(c, d, a, b, x[14] + 0xAB9423A7u);
    R4<21>(b, c, d, a, x[5] + 0xFC93A039u);
    R4<6>(a, b, c, d, x[12] + 0x655B59C3u);
    R4<10>(d, a, b, c, x[3] + 0x8F0CCC92u);
    R4<15>(c, d, a, b, x[10] + 0xFFEFF47Du);
    R4<21>(b, c, d, a, x[1] + 0x85845DD1u);
    R4<6>(a, b, c, d, x[8] + 0x6FA87E4Fu);
    R4<10>(d, a, b, c, x[15] + 0xFE2CE6E0u);
    R4<15>(c, d, a, b, x[6] + 0xA3014314u);
    R4<21>(b, c, d, a, x[13] + 0x4E0811A1u);
    R4<6>(a, b, c, d, x[4] + 0xF7537E82u);
    R4<10>(d, a, b, c, x[11] + 0xBD3AF235u);
    R4<15>(c, d, a, b, x[2] + 0x2AD7D2BBu);
    R4<21>(b, c, d, a, x[9] + 0xEB86D391u);
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

constexpr void Transform(uint32_t state[4], const uint8_t* block) {
  TransformBlocks(state, block, 1);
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
  md5::TransformBlocks(state, data, whole / md5::kBlockSize);
  md5::Finish(state, data + whole, len - whole, uint64_t{len} * 8, out);
}

constexpr uint32_t Md5Fold(const uint8_t digest[16]) {
  uint32_t u = 0;
  for (int w = 0; w < 4; ++w) u ^= md5::LoadLe32(digest + 4 * w);
  return u;
}

}  // namespace tavo
