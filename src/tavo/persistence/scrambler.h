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

void ScrambleWords(hOBJECT obj, void* buf, uint32_t len);
void UnscrambleWords(hOBJECT obj, void* buf, uint32_t len);
void ScrambledCopy(hOBJECT obj, void* dst, const void* src, uint32_t len, uint32_t* copied);
// Shapes of the platform's write and read with the object in front; the
// result is non-zero for success, callers judge by the count alone.
uint32_t ScrambledWriteFile(hOBJECT obj, platform::File* f, void* buf, uint32_t len,
                            uint32_t* written, void* overlapped);
uint32_t ScrambledReadFile(hOBJECT obj, platform::File* f, void* buf, uint32_t len, uint32_t* read,
                           void* overlapped);

}  // namespace tavo
