// An unscrambler of its own built on the step, in the tool.
// planted as: tools/tavo/planted.cpp
// expect: a copy of the scrambled block
#include <tavo/format.h>
void Unscramble(uint32_t* w, uint32_t n, uint32_t* state) {
  uint32_t t = *state;
  for (uint32_t i = 0; i < n; ++i) { const uint32_t c = w[i]; w[i] = c ^ t; t = tavo_scramble_step(t, c); }
  *state = tavo_scramble_step(*state, w[0]);
}
