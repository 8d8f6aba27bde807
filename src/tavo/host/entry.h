// The module's entry and the metadata record the host reads.
#pragma once

#include <cstdint>

#include <dovral/dovral.h>

extern "C" {
DV_EXPORT uint32_t PluginEntry(hOBJECT root, uint32_t reason, tERROR* result);
DV_EXPORT extern const unsigned char PluginMetadata[121];
}
