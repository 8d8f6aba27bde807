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
// The objects of all processes attached to the live region of the object's
// file name, without attaching: 0 when none is live. False on failure.
bool CountLiveHolders(hOBJECT obj, uint32_t* holders);

}  // namespace tavo
