// Liveness of a file's database for a module that cannot tell it itself:
// the module's mapping name for the file, opened as one more holder.
#pragma once

#include <cstdint>
#include <string>

namespace tavotool {

// Objects, in all processes, attached to the live database of the
// canonical 'path'; 0 when there is none.
uint32_t LegacyHolders(const std::string& canonicalPath);

}  // namespace tavotool
