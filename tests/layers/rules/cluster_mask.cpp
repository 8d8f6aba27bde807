// The hot path's old spelling of the cluster rule, in storage.
// planted as: src/tavo/storage/planted.cpp
// expect: a copy of the cluster of an ID
#include <cstdint>
struct H { uint32_t dwIndexBits, dwIndexMask; };
uint32_t Index(const H* h, uint32_t high) { return (high & h->dwIndexMask) >> ((32 - h->dwIndexBits) % 32); }
