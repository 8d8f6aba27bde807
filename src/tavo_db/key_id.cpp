// The record ID of a text key, for C and other languages: the C++ client's
// KeyId, the one place the rule is written.
#include "tavo/tavo_db.h"

#include <tavo/client.hpp>

extern "C" uint64_t tavo_key_id(const char* text, size_t len) {
  return tavo::KeyId(std::string_view(text ? text : "", text ? len : 0));
}
