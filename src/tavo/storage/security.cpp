// The owner-only security block of new mappings.
#include "tavo/storage/security.h"

#include <new>

namespace tavo {

namespace {

// Owner-only: whatever the mask asks, nobody but the owner gets access.
uint32_t ModeForMask(uint32_t mask) {
  uint32_t mode = 0;
  if (mask & (GENERIC_ALL | GENERIC_READ)) mode |= 0400;
  if (mask & (GENERIC_ALL | GENERIC_WRITE)) mode |= 0200;
  return mode;
}

}  // namespace

OwnerSid* CreateOwnerSid(uint32_t subAuthority) {
  if (subAuthority != 0) return nullptr;
  OwnerSid* sid = new (std::nothrow) OwnerSid;
  if (!sid) return nullptr;
  sid->uid = platform::os().CurrentUser();
  return sid;
}

void FreeSidCopy(OwnerSid* sid) { delete sid; }

SecurityBlock* CreateSecurityBlock(uint32_t subAuthority, uint32_t accessMask) {
  SecurityBlock* b = new (std::nothrow) SecurityBlock{};
  if (!b) return nullptr;
  b->pSid = CreateOwnerSid(subAuthority);
  if (!b->pSid) {
    delete b;
    return nullptr;
  }
  b->pAcl = new (std::nothrow) AccessList{b->pSid->uid, ModeForMask(accessMask)};
  if (!b->pAcl || b->pAcl->mode == 0) {
    delete b->pAcl;
    FreeSidCopy(b->pSid);
    delete b;
    return nullptr;
  }
  b->sa.uid = b->pAcl->uid;
  b->sa.mode = b->pAcl->mode;
  return b;
}

void FreeSecurityBlock(SecurityBlock* block) {
  if (!block) return;
  FreeSidCopy(block->pSid);
  delete block->pAcl;
  delete block;
}

const platform::RegionAccess* GetSecurityAttributes(const SecurityBlock* block) {
  return block ? &block->sa : nullptr;
}

}  // namespace tavo
