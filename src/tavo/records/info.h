// GetDBInfo: the shape of the attached database.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR GetDBInfo(hOBJECT obj, uint32_t* pdwDatabaseId, uint32_t* pdwRecordIDSize,
                 uint32_t* pdwRecordDataSize);

}  // namespace tavo
