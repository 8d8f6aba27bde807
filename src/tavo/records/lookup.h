// GetRecord: one record by its ID.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR GetRecord(hOBJECT obj, const void* pRecordID, void* pRecordData);

}  // namespace tavo
