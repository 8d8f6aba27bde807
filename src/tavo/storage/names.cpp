// Mapping names derived from the file name, and removal of the system's
// own leftover temporary files ("TAVO%08X.tmp") in the temporary directory.
#include <cstdio>
#include <cstring>

#include "format/names.h"
#include "platform/platform.h"
#include "tavo/core/fail.h"
#include "tavo/core/trace.h"
#include "tavo/storage/mapping_name.h"
#include "tavo/storage/names.h"

namespace tavo {

namespace {

// The temporary directory's limit, its NUL included, and of a joined path.
constexpr uint32_t kTempDirChars = 260;
// CreateUniqueTempFile and the sweep in RemoveTempFiles share this prefix, so a file created here
// and left behind is one the sweep looks for.
constexpr const char* kTempPrefix = format::kNamePrefix;

// The buffer has one byte more than the size handed to the call. The result goes back untraced, so
// that each caller reports a failure under its own name.
platform::OsResult FetchTempDir(char (&dir)[kTempDirChars + 1]) {
  uint32_t n = 0;
  return platform::os().TempDirectory(dir, kTempDirChars, &n);
}

struct RemoveCtx {
  hOBJECT obj;
  const char* dir;
};

// Callback of the sweep: 'ctx' is the RemoveCtx on RemoveTempFiles' stack. The directory and the
// name are joined with no separator, so the directory must already end in one.
void RemoveOne(void* ctx, const char* name) {
  auto* c = static_cast<RemoveCtx*>(ctx);
  char path[kTempDirChars + 1];
  // A joined path that does not fit is skipped, never cut short.
  int n = std::snprintf(path, sizeof path, "%s%s", c->dir, name);
  // snprintf returns the length it wanted: 260 characters and the NUL just fit the 261 bytes,
  // while 261 characters or more are skipped, since a shortened path could name another file.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;
  platform::OsResult r = platform::os().RemoveFile(path);
  Trace(c->obj, kTraceDetail, "tavo\tRemoveTempFiles: DeleteFile %s err=%08X", path, r.code());
}

}  // namespace

// Fails only when the temporary directory can't be fetched; a file that could not be removed is
// traced and does not change the result.
tERROR RemoveTempFiles(hOBJECT obj) {
  char dir[kTempDirChars + 1];
  if (platform::OsResult r = FetchTempDir(dir); !r.ok()) {
    Trace(obj, kTraceError, "tavo\tRemoveTempFiles: GetTempFile failed with error=0x%08X",
          r.code());
    return errFAILURE;
  }
  RemoveCtx ctx{obj, dir};
  (void)platform::os().ForEachLeftover(dir, kTempPrefix, RemoveOne, &ctx);
  return 0;
}

tERROR GetMappedFileName(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  // The result is ignored because stale files do not hinder naming; a missing temporary directory
  // is met again just below and noted there.
  RemoveTempFiles(obj);
  char dir[kTempDirChars + 1];
  if (platform::OsResult r = FetchTempDir(dir); !r.ok()) {
    NoteSystemFailure(obj, r.code());
    Trace(obj, kTraceError, "tavo\tGetMappedFileName: GetTempFile failed with error=0x%08X",
          r.code());
    return errFAILURE;
  }
  // Emptied first, so a database without a file name ends with no mapping name, and a failed
  // digest leaves none from an earlier call.
  d->szMappingName[0] = '\0';
  d->szRegionName[0] = '\0';
  if (d->szFileName[0] == '\0') {
    char path[kTempDirChars + 1];
    if (platform::OsResult r =
            platform::os().CreateUniqueTempFile(dir, kTempPrefix, path, sizeof path);
        !r.ok()) {
      NoteSystemFailure(obj, r.code());
      Trace(obj, kTraceError, "tavo\tGetMappedFileName: GetTempFileName failed with error=0x%08X",
            r.code());
      return errFAILURE;
    }
    std::snprintf(d->szTempFile, sizeof d->szTempFile, "%s", path);
    (void)platform::os().RemoveFile(path);
  } else {
    switch (MappingNameFor(d->szFileName, d->szMappingName, d->szRegionName)) {
      case MappingHash::kOk:
        break;
      case MappingHash::kInitOrUpdate:
        return errFAILURE;
      case MappingHash::kFinalize:
        Trace(obj, kTraceError, "tavo\tGetMappedFileName: dwUnique hash_api_md5.Finalize failed!");
        return errFAILURE;
    }
    std::snprintf(d->szTempFile, sizeof d->szTempFile, "%s%s%s", dir, d->szMappingName,
                  format::kTempSuffix);
  }
  Trace(obj, kTraceDetail, "tavo\tGetMappedFileName: szTempFile = %s", d->szTempFile);
  return 0;
}

}  // namespace tavo
