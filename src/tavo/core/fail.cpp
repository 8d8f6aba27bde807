// The last error: composing its message and handing it to the host.
#include "tavo/core/fail.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "tavo/core/guards.h"

namespace tavo {

namespace {

// The module's results are the framework's shared codes: each carries, in
// the host's table, the name traces print for it.
struct SharedName {
  uint32_t value;
  std::string_view name;
};
constexpr SharedName kShared[] = {
#define TAVO_SHARED_ENTRY(value, name) {value, name},
    DV_RESULT_NAMES(TAVO_SHARED_ENTRY)
#undef TAVO_SHARED_ENTRY
};
constexpr bool Shared(tERROR code, std::string_view name) {
  for (const SharedName& n : kShared)
    if (n.value == static_cast<uint32_t>(code)) return n.name == name;
  return false;
}
#define TAVO_NAMED(code) Shared(code, #code)
static_assert(TAVO_NAMED(errFAILURE) && TAVO_NAMED(errNO_MEMORY) &&
              TAVO_NAMED(errVERSION_UNSUPPORTED) && TAVO_NAMED(errBUFFER_SMALL) &&
              TAVO_NAMED(errBAD_SIGNATURE) && TAVO_NAMED(errNOTHING_FOUND) &&
              TAVO_NAMED(errNOT_FOUND) && TAVO_NAMED(errSIZE_LIMIT) &&
              TAVO_NAMED(errNOT_INITIALIZED) && TAVO_NAMED(errINIT_FAILED) &&
              TAVO_NAMED(errOBJECT_ALREADY_EXISTS) && TAVO_NAMED(warnRECORD_UPDATED));
#undef TAVO_NAMED

// What a result says when no failing place noted anything better.
const char* ImpliedReason(tERROR code) {
  switch (code) {
    case errNOT_INITIALIZED:
      return "no database is attached";
    case errBAD_SIGNATURE:
      return "not a database file (signature not recognized)";
    case errVERSION_UNSUPPORTED:
      return "the file's database version is not supported";
    case errOBJECT_ALREADY_EXISTS:
      return "a live database of that name has another shape";
    case errNO_MEMORY:
      return "out of memory";
    case errSIZE_LIMIT:
      return "the database reached its size limit";
    case errBUFFER_SMALL:
      return "the buffer is too small";
    case errDV_TIMEOUT:
      return "the database stayed locked by another holder";
    default:
      return "the operation failed";
  }
}

}  // namespace

const char* DatabaseName(hOBJECT obj) {
  const DatabaseObject* d = Data(obj);
  if (d->szFileName[0]) return d->szFileName;
  if (d->szTempFile[0]) return d->szTempFile;
  return "the database";
}

tERROR Fail(hOBJECT obj, tERROR code, const char* op, const char* what) {
  DatabaseObject* d = Data(obj);
  char sysText[128];
  const char* reason = d->pszFailReason;
  if (!reason && d->dwFailErrno) {
    // The GNU strerror_r returns its text, which may not be the buffer.
    reason = strerror_r(static_cast<int>(d->dwFailErrno), sysText, sizeof sysText);
  }
  if (!reason) reason = ImpliedReason(code);
  char message[DV_LAST_ERROR_CHARS];
  if (what)
    std::snprintf(message, sizeof message, "cannot %s %s: %s", op, what, reason);
  else
    std::snprintf(message, sizeof message, "cannot %s: %s", op, reason);
  ClearFailure(obj);
  if (obj->sys && DV_SYSTEM_HAS(obj->sys, SetLastError)) {
    GuardsSuspended suspended;
    obj->sys->SetLastError(obj, code, message);
  }
  return code;
}

}  // namespace tavo
