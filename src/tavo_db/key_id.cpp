// The record ID of a text key: the first 8 bytes of its MD5, little-endian.
// The tool, the C++ client and the Python package all reach this one rule.
#include "tavo/tavo_db.h"

#include "util/md5.h"

extern "C" uint64_t tavo_key_id(const char* text, size_t len) {
  uint8_t digest[16];
  tavo::Md5Of(reinterpret_cast<const uint8_t*>(text ? text : ""), text ? len : 0, digest);
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = id << 8 | digest[i];
  return id;
}
