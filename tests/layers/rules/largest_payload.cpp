// The largest payload worked out by hand, in the tool.
// planted as: tools/tavo/planted.cpp
// expect: a copy of the largest payload
#include <tavo/format.h>
#include <cstdint>
uint32_t Largest(uint32_t page) { return page - TAVO_COUNT_BYTES - 8 - TAVO_RECORD_TRAILER; }
