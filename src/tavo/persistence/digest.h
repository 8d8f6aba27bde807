// The digest of a database: its header area with CheckSum and dwClients
// zero, then the first L bytes of every record, cluster by cluster.
#pragma once

#include <cstring>

#include "tavo/persistence/md5.h"
#include "tavo/storage/layout.h"

namespace tavo {

// Feeds the header area from a copy, so the shared dwClients and CheckSum
// are never touched. Returns 0 when an Update failed.
inline int32_t DigestHeaderArea(void* ctx, const DatabaseHeader* h) {
  DatabaseHeader local;
  std::memcpy(&local, h, sizeof local);
  std::memset(local.CheckSum, 0, sizeof local.CheckSum);
  local.dwClients = 0;
  if (!hash_api_md5.Update(ctx, &local, sizeof local)) return 0;
  const uint8_t* rest = reinterpret_cast<const uint8_t*>(h) + sizeof local;
  return hash_api_md5.Update(ctx, rest, static_cast<int32_t>(h->dwHeaderSize - sizeof local));
}

}  // namespace tavo
