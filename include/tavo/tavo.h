/* Public constants of the Tavo record database interface: ids, methods,
 * properties, flags, results and the cluster-full message. */
#ifndef TAVO_TAVO_H
#define TAVO_TAVO_H

#include <dovral/dovral.h>

#define IID_TAVO 58001u
#define PID_TAVO 58006u

/* Results. */
#define errFAILURE DV_ERR(0x80000040)
#define errNO_MEMORY DV_ERR(0x80000041)
#define errVERSION_UNSUPPORTED DV_ERR(0x80000042)
#define errBUFFER_SMALL DV_ERR(0x80000044)
#define errBAD_SIGNATURE DV_ERR(0x8000004A)
#define errNOTHING_FOUND DV_ERR(0x8000004B)
#define errNOT_FOUND DV_ERR(0x8000004C)
#define errSIZE_LIMIT DV_ERR(0x80000062)
#define errNOT_INITIALIZED DV_ERR(0x800000C2)
#define errINIT_FAILED DV_ERR(0x800000C3)
#define errOBJECT_ALREADY_EXISTS DV_ERR(0x800000D1)
#define warnRECORD_UPDATED DV_ERR(0x1E296001)

/* Properties. */
#define PROP_FLAGS 0x30402000u
#define PROP_MAX_AGE_DAYS 0x30402001u
#define PROP_FILE_NAME 0x30902003u
#define PROP_MAX_SIZE 0x30402004u
#define PROP_INTERFACE_VERSION 0x21A00082u
#define PROP_INTERFACE_COMMENT 0x20900083u
/* Read-only, uint32: the number of objects, in all processes, attached to
 * the live region of the object's PROP_FILE_NAME (0 when none is live or no
 * name is set). Reading it attaches nothing and loads nothing. */
#define PROP_LIVE_HOLDERS 0x30402005u
/* Read-write uint32 of an attached object. Reading runs the full check of
 * the live region under the lock and gives the number of faults (0: every
 * invariant holds), the first one in words in the object's last error.
 * Writing 1 repairs: every record that breaks an invariant is dropped,
 * each with a level-300 trace naming it. */
#define PROP_REGION_CHECK 0x30402006u
/* Read-only uint32: the records this object's updates discarded to make
 * room in a full cluster at the size limit, since the object was made
 * (modulo 2^32: take differences). It counts what was discarded, whatever
 * the cluster-full receivers did meanwhile. */
#define PROP_RECORDS_DISCARDED 0x30402007u
/* Read-write uint32, 0 or 1 (any nonzero value is taken as 1): shared
 * reads. Written before InitNew or Load, it is what a region the object
 * creates gets; it is kept with the region, and every object that attaches
 * follows the region's setting whatever it wrote itself. Reading gives the
 * attached region's setting, or, detached, what was written. Off by
 * default. On, GetRecord reads without writing shared memory and takes its
 * cluster's lock only to move a record's day stamp to today; so a
 * record's dwAccessCount counts only the lookups that took that lock (the
 * first of each day, and lookups that fell back to the lock) besides the
 * updates: a lower bound of the real count. dwLastAccessDay stays exact. */
#define PROP_SHARED_READS 0x30402008u

/* Bits of PROP_FLAGS. */
#define FLAG_CHECKSUM TAVO_FLAG_CHECKSUM
#define FLAG_SCRAMBLE TAVO_FLAG_SCRAMBLE
#define FLAG_COMPACT_ON_SAVE 0x04u
#define FLAG_LOAD_ON_NAME 0x08u
#define FLAG_SAVE_ON_CLOSE 0x10u

/* External methods, by index in the interface's method table. */
#define TAVO_METHOD_INIT_NEW 0u
#define TAVO_METHOD_LOAD 1u
#define TAVO_METHOD_SAVE 2u
#define TAVO_METHOD_GET_RECORD 3u
#define TAVO_METHOD_UPDATE_RECORD 4u
#define TAVO_METHOD_DELETE_RECORD 5u
#define TAVO_METHOD_GET_DB_INFO 6u
#define TAVO_METHOD_CLEAR_DATABASE 7u
#define TAVO_METHOD_ENUM_RECORDS 8u
#define TAVO_METHOD_COUNT 9u

typedef tERROR (*TavoInitNewFn)(hOBJECT obj, uint32_t dwDatabaseId, uint32_t dwRecordIDSize,
                                uint32_t dwRecordDataSize, uint32_t dwRequestedSize);
typedef tERROR (*TavoLoadFn)(hOBJECT obj, const char* fileName);
typedef tERROR (*TavoSaveFn)(hOBJECT obj, const char* fileName);
typedef tERROR (*TavoGetRecordFn)(hOBJECT obj, const void* pRecordID, void* pRecordData);
typedef tERROR (*TavoUpdateRecordFn)(hOBJECT obj, const void* pRecordID, const void* pRecordData);
typedef tERROR (*TavoDeleteRecordFn)(hOBJECT obj, const void* pRecordID);
typedef tERROR (*TavoGetDBInfoFn)(hOBJECT obj, uint32_t* pdwDatabaseId, uint32_t* pdwRecordIDSize,
                                  uint32_t* pdwRecordDataSize);
typedef tERROR (*TavoClearDatabaseFn)(hOBJECT obj);
typedef tERROR (*TavoEnumRecordsFn)(hOBJECT obj, uint32_t dwOrdinal, void* pRecordID,
                                    void* pRecordData);

/* Cluster-full message: buffer = the cluster's whole records, in ID order. */
#define TAVO_MSG_CLASS_CLUSTER_FULL 0xBA94E5CFu
#define TAVO_MSG_ID_CLUSTER_FULL 0x5FDB5FDCu

/* The file and region format: header, clusters, records, digest, scrambler. */
#include <tavo/format.h>

#endif
