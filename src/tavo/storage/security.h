// The security block that gives new mappings owner-only access.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tavo {

// The owner identity (the stand-in for a SID) of a security block.
struct OwnerSid {
  uint32_t uid;
};
// One access-allowed entry: the owner and the permission bits it gets.
struct AccessList {
  uint32_t uid;
  uint32_t mode;
};

struct SecurityBlock {
  OwnerSid* pSid;
  AccessList* pAcl;
  platform::RegionAccess sa;  // what mappings are created with
};

constexpr uint32_t GENERIC_ALL = 0x10000000u;
constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;

// The calling user's identity; 'subAuthority' is kept for the block's shape
// and must be 0. Null on failure.
OwnerSid* CreateOwnerSid(uint32_t subAuthority);
void FreeSidCopy(OwnerSid* sid);
// A block granting 'accessMask' to the owner only; null on failure, with
// nothing left allocated.
SecurityBlock* CreateSecurityBlock(uint32_t subAuthority, uint32_t accessMask);
void FreeSecurityBlock(SecurityBlock* block);
// Null for a null block: mappings then get the default (owner-only) access.
const platform::RegionAccess* GetSecurityAttributes(const SecurityBlock* block);

}  // namespace tavo
