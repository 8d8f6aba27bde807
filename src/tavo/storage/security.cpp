// The owner-only security block of new mappings.
#include "tavo/storage/security.h"

#include <new>

namespace tavo {

namespace {

// Owner-only: whatever the mask asks, nobody but the owner gets access.
uint32_t ModeForMask(uint32_t mask) {
  // kAccessRead alone gives 0400, and kAccessAll or read with write gives 0600. A mask with none
  // of the three bits gives 0, which CreateSecurityBlock takes as a failure.
  uint32_t mode = 0;
  if (mask & (kAccessAll | kAccessRead)) mode |= 0400;
  if (mask & (kAccessAll | kAccessWrite)) mode |= 0200;
  return mode;
}

}  // namespace

RegionOwner* CreateRegionOwner(uint32_t subAuthority) {
  if (subAuthority != 0) return nullptr;
  RegionOwner* sid = new (std::nothrow) RegionOwner;
  if (!sid) return nullptr;
  sid->uid = platform::os().CurrentUser();
  return sid;
}

void FreeRegionOwner(RegionOwner* sid) { delete sid; }

SecurityBlock* CreateSecurityBlock(uint32_t subAuthority, uint32_t accessMask) {
  // The braces zero the block, so pAccess is null until it is set.
  SecurityBlock* b = new (std::nothrow) SecurityBlock{};
  if (!b) return nullptr;
  b->pOwner = CreateRegionOwner(subAuthority);
  if (!b->pOwner) {
    delete b;
    return nullptr;
  }
  b->pAccess = new (std::nothrow) OwnerAccess{b->pOwner->uid, ModeForMask(accessMask)};
  // A null pAccess and a zero mode share this exit; deleting null does nothing, so one cleanup
  // serves both.
  if (!b->pAccess || b->pAccess->mode == 0) {
    delete b->pAccess;
    FreeRegionOwner(b->pOwner);
    delete b;
    return nullptr;
  }
  // GetSecurityAttributes hands out a pointer to this copy inside the block, so it must not be
  // used after FreeSecurityBlock.
  b->sa.uid = b->pAccess->uid;
  b->sa.mode = b->pAccess->mode;
  return b;
}

void FreeSecurityBlock(SecurityBlock* block) {
  if (!block) return;
  FreeRegionOwner(block->pOwner);
  delete block->pAccess;
  delete block;
}

const platform::RegionAccess* GetSecurityAttributes(const SecurityBlock* block) {
  return block ? &block->sa : nullptr;
}

}  // namespace tavo
