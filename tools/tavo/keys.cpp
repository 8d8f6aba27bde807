// Text keys as IDs: the first 8 bytes of the key's MD5, little-endian.
#include "session.h"
#include "util/md5.h"

namespace tavotool {

uint64_t KeyId(std::string_view text) {
  uint8_t digest[16];
  tavo::Md5Of(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = id << 8 | digest[i];
  return id;
}

}  // namespace tavotool
