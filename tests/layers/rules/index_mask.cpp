// The index mask written out again, in the region check.
// planted as: src/tavo/records/planted.cpp
// expect: a copy of the index mask
#include <cstdint>
uint32_t Mask(uint32_t bits) { return bits ? ~(0xFFFFFFFFu >> bits) : 0; }
