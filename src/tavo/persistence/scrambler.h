// The file scrambler: the step, the word chains and the block operations
// Save and Load run over whole buffers under their own fault guard.
#pragma once

#include "tavo/storage/layout.h"

namespace tavo {

// The scrambler's one step, (s + v) XOR v: the chain inside a block (fed by
// each scrambled word) and the state between blocks (moved by the block's
// first plain word). Readers of scrambled files outside the module use it too.
inline uint32_t ScrambleStep(uint32_t s, uint32_t v) { return tavo_scramble_step(s, v); }

// The word chains from state 's' over 'len' bytes in place; trailing bytes
// after the last whole word are neither changed nor chained.
inline void ScrambleChain(uint32_t s, uint8_t* p, uint32_t len) {
  for (uint32_t i = 0; i + 4 <= len; i += 4) {
    const uint32_t c = Load32(p + i) ^ s;
    Store32(p + i, c);
    s = ScrambleStep(s, c);  // fed by the scrambled word both ways
  }
}
inline void UnscrambleChain(uint32_t s, uint8_t* p, uint32_t len) {
  for (uint32_t i = 0; i + 4 <= len; i += 4) {
    const uint32_t c = Load32(p + i);
    Store32(p + i, c ^ s);
    s = ScrambleStep(s, c);
  }
}

// One block of a file body (a count word or a saved record) scrambled or
// restored in place, with the running state moved past it by the block's
// first plain word. The bulk paths of Save and Load run these over whole
// buffers, block by block in file order, under their own fault guard.
inline void ScrambleBlock(uint32_t& state, uint8_t* p, uint32_t len) {
  const uint32_t first = len >= 4 ? Load32(p) : 0;
  ScrambleChain(state, p, len);
  state = ScrambleStep(state, first);
}
inline void UnscrambleBlock(uint32_t& state, uint8_t* p, uint32_t len) {
  UnscrambleChain(state, p, len);
  state = ScrambleStep(state, len >= 4 ? Load32(p) : 0);
}

}  // namespace tavo
