// The digest of a database: its header area with CheckSum and dwClients
// zero, then the first L bytes of every record, cluster by cluster. Save
// writes it, Load verifies it; the count words are not part of it.
#pragma once

#include <cstring>

#include "tavo/core/trace.h"
#include "tavo/storage/layout.h"
#include "util/md5.h"

namespace tavo {

enum class DigestResult { kOk, kUpdateFailed, kFinalizeFailed };

// Starts 'ctx' (kMd5CallerContext bytes) and feeds it the header area as the
// digest has it: the 80 bytes of 'h' with CheckSum and dwClients zero (a
// copy: the shared ones are never touched), then zeros up to dwHeaderSize,
// which is what a region built from the file holds there. 'h' may be a
// copy of the header alone. False when a digest operation refused.
inline bool DigestBegin(uint8_t* ctx, const DatabaseHeader* h) {
  if (!hash_api_md5.Init(nullptr, ctx, kMd5CallerContext, 16, 0)) return false;
  DatabaseHeader local;
  std::memcpy(&local, h, sizeof local);
  std::memset(local.CheckSum, 0, sizeof local.CheckSum);
  local.dwClients = 0;
  if (!hash_api_md5.Update(ctx, &local, sizeof local)) return false;
  static const uint8_t kZeros[4096] = {};
  for (uint32_t rest = h->dwHeaderSize > sizeof local ? h->dwHeaderSize - sizeof local : 0; rest;) {
    const uint32_t n = rest < sizeof kZeros ? rest : static_cast<uint32_t>(sizeof kZeros);
    if (!hash_api_md5.Update(ctx, kZeros, static_cast<int32_t>(n))) return false;
    rest -= n;
  }
  return true;
}

// Writes the digest to 'out' (16 bytes; may be h->CheckSum), reading the
// records from the region one by one. With 'traceLoad', the load's
// progress lines for every cluster and record.
inline DigestResult DigestDatabase(hOBJECT obj, const DatabaseHeader* h, uint8_t* out,
                                   bool traceLoad) {
  const DatabaseObject* d = Data(obj);
  uint8_t ctx[kMd5CallerContext];
  uint32_t size = 16;
  if (!DigestBegin(ctx, h)) return DigestResult::kUpdateFailed;
  const uint32_t rs = h->dwRecordSize;
  for (uint32_t i = 0; i < h->dwClusters; ++i) {
    uint8_t* cluster = ClusterAt(d, h, i);
    const uint32_t count = Load32(cluster);
    if (traceLoad)
      Trace(obj, kTraceDetail, "tavo\tLoad: checking Cluster %d %p %d", i, cluster, count);
    for (uint32_t k = 0; k < count; ++k) {
      uint8_t* rec = RecordAt(cluster, rs, k);
      if (traceLoad) Trace(obj, kTraceDetail, "tavo\tLoad: checking Record %d %p", k, rec);
      if (!hash_api_md5.Update(ctx, rec, static_cast<int32_t>(rs - 4)))
        return DigestResult::kUpdateFailed;
    }
  }
  if (!hash_api_md5.Finalize(ctx, &size, out)) return DigestResult::kFinalizeFailed;
  return DigestResult::kOk;
}

}  // namespace tavo
