// The day clock, the age purge and the six record methods.
#pragma once

#include "tavo/storage/layout.h"

namespace tavo {

tERROR GetDayNumber(hOBJECT obj, uint32_t* pdwDay);
tERROR CompactDatabase(hOBJECT obj);

tERROR GetRecord(hOBJECT obj, const void* pRecordID, void* pRecordData);
tERROR UpdateRecord(hOBJECT obj, const void* pRecordID, const void* pRecordData);
tERROR DeleteOldestRecordsInCluster(hOBJECT obj, uint8_t* pCluster);
// Same; with the ID being stored, the cluster is found again by it after
// the cluster-full message (a receiver may have grown the region).
tERROR DeleteOldestRecordsInCluster(hOBJECT obj, uint8_t* pCluster, const void* pRecordID);
tERROR DeleteRecord(hOBJECT obj, const void* pRecordID);
tERROR GetDBInfo(hOBJECT obj, uint32_t* pdwDatabaseId, uint32_t* pdwRecordIDSize,
                 uint32_t* pdwRecordDataSize);
tERROR ClearDatabase(hOBJECT obj);
tERROR EnumRecords(hOBJECT obj, uint32_t dwOrdinal, void* pRecordID, void* pRecordData);

}  // namespace tavo
