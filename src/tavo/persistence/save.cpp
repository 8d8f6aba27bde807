// Save: the header and every cluster image to a file, optionally with an
// MD5 digest and a scrambled body; and the save-on-close step. The new file
// is written beside the old one and renamed over it only when complete.
#include <algorithm>
#include <cstring>

#include "platform/fault_guard.h"
#include "tavo/core/fail.h"
#include "tavo/core/guards.h"
#include "tavo/persistence/digest.h"
#include "tavo/persistence/save.h"
#include "tavo/persistence/scrambler.h"
#include "tavo/persistence/staging.h"
#include "tavo/records/cluster.h"
#include "tavo/records/day_clock.h"
#include "tavo/records/frame.h"
#include "tavo/storage/crash_point.h"
#include "tavo/storage/journal.h"
#include "tavo/storage/shape.h"

namespace tavo {

tERROR Save(hOBJECT obj, const char* fileName) {
  static constexpr MethodRules kRules{"save", kLongLockMs, nullptr};
  DatabaseObject* d = Data(obj);
  MethodFrame frame(obj, kRules, fileName);
  if (!frame.entered()) return frame.Finish(frame.refusal());
  tERROR result = frame.lockResult();
  platform::File* file = nullptr;
  void* buffer = nullptr;
  // Each step sets 'result' and returns; the frame's guard wraps them all.
  auto steps = [&] {
    if (!d->pHeader || !d->pMappingView) {
      Trace(obj, kTraceError, "tavo\tSave: database not initialized");
      result = errNOT_INITIALIZED;
      return;
    }
    if (tERROR e = EnterRegion(obj, frame.lockResult()); e < 0) {
      result = e;
      return;
    }
    if (tERROR e = RemapIfGrown(obj, &result); e < 0) {
      result = e;
      return;
    }
    if (!ShapeHolds(d)) {
      result = ShapeRefused(obj, "tavo\tSave");
      return;
    }
    if (d->dwFlags & FLAG_COMPACT_ON_SAVE) CompactDatabase(obj);
    if (platform::OsResult r = platform::os().FlushView(d->pMappingView, d->dwMappedSize);
        !r.ok()) {
      NoteSystemFailure(obj, r.code());
      Trace(obj, kTraceError, "tavo\tSave: FlushViewOfFile failed with error=0x%08X", r.code());
      result = errFAILURE;
      return;
    }
    DatabaseHeader* h = d->pHeader;
    if (platform::OsResult r =
            Unguarded([&] { return platform::os().CreateReplacement(fileName, &file); });
        !r.ok()) {
      NoteSystemFailure(obj, r.code());
      Trace(obj, kTraceError, "tavo\tSave: CreateFile failed with error=0x%08X", r.code());
      result = errFAILURE;
      return;
    }
    const uint32_t rs = h->dwRecordSize;
    const uint32_t L = rs - 4;
    // The reset of the access counts, with the header's flags and digest,
    // is one journaled change of the region.
    RegionControl* c = d->pControl;
    TAVO_CRASH_POINT("save.begin");
    JournalOpenHeader(c, kJournalSave, h, false);
    TAVO_CRASH_POINT("save.journaled");
    h->dwFlags = d->dwFlags;
    // The file records the holders alive now, not those that died attached.
    RepairClientCount(obj);
    // The first pass checks every cluster, clears the access counts and
    // digests the saved records, packed a piece at a time so the digest
    // takes long runs; the digest must be whole before the header, which
    // carries it and seeds the scrambler, can be written.
    const bool checksum = (d->dwFlags & FLAG_CHECKSUM) != 0;
    auto digestFailed = [&] {
      NoteFailure(obj, "the checksum could not be computed");
      JournalClose(c);
      result = errFAILURE;
    };
    uint8_t ctx[kMd5CallerContext];
    if (checksum && !DigestBegin(ctx, h)) return digestFailed();
    uint8_t piece[4096];
    const uint32_t perPiece = sizeof piece / L;  // 0: records too long to pack
    for (uint32_t i = 0; i < h->dwClusters; ++i) {
      uint32_t count = 0;
      uint8_t* cluster = ClusterChecked(obj, "Save", i, &count);
      if (!cluster) {
        JournalClose(c);
        result = errFAILURE;
        return;
      }
      for (uint32_t k = 0; k < count; ++k) SetAccessCount(RecordAt(cluster, rs, k), rs, 0);
      TAVO_CRASH_POINT("save.reset");
      if (!checksum) continue;
      for (uint32_t k = 0; k < count;) {
        const uint32_t n = perPiece ? std::min(perPiece, count - k) : 1;
        const uint8_t* from = RecordAt(cluster, rs, k);
        if (perPiece) PackRecords(piece, from, rs, L, n);
        if (!hash_api_md5.Update(ctx, perPiece ? piece : from, static_cast<int32_t>(n * L)))
          return digestFailed();
        k += n;
      }
    }
    std::memset(h->CheckSum, 0, sizeof h->CheckSum);
    if (checksum) {
      uint32_t size = 16;
      if (!hash_api_md5.Finalize(ctx, &size, h->CheckSum)) {
        Trace(obj, kTraceError, "tavo\tSave: CheckSum failed");
        return digestFailed();
      }
    }
    TAVO_CRASH_POINT("save.digest");
    JournalClose(c);
    TAVO_CRASH_POINT("save.done");
    const bool scramble = (d->dwFlags & FLAG_SCRAMBLE) != 0;
    if (scramble) d->dwScrambleState = Load32(h->CheckSum);
    // The last write's result; a write that reported no error came up
    // short on its own.
    platform::OsResult io;
    auto writeFailed = [&] {
      NoteFailure(obj, "a write to the file came up short");
      if (!io.ok()) NoteSystemFailure(obj, io.code());
      Trace(obj, kTraceError, "tavo\tSave: WriteFile failed with error=0x%08X", io.code());
      result = errFAILURE;
    };
    // The second pass packs the header and the cluster images into the
    // staging buffer, scrambles them there block by block and writes the
    // buffer whenever the next image might not fit. Count words go out from
    // the buffer: a process killed during a write never leaves a scrambled
    // count in the shared region.
    const uint32_t cap = StagingSize(h->dwClusterSize);
    if (HostAlloc(obj, &buffer, cap) < 0 || !buffer) {
      buffer = nullptr;
      result = errNO_MEMORY;
      return;
    }
    uint8_t* staging = static_cast<uint8_t*>(buffer);
    uint32_t used = sizeof(DatabaseHeader);
    std::memcpy(staging, h, used);
    auto flush = [&] {
      uint32_t written = 0;
      io = platform::os().WriteFile(file, staging, used, &written);
      const bool whole = written >= used;
      used = 0;
      return whole;
    };
    uint32_t state = d->dwScrambleState;
    for (uint32_t i = 0; i < h->dwClusters; ++i) {
      uint32_t count = 0;
      uint8_t* cluster = ClusterChecked(obj, "Save", i, &count);
      if (!cluster) {
        result = errFAILURE;
        return;
      }
      if (used + kCountSize + count * L > cap && !flush()) return writeFailed();
      uint8_t* out = staging + used;
      Store32(out, count);
      PackRecords(out + kCountSize, RecordAt(cluster, rs, 0), rs, L, count);
      used += kCountSize + count * L;
      if (!scramble) continue;
      ScrambleBlock(state, out, kCountSize);
      for (uint32_t k = 0; k < count; ++k) ScrambleBlock(state, out + kCountSize + k * L, L);
    }
    d->dwScrambleState = state;
    if (used != 0 && !flush()) return writeFailed();
    io = Unguarded([&] { return platform::os().CommitReplacement(file); });
    file = nullptr;  // the commit disposed of it, whatever its outcome
    if (!io.ok()) return writeFailed();
  };
  result = frame.Guarded("tavo\tSave: exception handled 0x%08X", [&]() -> tERROR {
    steps();
    return result;
  });
  if (buffer) HostFree(obj, buffer);
  if (file) platform::os().DiscardReplacement(file);
  return frame.Finish(result);
}

void SaveOnClose(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  if (!(d->dwFlags & FLAG_SAVE_ON_CLOSE) || d->szFileName[0] == '\0' || !d->pHeader) return;
  // The test of dwClients and the save are one step under the lock, which
  // is re-entrant for its owner, so Save takes it again.
  ScopedLock lock(obj, kLongLockMs);
  if (!lock.held()) return;
  uint32_t clients = 0;
  uint32_t fault = platform::Guarded([&] {
    if (!d->pHeader) return;
    RepairClientCount(obj);
    clients = d->pHeader->dwClients;
  });
  if (!fault && clients == 1) Save(obj, d->szFileName);
}

}  // namespace tavo
