// The file scrambler: the step, the word chains and the guarded block
// operations Save and Load use.
#pragma once

#include "platform/platform.h"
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

void ScrambleWords(hOBJECT obj, void* buf, uint32_t len);
void UnscrambleWords(hOBJECT obj, void* buf, uint32_t len);
void ScrambledCopy(hOBJECT obj, void* dst, const void* src, uint32_t len, uint32_t* copied);
// Shapes of the platform's write and read with the object in front; the
// result is non-zero for success, callers judge by the count alone. 'io'
// (may be null) gets the platform's result for the failure trace.
uint32_t ScrambledWriteFile(hOBJECT obj, platform::File* f, void* buf, uint32_t len,
                            uint32_t* written, platform::OsResult* io);
uint32_t ScrambledReadFile(hOBJECT obj, platform::File* f, void* buf, uint32_t len, uint32_t* read,
                           platform::OsResult* io);

}  // namespace tavo
