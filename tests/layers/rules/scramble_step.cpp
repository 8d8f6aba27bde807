// The scrambler's step written out, in the tool.
// planted as: tools/tavo/planted.cpp
// expect: a copy of the scrambler's step
#include <cstdint>
uint32_t Step(uint32_t s, uint32_t c) { return (s + c) ^ c; }
