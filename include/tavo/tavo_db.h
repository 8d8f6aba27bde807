/* The flat C API of Tavo: one opaque handle per open database, plain
 * integers and byte buffers with explicit sizes, no host types. Link with
 * -ltavo_db; the library loads the Tavo module through the host itself.
 *
 * Every call returns a tavo_status: negative is failure, zero or positive
 * success (TAVO_DB_UPDATED tells a put that overwrote, TAVO_DB_EVICTED one
 * that evicted other records to make room). After a failure,
 * tavo_db_last_error(db) says what failed in plain words, with the path and
 * the system's reason where there is one. */
#ifndef TAVO_TAVO_DB_H
#define TAVO_TAVO_DB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVO_DB_API __attribute__((visibility("default")))
#else
#define TAVO_DB_API
#endif

/** A result: the module's own result values, so a code reads the same in
 * every language and in the tool's messages. */
typedef int32_t tavo_status;

/** @name Results
 * @{ */
#define TAVO_DB_OK 0
/** Success: an existing record was overwritten. */
#define TAVO_DB_UPDATED ((tavo_status)0x1E296001)
/** Success: the record was added, and the database, full at its size limit,
 * evicted records of the ID's cluster to make room ("warnRECORDS_EVICTED").
 * tavo_db_evictions() tells how many. A value of this library, not of the
 * module. */
#define TAVO_DB_EVICTED ((tavo_status)0x1E296002)
/** A system call, a read or write, a digest check or the module failed. */
#define TAVO_DB_ERR_FAILURE ((tavo_status)0x80000040)
#define TAVO_DB_ERR_NO_MEMORY ((tavo_status)0x80000041)
/** The file's format version is not one this library reads. */
#define TAVO_DB_ERR_VERSION ((tavo_status)0x80000042)
/** A buffer or a size given by the caller does not match the database. */
#define TAVO_DB_ERR_BAD_PARAMETER ((tavo_status)0x80000046)
/** The file does not begin with "TAVO": not a database file. */
#define TAVO_DB_ERR_BAD_SIGNATURE ((tavo_status)0x8000004A)
/** No record with that ID, or none at that position. */
#define TAVO_DB_ERR_NOT_FOUND ((tavo_status)0x8000004C)
/** The database cannot grow to hold what was asked. */
#define TAVO_DB_ERR_SIZE_LIMIT ((tavo_status)0x80000062)
/** Another process held the database's lock for too long. */
#define TAVO_DB_ERR_TIMEOUT ((tavo_status)0x80000065)
/** The module could not be found or loaded. */
#define TAVO_DB_ERR_MODULE ((tavo_status)0x80000071)
/** The handle is closed, or holds no database. */
#define TAVO_DB_ERR_NOT_INITIALIZED ((tavo_status)0x800000C2)
/** A live database of that file name exists with another shape. */
#define TAVO_DB_ERR_EXISTS ((tavo_status)0x800000D1)
/** @} */

/** @name Flags of tavo_db_options.flags
 * The low byte is what a save writes and when it happens; the rest says how
 * tavo_db_open finds the database.
 * @{ */
/** Saved files carry an MD5 digest, checked when they are loaded. */
#define TAVO_DB_CHECKSUM 0x01u
/** Saved files have a scrambled body (not encryption). */
#define TAVO_DB_SCRAMBLE 0x02u
/** A save first drops records not read or written for max_age_days. */
#define TAVO_DB_COMPACT_ON_SAVE 0x04u
/** Closing the last handle of the database saves it to its file. */
#define TAVO_DB_SAVE_ON_CLOSE 0x10u
/** When neither a live database nor the file exists, make a new one of
 * data_size-byte records instead of failing. */
#define TAVO_DB_CREATE 0x100u
/** Shared reads: a database this open creates or loads (no live one of
 * the name exists yet) is read without the lock by every handle that opens
 * it, in any process, whatever that handle asked; a handle joining a live
 * database follows its setting. Lookups then scale with readers. The
 * records' access counts (carried by cluster-full messages) then count
 * only the lookups that took the lock, the first of each day that found
 * the record and fallbacks, besides the puts: a lower bound; the day of
 * last access stays exact. tavo_db_info.flags has this bit when the open
 * database has shared reads. */
#define TAVO_DB_SHARED_READS 0x200u
/** @} */

/** How to open a database. Zero-initialise it and set what you need; a
 * zero field takes its default. */
typedef struct tavo_db_options {
  /** sizeof(tavo_db_options): lets later versions add fields. */
  uint32_t struct_size;
  /** Bytes of data per record. Required to create; otherwise 0 takes the
   * database's, and a nonzero value must match it. */
  uint32_t data_size;
  /** TAVO_DB_* bits. */
  uint32_t flags;
  /** Largest size of the cluster area in bytes. 0 takes the limit kept with
   * the file (its extended attribute user.tavo.max_size, which `tavo
   * create`/`resize` and the saves of a handle given a limit write), else
   * 1 MiB. A limit given here is kept with the file by this handle's saves
   * (and the close that saves). A live database keeps the capacity its
   * creator gave it. */
  uint32_t max_size;
  /** Record lifetime in days for compaction (default 180). */
  uint32_t max_age_days;
  /** The cluster area a new database starts with (default 64 KiB; the
   * tool's `create` starts at 1 MiB). */
  uint32_t initial_size;
  /** The 32-bit id stored in a new database's header, free for callers. */
  uint32_t database_id;
  /** The module file; null takes $TAVO_MODULE, else the host's own
   * module directory. */
  const char* module_path;
} tavo_db_options;

/** The shape and fill of an open database. */
typedef struct tavo_db_info {
  uint32_t database_id;
  uint32_t id_size;   /**< always 8 */
  uint32_t data_size; /**< bytes of data per record */
  uint32_t flags;     /**< the handle's TAVO_DB_* save bits, and TAVO_DB_SHARED_READS */
  uint64_t records;   /**< records at the time of the call */
} tavo_db_info;

/** An open database. A handle belongs to one thread at a time; for
 * parallel work open one per thread (any number of handles, in any
 * processes, may open the same file, and share one live database). */
typedef struct tavo_db tavo_db;

/** Opens the database of 'path': joins the live database of that file
 * name if some process has one, else loads the file, else (with
 * TAVO_DB_CREATE) makes a new one. The name is canonicalised (the real path
 * of its directory, then its last name), so every program naming the same
 * file meets the same live database. 'options' may be null to open an
 * existing database with defaults. On success *out is the handle, to be
 * freed with tavo_db_free; on failure *out is null and
 * tavo_db_last_error(NULL) tells why. */
TAVO_DB_API tavo_status tavo_db_open(const char* path, const tavo_db_options* options,
                                     tavo_db** out);

/** Closes the database (saving first when TAVO_DB_SAVE_ON_CLOSE asks for
 * it and this is the last handle attached to it). The handle stays valid:
 * every later call on it answers TAVO_DB_ERR_NOT_INITIALIZED, and closing
 * it again does nothing. Null does nothing. */
TAVO_DB_API tavo_status tavo_db_close(tavo_db* db);

/** Closes the database if it is open, then frees the handle. Null does
 * nothing. */
TAVO_DB_API void tavo_db_free(tavo_db* db);

/** Copies the data of record 'id' into 'data', which must be exactly the
 * database's data size ('size'); TAVO_DB_ERR_NOT_FOUND when absent. */
TAVO_DB_API tavo_status tavo_db_get(tavo_db* db, uint64_t id, void* data, size_t size);

/** Adds record 'id' or overwrites it (TAVO_DB_UPDATED). 'size' must be the
 * data size. When the ID's cluster is full and the database cannot grow
 * (max_size), the put still succeeds but first evicts up to 10 records of
 * that cluster, and returns TAVO_DB_EVICTED: those whose last-access day is
 * the cluster's lowest, or one of the two values the running lowest held
 * before it when the cluster is read in ID order; among them the lowest IDs
 * go first. tavo_db_evictions() tells how many records it lost. */
TAVO_DB_API tavo_status tavo_db_put(tavo_db* db, uint64_t id, const void* data, size_t size);

/** Records evicted to make room: by the handle's last put into '*last' (0
 * when it evicted none) and by every put of the handle since it was opened
 * into '*total'. Either pointer may be null. */
TAVO_DB_API tavo_status tavo_db_evictions(const tavo_db* db, uint32_t* last, uint64_t* total);

/** Deletes record 'id'; TAVO_DB_ERR_NOT_FOUND when absent. */
TAVO_DB_API tavo_status tavo_db_delete(tavo_db* db, uint64_t id);

/** 1 when record 'id' exists, 0 when not, negative on failure. */
TAVO_DB_API tavo_status tavo_db_contains(tavo_db* db, uint64_t id);

/** The first record whose ID is 'from' or above, in ascending ID order:
 * its ID into *id and (unless 'data' is null) its data into 'data' of
 * 'size' bytes; TAVO_DB_ERR_NOT_FOUND when there is none. To walk every
 * record: from = 0, then from = *id + 1 until NOT_FOUND (or until *id is
 * UINT64_MAX). The walk is not a snapshot: records that others add or
 * delete meanwhile may or may not be seen, but no record present
 * throughout is missed or seen twice. */
TAVO_DB_API tavo_status tavo_db_next(tavo_db* db, uint64_t from, uint64_t* id, void* data,
                                     size_t size);

/** The shape of the database and its number of records. */
TAVO_DB_API tavo_status tavo_db_info_get(tavo_db* db, tavo_db_info* info);

/** Saves the database to 'path', or to the file it was opened from when
 * 'path' is null. The file is replaced only by a complete new one. */
TAVO_DB_API tavo_status tavo_db_save(tavo_db* db, const char* path);

/** Empties the database (every process sees it at once). */
TAVO_DB_API tavo_status tavo_db_clear(tavo_db* db);

/** The message of the handle's last failed call ("" when none); with a
 * null handle, that of the calling thread's last failed call, which is
 * where a failed tavo_db_open leaves its reason. Valid until the next call
 * on the same handle (or thread). */
TAVO_DB_API const char* tavo_db_last_error(const tavo_db* db);

/** The name of a result, such as "errNOT_FOUND" or "warnRECORD_UPDATED". */
TAVO_DB_API const char* tavo_db_status_name(tavo_status status);

/** The record ID of a text key: the first 8 bytes of the MD5 of its 'len'
 * bytes, read as a little-endian number. The tool's --key uses the same. */
TAVO_DB_API uint64_t tavo_key_id(const char* text, size_t len);

#ifdef __cplusplus
}
#endif
#endif
