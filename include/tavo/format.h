/* The Tavo database file format, shared by the module's Save and Load, the
 * tool's file reader and anything else that reads or writes the bytes.
 *
 * A file is the 80-byte header (never scrambled), then one cluster image for
 * each of dwClusters clusters, cluster 0 first, and nothing after the last:
 * the cluster's record count n (uint32), then n saved records of
 * L = dwRecordSize - 4 bytes in ascending ID order. A saved record is the ID
 * (8 bytes), the data (dwRecordDataSize bytes) and the day of its last
 * access (uint32, days since 1970-01-01 UTC); the region's access count is
 * not saved and a reader sets it to 0. Every integer is little-endian. The
 * file is 80 + 4 * dwClusters + L * records bytes long.
 *
 * With TAVO_FLAG_CHECKSUM, CheckSum is the MD5 of the region's header area
 * (dwHeaderSize bytes: the header with CheckSum and dwClients zero, then
 * zero bytes) followed by every saved record in file order (count words
 * excluded). With
 * TAVO_FLAG_SCRAMBLE, the body after the header is scrambled block by
 * block (a block is one count word, or one record), with a running state
 * seeded from the first 32-bit word of CheckSum: inside a block, word i
 * (whole 32-bit words only; trailing bytes stay plain) is XORed with t,
 * where t starts at the state and after each word becomes
 * tavo_scramble_step(t, scrambled word); after the block the state becomes
 * tavo_scramble_step(state, the block's first plain word). The header area
 * is never scrambled. */
#ifndef TAVO_FORMAT_H
#define TAVO_FORMAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVO_FILE_SIGNATURE "TAVO"
#define TAVO_FILE_VERSION 0x00010000u
#define TAVO_FILE_HEADER_BYTES 80u
#define TAVO_COUNT_BYTES 4u   /* a cluster's record count word */
#define TAVO_RECORD_TRAILER 8u /* last-access day + access count (in the region) */
#define TAVO_SAVED_TRAILER 4u  /* last-access day (in a file) */

/* Bits of dwFlags that a file carries (the module's FLAG_* of the same values). */
#define TAVO_FLAG_CHECKSUM 0x01u
#define TAVO_FLAG_SCRAMBLE 0x02u

/* The header, identical at the start of the region and of the file. */
typedef struct TavoFileHeader {
  char dwSignature[4];       /* 0x00 "TAVO" */
  uint32_t dwVersion;        /* 0x04 TAVO_FILE_VERSION */
  uint8_t CheckSum[16];      /* 0x08 MD5, see above; zero without the flag */
  uint32_t dwIndexBits;      /* 0x18 log2(dwClusters) */
  uint32_t dwIndexMask;      /* 0x1C the top dwIndexBits bits set; 0 with one cluster */
  uint32_t dwClusters;       /* 0x20 a power of two */
  uint32_t dwHeaderSize;     /* 0x24 header area: one page */
  uint32_t dwDatabaseSize;   /* 0x28 header area + clusters * cluster size */
  uint32_t dwClusterSize;    /* 0x2C one page */
  uint32_t dwCountSize;      /* 0x30 TAVO_COUNT_BYTES */
  uint32_t dwDatabaseId;     /* 0x34 the creator's id, free for callers */
  uint32_t dwRecordIDSize;   /* 0x38 8 */
  uint32_t dwRecordDataSize; /* 0x3C the payload */
  uint32_t dwRecordSize;     /* 0x40 ID + data + TAVO_RECORD_TRAILER */
  uint32_t RecordsPerCluster; /* 0x44 (cluster size - count word) / record size */
  uint32_t dwClients;        /* 0x48 attached objects at the save (ignored by a load) */
  uint32_t dwFlags;          /* 0x4C TAVO_FLAG_* */
} TavoFileHeader;

/* dwIndexMask for dwIndexBits bits: the top that many bits set, 0 for none. */
static inline uint32_t tavo_index_mask(uint32_t indexBits) {
  return indexBits >= 32u ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> indexBits);
}

/* The cluster of an ID: its top dwIndexBits bits (cluster 0 when there is one). */
static inline uint32_t tavo_cluster_of(uint64_t id, uint32_t indexBits) {
  return indexBits ? (uint32_t)(id >> (64u - indexBits)) : 0u;
}

/* The scrambler's one step, (s + v) XOR v. */
static inline uint32_t tavo_scramble_step(uint32_t s, uint32_t v) { return (s + v) ^ v; }

#ifdef __cplusplus
}
#endif
#endif
