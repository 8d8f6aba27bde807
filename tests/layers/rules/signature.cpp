// A header check of its own, in persistence.
// planted as: src/tavo/persistence/planted.cpp
// expect: a copy of the header's signature check
#include <cstring>
#include <tavo/format.h>
bool IsDatabase(const TavoFileHeader& h) { return std::memcmp(h.dwSignature, TAVO_FILE_SIGNATURE, 4) == 0; }
