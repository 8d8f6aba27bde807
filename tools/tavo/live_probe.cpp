// The module's mapping name for a file, opened to count its holders.
#include "live_probe.h"

#include "platform/platform.h"
#include "tavo/storage/mapping_name.h"

namespace tavotool {

uint32_t LegacyHolders(const std::string& canonicalPath) {
  char name[64];
  tavo::MappingNameFor(canonicalPath.c_str(), name);
  tavo::platform::Mapping* m = tavo::platform::os().OpenMapping(name);
  if (!m) return 0;
  // The probe holds the region too while it looks.
  const uint32_t holders = tavo::platform::os().LiveHolders(m);
  tavo::platform::os().CloseMapping(m);
  return holders > 0 ? holders - 1 : 0;
}

}  // namespace tavotool
