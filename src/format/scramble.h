// The scrambled body of a file, block by block (the rule is written out in
// <tavo/format.h>): the word chains and the block operations that Save and
// Load run over whole buffers, and the tool's reader and the fuzz targets
// run record by record. Inline: Save and Load run them on every record.
#pragma once

#include <tavo/format.h>

#include <cstdint>
#include <cstring>

namespace tavo::format {

namespace detail {
inline uint32_t Word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void SetWord(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
}  // namespace detail

// The first state of a file's body: the first word of its CheckSum.
inline uint32_t ScrambleSeed(const TavoFileHeader& h) { return detail::Word(h.CheckSum); }

// The word chains from state 's' over 'len' bytes in place; trailing bytes
// after the last whole word are neither changed nor chained. Each step is
// fed by the scrambled word, both ways.
inline void ScrambleChain(uint32_t s, uint8_t* p, uint32_t len) {
  for (uint32_t i = 0; i + 4 <= len; i += 4) {
    const uint32_t c = detail::Word(p + i) ^ s;
    detail::SetWord(p + i, c);
    s = tavo_scramble_step(s, c);
  }
}
inline void UnscrambleChain(uint32_t s, uint8_t* p, uint32_t len) {
  for (uint32_t i = 0; i + 4 <= len; i += 4) {
    const uint32_t c = detail::Word(p + i);
    detail::SetWord(p + i, c ^ s);
    s = tavo_scramble_step(s, c);
  }
}

// One block of a body (a count word or a saved record) scrambled or
// restored in place, with the running state moved past it by the block's
// first plain word (0 for a block shorter than a word).
inline void ScrambleBlock(uint32_t& state, uint8_t* p, uint32_t len) {
  const uint32_t first = len >= 4 ? detail::Word(p) : 0;
  ScrambleChain(state, p, len);
  state = tavo_scramble_step(state, first);
}
inline void UnscrambleBlock(uint32_t& state, uint8_t* p, uint32_t len) {
  UnscrambleChain(state, p, len);
  state = tavo_scramble_step(state, len >= 4 ? detail::Word(p) : 0);
}

}  // namespace tavo::format
