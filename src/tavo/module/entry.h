// The module's entry and the metadata record the host reads.
#pragma once

#include <cstdint>

#include <dovral/dovral.h>

namespace tavo {
// The record's 121 bytes; the host reads the exported symbol as raw bytes.
struct MetadataBytes {
  unsigned char bytes[121];
};
}  // namespace tavo

extern "C" {
DV_EXPORT uint32_t PluginEntry(hOBJECT root, uint32_t reason, tERROR* result);
DV_EXPORT extern const tavo::MetadataBytes PluginMetadata;
}
