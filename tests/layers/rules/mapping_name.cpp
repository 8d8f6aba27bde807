// A mapping name spelt by hand, in storage.
// planted as: src/tavo/storage/planted.cpp
// expect: a copy of a name's text
#include <cstdio>
#include <cstdint>
void Name(char* out, uint32_t fold) { std::snprintf(out, 64, "TAVO%08X", fold); }
