// DeleteRecord: one record out of its cluster.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR DeleteRecord(hOBJECT obj, const void* pRecordID);

}  // namespace tavo
