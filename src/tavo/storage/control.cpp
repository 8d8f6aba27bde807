// Setting up and vetting a region's control block.
#include "tavo/storage/control.h"

#include <cstring>

#include "util/md5.h"

namespace tavo {

void FileNameDigest(const char* fileName, uint8_t out[16]) {
  std::memset(out, 0, 16);
  size_t n = strnlen(fileName, kFileNameChars);
  if (n == 0) return;
  Md5Of(reinterpret_cast<const uint8_t*>(fileName), n, out);
}

void ControlInit(hOBJECT obj, RegionControl* c, const DatabaseHeader* h, uint32_t capacity) {
  const DatabaseObject* d = Data(obj);
  // A block set up again keeps the setting its holders follow; a new one
  // takes its creator's.
  const uint32_t sharedReads = d->pControl == c ? d->bSharedReads : d->bSharedReadsAsked;
  std::memset(c, 0, sizeof *c);
  c->dwSharedReads = sharedReads ? 1 : 0;
  c->dwMagic = kControlMagic;
  c->dwVersion = kControlVersion;
  c->dwSize = ControlBytes(h->dwClusterSize);
  c->dwState = kRegionBuilding;
  FileNameDigest(d->szFileName, c->NameDigest);
  c->dwClusterSize = h->dwClusterSize;
  c->dwHeaderSize = h->dwHeaderSize;
  c->dwDatabaseId = h->dwDatabaseId;
  c->dwRecordIDSize = h->dwRecordIDSize;
  c->dwRecordDataSize = h->dwRecordDataSize;
  c->dwCapacity = capacity;
}

bool ControlSound(const RegionControl* c, uint32_t clusterSize) {
  return c->dwMagic == kControlMagic && c->dwVersion == kControlVersion &&
         c->dwSize == ControlBytes(clusterSize) && c->dwClusterSize == clusterSize &&
         c->dwState == kRegionReady;
}

void ControlMarkReady(RegionControl* c) {
  // Everything the build stored comes before the state word.
  __atomic_store_n(&c->dwState, kRegionReady, __ATOMIC_RELEASE);
}

}  // namespace tavo
