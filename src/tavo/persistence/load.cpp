// Load: join the live database of a file name, or rebuild the region from
// the file, unscrambling and verifying it; and the load-on-name trigger.
#include <cstring>

#include "format/digest.h"
#include "format/header.h"
#include "format/scramble.h"
#include "tavo/core/frame.h"
#include "tavo/core/guards.h"
#include "tavo/persistence/load.h"
#include "tavo/persistence/staging.h"
#include "tavo/records/cluster.h"
#include "tavo/records/day_clock.h"
#include "tavo/records/frame.h"
#include "tavo/storage/control.h"
#include "tavo/storage/crash_point.h"

namespace tavo {

namespace {

uint32_t Word(const uint8_t* digest, int i) { return Load32(digest + 4 * i); }

// Feeds 'digest' the region's records, read back one by one with the
// load's progress lines for every cluster and record (detail tracing).
bool DigestRegion(hOBJECT obj, const DatabaseHeader* h, format::Digest& digest) {
  const DatabaseObject* d = Data(obj);
  if (!digest.Begin(*h)) return false;
  const uint32_t rs = h->dwRecordSize;
  for (uint32_t i = 0; i < h->dwClusters; ++i) {
    uint8_t* cluster = ClusterAt(d, h, i);
    const uint32_t count = Load32(cluster);
    Trace(obj, kTraceDetail, "tavo\tLoad: checking Cluster %d %p %d", i, cluster, count);
    for (uint32_t k = 0; k < count; ++k) {
      uint8_t* rec = RecordAt(cluster, rs, k);
      Trace(obj, kTraceDetail, "tavo\tLoad: checking Record %d %p", k, rec);
      if (!digest.Records(rec, format::SavedRecordBytes(*h))) return false;
    }
  }
  return true;
}

// 'io': the last read's result; a read without an error met the file's end.
tERROR ReadFailed(hOBJECT obj, platform::OsResult io) {
  NoteFailure(obj, "the file ends before its contents do");
  if (!io.ok()) NoteSystemFailure(obj, io.code());
  Trace(obj, kTraceError, "tavo\tLoad: ReadFile failed with error=0x%08X", io.code());
  return errFAILURE;
}

// Reads every cluster image of the open file into the region just built
// from its header, restoring and checking it, and verifies the digest.
// The body comes through the staging buffer in large reads; it is
// unscrambled there block by block and digested there, one run per
// cluster, while it is hot. With detail tracing on, the traces of every
// cluster and record come out as they always have, the digest in a pass of
// its own after the reading. The staging buffer goes to *buffer, which the
// caller frees after its fault guard: a fault here unwinds past this frame.
tERROR ReadBody(hOBJECT obj, platform::File* file, void** buffer) {
  DatabaseObject* d = Data(obj);
  DatabaseHeader* h = d->pHeader;
  const bool detail = TraceWanted(obj, kTraceDetail);
  const bool scrambled = (h->dwFlags & FLAG_SCRAMBLE) != 0;
  const bool checksum = (h->dwFlags & FLAG_CHECKSUM) != 0;
  const bool digestHere = checksum && !detail;
  const uint32_t rs = h->dwRecordSize;
  const uint32_t savedLen = rs - 4;
  d->dwScrambleState = Load32(h->CheckSum);
  format::Digest digest;
  if (digestHere && !digest.Begin(*h)) {
    NoteFailure(obj, "the checksum could not be computed");
    return errFAILURE;
  }

  const uint32_t cap = StagingSize(h->dwClusterSize);
  if (HostAlloc(obj, buffer, cap) < 0 || !*buffer) {
    *buffer = nullptr;
    return errNO_MEMORY;
  }
  StagedReader in{file, static_cast<uint8_t*>(*buffer), cap};
  tERROR result = 0;
  uint32_t state = d->dwScrambleState;
  for (uint32_t i = 0; i < h->dwClusters && result == 0; ++i) {
    uint8_t* cluster = ClusterAt(d, h, i);
    const uint32_t got = in.Fill(kCountSize);
    if (in.failed) {
      result = ReadFailed(obj, in.io);
      break;
    }
    std::memcpy(cluster, in.Next(), got);
    if (scrambled) format::UnscrambleBlock(state, cluster, kCountSize);
    const uint32_t count = Load32(cluster);
    if (detail) Trace(obj, kTraceDetail, "tavo\tLoad: loading Cluster %d %p %d", i, cluster, count);
    if (got < kCountSize) {
      result = ReadFailed(obj, in.io);
      break;
    }
    in.Skip(kCountSize);
    if (count > h->RecordsPerCluster) {
      Store32(cluster, 0);
      NoteFailure(obj, "a cluster of the file holds more records than fit");
      Trace(obj, kTraceError, "tavo\tLoad: Cluster %d contain %d records? (RecordsPerCluster=%d)",
            i, count, h->RecordsPerCluster);
      result = errFAILURE;
      break;
    }
    const uint32_t avail = in.Fill(count * savedLen);
    if (in.failed) {
      result = ReadFailed(obj, in.io);
      break;
    }
    uint8_t* src = in.Next();
    for (uint32_t k = 0; k < count; ++k, src += savedLen) {
      uint8_t* rec = RecordAt(cluster, rs, k);
      const bool whole = (k + 1) * savedLen <= avail;
      if (whole) {
        if (scrambled) format::UnscrambleBlock(state, src, savedLen);
        CopyRecordBytes(rec, src, savedLen);
        SetAccessCount(rec, rs, 0);
      }
      if (detail) Trace(obj, kTraceDetail, "tavo\tLoad: loading Record %d %p", k, rec);
      if (!whole) {
        result = ReadFailed(obj, in.io);
        break;
      }
      if (RefuseMisplaced(obj, "Load", h, i, k, src, k ? src - savedLen : nullptr)) {
        NoteFailure(obj, "the file's records are out of their order or place");
        result = errFAILURE;
        break;
      }
    }
    if (result == 0 && digestHere && !digest.Records(in.Next(), size_t{count} * savedLen)) {
      NoteFailure(obj, "the checksum could not be computed");
      result = errFAILURE;
    }
    in.Skip(count * savedLen);
    TAVO_CRASH_POINT("load.cluster");
  }
  d->dwScrambleState = state;
  if (result != 0 || !checksum) return result;

  uint8_t stored[16];
  std::memcpy(stored, h->CheckSum, 16);
  const bool fed = !detail || DigestRegion(obj, h, digest);
  const bool finished = fed && digest.Finish(h->CheckSum);
  if (!finished) {
    if (fed) Trace(obj, kTraceError, "tavo\tLoad: CheckSum hash_api_md5.Finalize failed!");
    NoteFailure(obj, "the checksum could not be computed");
    return errFAILURE;
  }
  if (std::memcmp(stored, h->CheckSum, 16) != 0) {
    NoteFailure(obj, "the checksum does not match the contents");
    const uint8_t* now = h->CheckSum;
    Trace(obj, kTraceError,
          "tavo\tLoad: CheckSum not match was %08X%08X%08X%08X now %08X%08X%08X%08X",
          Word(stored, 0), Word(stored, 1), Word(stored, 2), Word(stored, 3), Word(now, 0),
          Word(now, 1), Word(now, 2), Word(now, 3));
    return errFAILURE;
  }
  return 0;
}

}  // namespace

tERROR Load(hOBJECT obj, const char* fileName) {
  DatabaseObject* d = Data(obj);
  platform::File* file = nullptr;
  void* staging = nullptr;
  bool built = false;  // the object holds a region it built and has not published
  bool busy = false;   // counted among the object's running methods
  BuilderWait wait;
  int lostPublishes = 0;  // publishes another's live region took first
  auto exception = [&](uint32_t fault) {
    Trace(obj, kTraceError, "tavo\tLoad: exception handled 0x%08X", fault);
    NoteFailure(obj, kViewLost);
    return errFAILURE;
  };
  // The lock is held only to leave the old database, to join a live one
  // and to publish the one built: the file is read into a region nobody
  // else can see yet.
  auto steps = [&]() -> tERROR {
    for (;;) {
      {
        ScopedLock lock(obj, kLongLockMs);
        if (!lock.held()) return lock.result();
        if (!busy) {
          if (RefuseWhileBusy(obj, "Load")) return errFAILURE;
          size_t len = strnlen(fileName, kFileNameChars);
          if (len >= kFileNameChars) {
            NoteFailure(obj, "the file name is too long");
            Trace(obj, kTraceError, "tavo\tLoad: filename is too long");
            return errFAILURE;
          }
          std::memmove(d->szFileName, fileName, len);
          d->szFileName[len] = '\0';
          ++d->dwBusy;
          busy = true;
        }
        tERROR e = errFAILURE;
        if (uint32_t fault = platform::Guarded([&] {
              CloseMappedFile(obj);
              e = OpenMappedFile(obj);
              if (e >= 0)
                Trace(obj, kTraceProgress, "tavo\tLoad: connected to existing MMF, clients: %d",
                      d->pHeader->dwClients);
            }))
          return exception(fault);
        if (e >= 0) return e;
      }
      ClearFailure(obj);  // no live region: the file decides
      if (file) platform::os().CloseFile(file);
      file = nullptr;
      if (platform::OsResult r =
              platform::os().OpenFile(d->szFileName, platform::OpenMode::kRead, false, &file);
          !r.ok()) {
        NoteSystemFailure(obj, r.code());
        Trace(obj, kTraceError, "tavo\tLoad: CreateFile failed with error=0x%08X", r.code());
        return errFAILURE;
      }
      DatabaseHeader local;
      uint32_t got = 0;
      const platform::OsResult readResult =
          platform::os().ReadFile(file, &local, sizeof local, &got);
      if (got < sizeof local) return ReadFailed(obj, readResult);
      // The file's header steers every later read into the region: it must
      // describe a sound region that fits this object's capacity.
      const format::HeaderVerdict verdict =
          format::JudgeHeader(&local, uint64_t{local.dwHeaderSize} + d->dwMaxSize);
      if (verdict.fault == format::HeaderFault::kSignature) {
        Trace(obj, kTraceError, "tavo\tLoad: File signature not recognized. Wrong file name?");
        return errBAD_SIGNATURE;
      }
      if (verdict.fault == format::HeaderFault::kVersion) {
        Trace(obj, kTraceError, "tavo\tLoad: Database version is not supported.");
        return errVERSION_UNSUPPORTED;
      }
      if (const char* bad = verdict.why) {
        NoteFailure(obj, bad);
        Trace(obj, kTraceError, "tavo\tLoad: file header refused: %s", bad);
        return errFAILURE;
      }
      tERROR e = errFAILURE;
      const BuilderWait::Step step = wait.Build(obj, &local, "Load", &e);
      if (step == BuilderWait::Step::kJoin) continue;
      if (step == BuilderWait::Step::kGaveUp) return errDV_TIMEOUT;
      if (e < 0) {
        Trace(obj, kTraceError, "tavo\tLoad: CreateMappedFile failed with error=0x%08X",
              static_cast<uint32_t>(e));
        return errFAILURE;
      }
      built = true;
      TAVO_CRASH_POINT("load.created");
      if (staging) HostFree(obj, staging);
      staging = nullptr;
      if (uint32_t fault = platform::Guarded([&] { e = ReadBody(obj, file, &staging); }))
        return exception(fault);
      if (e != 0) return e;
      TAVO_CRASH_POINT("load.verified");
      ++d->pControl->qwChangeCount;
      {
        ScopedLock lock(obj, kLongLockMs);
        if (!lock.held()) return lock.result();
        bool taken = false;
        // Only a whole, verified region may be joined by others.
        if (tERROR p = PublishMappedFile(obj, &taken); p < 0) return p;
        TAVO_CRASH_POINT("load.done");
        if (!taken) {
          built = false;
          return 0;
        }
        // A region of the name went live first (another loader's): it is
        // joined as any attach joins a live region (never created here: a
        // live name only ever holds a region built whole). Gone again
        // before the join, or refused, the file decides once more, a few
        // times at most.
        tERROR joined = errFAILURE;
        if (uint32_t fault = platform::Guarded([&] {
              CloseMappedFile(obj);
              built = false;
              joined = OpenMappedFile(obj);
              if (joined >= 0)
                Trace(obj, kTraceProgress, "tavo\tLoad: connected to existing MMF, clients: %d",
                      d->pHeader->dwClients);
            }))
          return exception(fault);
        if (joined >= 0) return 0;
        if (++lostPublishes >= kLostPublishes) {
          Trace(obj, kTraceError, "tavo\tLoad: the live region of %s could not be joined",
                d->szMappingName);
          return errFAILURE;
        }
      }
    }
  };
  const tERROR result = steps();
  if (staging) HostFree(obj, staging);
  if (file) platform::os().CloseFile(file);
  // A region that holds a partial or unverified file must never be saved
  // over the good file, nor joined: let it go.
  if (built) CloseMappedFile(obj);
  if (busy) {
    ScopedLock lock(obj, kLongLockMs, ScopedLock::Failure::kQuiet);
    if (d->dwBusy) --d->dwBusy;
  }
  if (IsFailure(result)) Fail(obj, result, "load", fileName);
  return result;
}

void LoadOnName(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  if ((d->dwFlags & FLAG_LOAD_ON_NAME) && d->szFileName[0] != '\0' && d->pHeader)
    Load(obj, d->szFileName);
}

}  // namespace tavo
