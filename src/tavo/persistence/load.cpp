// Load: join the live database of a file name, or rebuild the region from
// the file, unscrambling and verifying it; and the load-on-name trigger.
#include <cstring>

#include "platform/fault_guard.h"
#include "tavo/core/fail.h"
#include "tavo/persistence/digest.h"
#include "tavo/persistence/load.h"
#include "tavo/persistence/scrambler.h"
#include "tavo/records/cluster.h"
#include "tavo/records/day_clock.h"
#include "tavo/records/frame.h"
#include "tavo/storage/control.h"

namespace tavo {

namespace {
uint32_t Word(const uint8_t* digest, int i) { return Load32(digest + 4 * i); }
}  // namespace

tERROR Load(hOBJECT obj, const char* fileName) {
  DatabaseObject* d = Data(obj);
  const char* what = fileName ? fileName : DatabaseName(obj);
  tERROR lr = LockSyncTraced(obj, kLongLockMs);
  if (lr < 0) return Fail(obj, lr, "load", what);
  if (RefuseWhileBusy(obj, "Load")) return Fail(obj, errFAILURE, "load", what);
  tERROR result = 0;
  platform::File* file = nullptr;
  bool built = false;
  uint32_t fault = platform::Guarded([&] {
    size_t len = strnlen(fileName, kFileNameChars);
    if (len >= kFileNameChars) {
      NoteFailure(obj, "the file name is too long");
      Trace(obj, kTraceError, "tavo\tLoad: filename is too long");
      result = errFAILURE;
      return;
    }
    std::memmove(d->szFileName, fileName, len);
    d->szFileName[len] = '\0';
    const char* name = d->szFileName;
    CloseMappedFile(obj);
    tERROR e = OpenMappedFile(obj);
    if (e >= 0) {
      Trace(obj, kTraceProgress, "tavo\tLoad: connected to existing MMF, clients: %d",
            d->pHeader->dwClients);
      result = e;
      return;
    }
    ClearFailure(obj);  // no live region: the file decides
    file = platform::os().OpenFile(name, platform::OpenMode::kRead, false);
    if (!file) {
      NoteSystemFailure(obj, platform::LastError());
      Trace(obj, kTraceError, "tavo\tLoad: CreateFile failed with error=0x%08X",
            platform::LastError());
      result = errFAILURE;
      return;
    }
    // A read that came back short without an error met the file's end.
    bool readError = false;
    auto readFailed = [&] {
      NoteFailure(obj, "the file ends before its contents do");
      if (readError) NoteSystemFailure(obj, platform::LastError());
      Trace(obj, kTraceError, "tavo\tLoad: ReadFile failed with error=0x%08X",
            platform::LastError());
      result = errFAILURE;
    };
    DatabaseHeader local;
    uint32_t got = 0;
    readError = !platform::os().ReadFile(file, &local, sizeof local, &got);
    if (got < sizeof local) return readFailed();
    if (std::memcmp(local.dwSignature, TAVO_FILE_SIGNATURE, 4) != 0) {
      Trace(obj, kTraceError, "tavo\tLoad: File signature not recognized. Wrong file name?");
      result = errBAD_SIGNATURE;
      return;
    }
    if (local.dwVersion != TAVO_FILE_VERSION) {
      Trace(obj, kTraceError, "tavo\tLoad: Database version is not supported.");
      result = errVERSION_UNSUPPORTED;
      return;
    }
    // The file's header steers every later read into the region: it must
    // describe a sound region that fits this object's capacity.
    if (const char* bad = CheckHeader(&local, uint64_t{local.dwHeaderSize} + d->dwMaxSize)) {
      NoteFailure(obj, bad);
      Trace(obj, kTraceError, "tavo\tLoad: file header refused: %s", bad);
      result = errFAILURE;
      return;
    }
    e = CreateMappedFile(obj, &local);
    if (e < 0) {
      Trace(obj, kTraceError, "tavo\tLoad: CreateMappedFile failed with error=0x%08X",
            static_cast<uint32_t>(e));
      result = errFAILURE;
      return;
    }
    built = true;
    DatabaseHeader* h = d->pHeader;
    d->dwScrambleState = Load32(h->CheckSum);
    const bool scrambled = (h->dwFlags & FLAG_SCRAMBLE) != 0;
    const uint32_t rs = h->dwRecordSize;
    const uint32_t L = rs - 4;
    auto read = [&](void* buf, uint32_t n) {
      uint32_t count = 0;
      if (scrambled)
        readError = ScrambledReadFile(obj, file, buf, n, &count, nullptr) == 0;
      else
        readError = !platform::os().ReadFile(file, buf, n, &count);
      return count;
    };
    for (uint32_t i = 0; i < h->dwClusters; ++i) {
      uint8_t* cluster = ClusterAt(d, h, i);
      got = read(cluster, 4);
      uint32_t count = Load32(cluster);
      Trace(obj, kTraceDetail, "tavo\tLoad: loading Cluster %d %p %d", i, cluster, count);
      if (got != 4) return readFailed();
      if (count > h->RecordsPerCluster) {
        Store32(cluster, 0);
        NoteFailure(obj, "a cluster of the file holds more records than fit");
        Trace(obj, kTraceError, "tavo\tLoad: Cluster %d contain %d records? (RecordsPerCluster=%d)",
              i, count, h->RecordsPerCluster);
        result = errFAILURE;
        return;
      }
      for (uint32_t k = 0; k < count; ++k) {
        uint8_t* rec = RecordAt(cluster, rs, k);
        got = read(rec, L);
        Trace(obj, kTraceDetail, "tavo\tLoad: loading Record %d %p", k, rec);
        if (got != L) return readFailed();
        SetAccessCount(rec, rs, 0);
      }
    }
    if (h->dwFlags & FLAG_CHECKSUM) {
      uint8_t stored[16];
      std::memcpy(stored, h->CheckSum, 16);
      std::memset(h->CheckSum, 0, 16);
      DigestResult r = DigestDatabase(obj, h, h->CheckSum, true);
      if (r == DigestResult::kFinalizeFailed)
        Trace(obj, kTraceError, "tavo\tLoad: CheckSum hash_api_md5.Finalize failed!");
      if (r != DigestResult::kOk) {
        NoteFailure(obj, "the checksum could not be computed");
        result = errFAILURE;
        return;
      }
      if (std::memcmp(stored, h->CheckSum, 16) != 0) {
        NoteFailure(obj, "the checksum does not match the contents");
        const uint8_t* now = h->CheckSum;
        Trace(obj, kTraceError,
              "tavo\tLoad: CheckSum not match was %08X%08X%08X%08X now %08X%08X%08X%08X",
              Word(stored, 0), Word(stored, 1), Word(stored, 2), Word(stored, 3), Word(now, 0),
              Word(now, 1), Word(now, 2), Word(now, 3));
        result = errFAILURE;
        return;
      }
    }
    // Only a whole, verified region may be joined by others.
    ControlMarkReady(d->pControl);
  });
  if (fault) {
    Trace(obj, kTraceError, "tavo\tLoad: exception handled 0x%08X", fault);
    NoteFailure(obj, kViewLost);
    result = errFAILURE;
  }
  if (file) platform::os().CloseFile(file);
  // A region that holds a partial or unverified file must never be saved
  // over the good file: let it go.
  if (result < 0 && built) CloseMappedFile(obj);
  ReleaseSync(obj);
  return result < 0 ? Fail(obj, result, "load", what) : result;
}

void LoadOnName(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  if ((d->dwFlags & FLAG_LOAD_ON_NAME) && d->szFileName[0] != '\0' && d->pHeader)
    Load(obj, d->szFileName);
}

}  // namespace tavo
