// EnumRecords: the record at an ordinal position.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR EnumRecords(hOBJECT obj, uint32_t dwOrdinal, void* pRecordID, void* pRecordData);

}  // namespace tavo
