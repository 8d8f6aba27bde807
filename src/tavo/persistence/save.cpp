// Save: the header and every cluster image to a file, optionally with an
// MD5 digest and a scrambled body; and the save-on-close step. The new file
// is written beside the old one and renamed over it only when complete.
#include <cstring>

#include "platform/fault_guard.h"
#include "tavo/core/fail.h"
#include "tavo/persistence/digest.h"
#include "tavo/persistence/save.h"
#include "tavo/persistence/scrambler.h"
#include "tavo/records/cluster.h"
#include "tavo/records/day_clock.h"
#include "tavo/records/frame.h"

namespace tavo {

tERROR Save(hOBJECT obj, const char* fileName) {
  DatabaseObject* d = Data(obj);
  const char* what = fileName ? fileName : DatabaseName(obj);
  tERROR lr = LockSyncTraced(obj, kLongLockMs);
  if (lr < 0) return Fail(obj, lr, "save", what);
  tERROR result = lr;
  platform::File* file = nullptr;
  char tempPath[platform::kMaxPath * 4];
  void* buffer = nullptr;
  uint32_t fault = platform::Guarded([&] {
    if (!d->pHeader || !d->pMappingView) {
      Trace(obj, kTraceError, "tavo\tSave: database not initialized");
      result = errNOT_INITIALIZED;
      return;
    }
    if (tERROR e = RemapIfGrown(obj, &result); e < 0) {
      result = e;
      return;
    }
    if (d->dwFlags & FLAG_COMPACT_ON_SAVE) CompactDatabase(obj);
    if (!platform::os().FlushView(d->pMappingView, d->dwMappedSize)) {
      NoteSystemFailure(obj, platform::LastError());
      Trace(obj, kTraceError, "tavo\tSave: FlushViewOfFile failed with error=0x%08X",
            platform::LastError());
      result = errFAILURE;
      return;
    }
    DatabaseHeader* h = d->pHeader;
    file = platform::os().CreateReplacement(fileName, tempPath);
    if (!file) {
      NoteSystemFailure(obj, platform::LastError());
      Trace(obj, kTraceError, "tavo\tSave: CreateFile failed with error=0x%08X",
            platform::LastError());
      result = errFAILURE;
      return;
    }
    const uint32_t rs = h->dwRecordSize;
    const uint32_t L = rs - 4;
    h->dwFlags = d->dwFlags;
    // The file records the holders alive now, not those that died attached.
    RepairClientCount(obj);
    for (uint32_t i = 0; i < h->dwClusters; ++i) {
      uint32_t count = 0;
      uint8_t* cluster = ClusterChecked(obj, "Save", i, &count);
      if (!cluster) {
        result = errFAILURE;
        return;
      }
      for (uint32_t k = 0; k < count; ++k) SetAccessCount(RecordAt(cluster, rs, k), rs, 0);
    }
    std::memset(h->CheckSum, 0, sizeof h->CheckSum);
    if (d->dwFlags & FLAG_CHECKSUM) {
      DigestResult r = DigestDatabase(obj, h, h->CheckSum, false);
      if (r == DigestResult::kFinalizeFailed)
        Trace(obj, kTraceError, "tavo\tSave: CheckSum failed");
      if (r != DigestResult::kOk) {
        NoteFailure(obj, "the checksum could not be computed");
        result = errFAILURE;
        return;
      }
    }
    if (d->dwFlags & FLAG_SCRAMBLE) d->dwScrambleState = Load32(h->CheckSum);
    // A copy out of the view that faulted noted its own reason; a write
    // that reported no error came up short on its own.
    bool writeError = false;
    auto writeFailed = [&](bool byTheWrite = true) {
      if (byTheWrite) {
        NoteFailure(obj, "a write to the file came up short");
        if (writeError) NoteSystemFailure(obj, platform::LastError());
      }
      Trace(obj, kTraceError, "tavo\tSave: WriteFile failed with error=0x%08X",
            platform::LastError());
      result = errFAILURE;
    };
    uint32_t written = 0;
    writeError = !platform::os().WriteFile(file, h, sizeof(DatabaseHeader), &written);
    if (written < sizeof(DatabaseHeader)) return writeFailed();
    if (HostAlloc(obj, &buffer, h->dwClusterSize) < 0 || !buffer) {
      buffer = nullptr;
      result = errNO_MEMORY;
      return;
    }
    uint8_t* packed = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < h->dwClusters; ++i) {
      uint8_t* cluster = ClusterAt(d, h, i);
      // The count goes out from a copy: a process killed during the write
      // must not leave a scrambled count behind in the shared region.
      uint32_t count = Load32(cluster);
      uint32_t word = count;
      written = 0;
      if (d->dwFlags & FLAG_SCRAMBLE)
        writeError = ScrambledWriteFile(obj, file, &word, 4, &written, nullptr) == 0;
      else
        writeError = !platform::os().WriteFile(file, &word, 4, &written);
      if (written != 4) return writeFailed();
      for (uint32_t k = 0; k < count; ++k) {
        uint32_t copied = 0;
        if (d->dwFlags & FLAG_SCRAMBLE) {
          ScrambledCopy(obj, packed + size_t{k} * L, RecordAt(cluster, rs, k), L, &copied);
        } else {
          std::memcpy(packed + size_t{k} * L, RecordAt(cluster, rs, k), L);
          copied = L;
        }
        if (copied != L) return writeFailed(false);
      }
      written = 0;
      writeError = !platform::os().WriteFile(file, packed, count * L, &written);
      if (written < count * L) return writeFailed();
    }
    if (!platform::os().CommitReplacement(file, tempPath, fileName)) {
      file = nullptr;  // the commit disposed of it
      writeError = true;
      return writeFailed();
    }
    file = nullptr;
  });
  if (fault) {
    Trace(obj, kTraceError, "tavo\tSave: exception handled 0x%08X", fault);
    NoteFailure(obj, kViewLost);
    result = errFAILURE;
  }
  if (buffer) HostFree(obj, buffer);
  if (file) platform::os().DiscardReplacement(file, tempPath);
  ReleaseSync(obj);
  return result < 0 ? Fail(obj, result, "save", what) : result;
}

void SaveOnClose(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  if (!(d->dwFlags & FLAG_SAVE_ON_CLOSE) || d->szFileName[0] == '\0' || !d->pHeader) return;
  // The test of dwClients and the save are one step under the lock, which
  // is re-entrant for its owner, so Save takes it again.
  if (LockSyncTraced(obj, kLongLockMs) < 0) return;
  uint32_t clients = 0;
  uint32_t fault = platform::Guarded([&] {
    if (!d->pHeader) return;
    RepairClientCount(obj);
    clients = d->pHeader->dwClients;
  });
  if (!fault && clients == 1) Save(obj, d->szFileName);
  ReleaseSync(obj);
}

}  // namespace tavo
