// UpdateRecord and the eviction it runs when a full cluster cannot grow.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR UpdateRecord(hOBJECT obj, const void* pRecordID, const void* pRecordData);
// Announces the full cluster and evicts its oldest records; with the ID
// being stored, the cluster is found again by it after the cluster-full
// message (a receiver may have grown the region).
tERROR DeleteOldestRecordsInCluster(hOBJECT obj, uint8_t* pCluster, const void* pRecordID);

}  // namespace tavo
