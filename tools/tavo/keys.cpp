// Text keys as IDs, by the rule every client shares (tavo_key_id).
#include <tavo/tavo_db.h>

#include "session.h"

namespace tavotool {

uint64_t KeyId(std::string_view text) { return tavo_key_id(text.data(), text.size()); }

}  // namespace tavotool
