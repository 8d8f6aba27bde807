// InitNew: attach to a live region of the same shape, or create one.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR InitNew(hOBJECT obj, uint32_t dwDatabaseId, uint32_t dwRecordIDSize,
               uint32_t dwRecordDataSize, uint32_t dwRequestedSize);

}  // namespace tavo
