// GetRecord: one record by its ID.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR GetRecord(hOBJECT obj, const void* pRecordID, void* pRecordData);
// The lookup under its cluster's lock (or the region's), whatever the
// region's shared-reads setting: what a lookup without the lock falls
// back to.
tERROR GetRecordLocked(hOBJECT obj, const void* pRecordID, void* pRecordData);

}  // namespace tavo
