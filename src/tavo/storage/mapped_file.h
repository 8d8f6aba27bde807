// Creating, attaching, re-mapping and detaching the shared region.
#pragma once

#include "tavo/storage/layout.h"

namespace tavo {

tERROR CreateMappedFile(hOBJECT obj, const DatabaseHeader* templ);
tERROR OpenMappedFile(hOBJECT obj);
tERROR RemapViewOfFile(hOBJECT obj, uint32_t newSize);
tERROR CloseMappedFile(hOBJECT obj);
// Brings dwClients back to the number of live attached objects after a
// holder died without detaching. Caller holds the lock.
void RepairClientCount(hOBJECT obj);

}  // namespace tavo
