// A digest of the header and records fed by hand, in persistence.
// planted as: src/tavo/persistence/planted.cpp
// expect: a copy of the file's digest
#include <tavo/format.h>
#include "util/md5.h"
bool Begin(uint8_t* ctx, const TavoFileHeader& h) {
  return tavo::hash_api_md5.Init(nullptr, ctx, 128, 16, 0) && tavo::hash_api_md5.Update(ctx, &h, 80);
}
