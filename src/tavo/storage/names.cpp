// Mapping names derived from the file name, and removal of leftover
// "TAVO*.tmp" files in the temporary directory.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "tavo/core/fail.h"
#include "tavo/core/trace.h"
#include "tavo/storage/mapping_name.h"
#include "tavo/storage/names.h"

namespace tavo {

namespace {

bool FetchTempDir(char (&dir)[platform::kMaxPath + 1]) {
  uint32_t n = platform::os().GetTempPath(platform::kMaxPath, dir);
  return n != 0 && n <= platform::kMaxPath;
}

struct RemoveCtx {
  hOBJECT obj;
  const char* dir;
};

void RemoveOne(void* ctx, const char* name) {
  auto* c = static_cast<RemoveCtx*>(ctx);
  char path[platform::kMaxPath + 1];
  // A joined path that does not fit is skipped, never cut short.
  int n = std::snprintf(path, sizeof path, "%s%s", c->dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;
  platform::SetLastError(0);
  platform::os().DeleteFile(path);
  Trace(c->obj, kTraceDetail, "tavo\tRemoveTempFiles: DeleteFile %s err=%08X", path,
        platform::LastError());
}

}  // namespace

tERROR RemoveTempFiles(hOBJECT obj) {
  char dir[platform::kMaxPath + 1];
  if (!FetchTempDir(dir)) {
    Trace(obj, kTraceError, "tavo\tRemoveTempFiles: GetTempFile failed with error=0x%08X",
          platform::LastError());
    return errFAILURE;
  }
  RemoveCtx ctx{obj, dir};
  platform::os().ForEachTempFile(dir, RemoveOne, &ctx);
  return 0;
}

tERROR GetMappedFileName(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  RemoveTempFiles(obj);
  char dir[platform::kMaxPath + 1];
  if (!FetchTempDir(dir)) {
    NoteSystemFailure(obj, platform::LastError());
    Trace(obj, kTraceError, "tavo\tGetMappedFileName: GetTempFile failed with error=0x%08X",
          platform::LastError());
    return errFAILURE;
  }
  d->szMappingName[0] = '\0';
  if (d->szFileName[0] == '\0') {
    char path[platform::kMaxPath + 1];
    if (!platform::os().GetTempFileName(dir, "TAVO", path)) {
      NoteSystemFailure(obj, platform::LastError());
      Trace(obj, kTraceError, "tavo\tGetMappedFileName: GetTempFileName failed with error=0x%08X",
            platform::LastError());
      return errFAILURE;
    }
    std::snprintf(d->szTempFile, sizeof d->szTempFile, "%s", path);
    platform::os().DeleteFile(path);
  } else {
    uint8_t ctx[kMd5CallerContext];
    uint8_t digest[16];
    uint32_t size = 16;
    if (!hash_api_md5.Init(nullptr, ctx, kMd5CallerContext, 16, 0)) return errFAILURE;
    if (!hash_api_md5.Update(ctx, d->szFileName,
                             static_cast<int32_t>(strnlen(d->szFileName, kFileNameChars))))
      return errFAILURE;
    if (!hash_api_md5.Finalize(ctx, &size, digest)) {
      Trace(obj, kTraceError, "tavo\tGetMappedFileName: dwUnique hash_api_md5.Finalize failed!");
      return errFAILURE;
    }
    std::snprintf(d->szMappingName, sizeof d->szMappingName, "TAVO%08X", MappingUnique(digest));
    std::snprintf(d->szTempFile, sizeof d->szTempFile, "%s%s.tmp", dir, d->szMappingName);
  }
  Trace(obj, kTraceDetail, "tavo\tGetMappedFileName: szTempFile = %s", d->szTempFile);
  return 0;
}

}  // namespace tavo
