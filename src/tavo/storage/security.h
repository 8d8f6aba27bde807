// The security block that gives new mappings owner-only access.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tavo {

// The owner of the regions a security block describes.
struct RegionOwner {
  uint32_t uid;
};
// What the owner may do with them: the permission bits of the region.
struct OwnerAccess {
  uint32_t uid;
  uint32_t mode;
};

struct SecurityBlock {
  RegionOwner* pOwner;
  OwnerAccess* pAccess;
  platform::RegionAccess sa;  // what mappings are created with
};

// The access a block grants, as masks of the older platform's bits.
constexpr uint32_t kAccessAll = 0x10000000u;
constexpr uint32_t kAccessRead = 0x80000000u;
constexpr uint32_t kAccessWrite = 0x40000000u;

// The calling user's identity; 'subAuthority' is kept for the block's shape
// and must be 0. Null on failure.
RegionOwner* CreateRegionOwner(uint32_t subAuthority);
void FreeRegionOwner(RegionOwner* sid);
// A block granting 'accessMask' to the owner only; null on failure, with
// nothing left allocated.
SecurityBlock* CreateSecurityBlock(uint32_t subAuthority, uint32_t accessMask);
void FreeSecurityBlock(SecurityBlock* block);
// Null for a null block: mappings then get the default (owner-only) access.
const platform::RegionAccess* GetSecurityAttributes(const SecurityBlock* block);

}  // namespace tavo
