// Creating, attaching, re-mapping and detaching the shared region; the
// mapping names; creation and growth of a database.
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

tERROR GetMappedFileName(hOBJECT obj);
tERROR RemoveTempFiles(hOBJECT obj);

tERROR InitNew(hOBJECT obj, uint32_t dwDatabaseId, uint32_t dwRecordIDSize,
               uint32_t dwRecordDataSize, uint32_t dwRequestedSize);
tERROR ExpandDatabase(hOBJECT obj);

}  // namespace tavo
