// A doubling of the header written out in storage.
// planted as: src/tavo/storage/planted.cpp
// expect: a copy of the doubled header
#include <tavo/format.h>
void Grow(TavoFileHeader* h) { h->dwIndexBits += 1; h->dwClusters *= 2; }
