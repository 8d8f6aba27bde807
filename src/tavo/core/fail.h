// The module's one way to fail towards its caller: the place that fails
// notes why, and the operation turns the note into the object's last error
// ("cannot save /tmp/d/x.tavo: Permission denied"), which the host keeps.
// Traces are written where they always were; the last error is added.
#pragma once

#include <cstdint>

#include "tavo/core/object.h"

namespace tavo {

// The reason of a caught fault: the view no longer reaches its memory.
inline constexpr char kViewLost[] = "the database's shared memory became inaccessible";

// Notes a reason of the module's own; 'text' is static (never freed).
inline void NoteFailure(hOBJECT obj, const char* text) {
  DatabaseObject* d = Data(obj);
  d->pszFailReason = text;
  d->dwFailErrno = 0;
}
// Notes the system's reason: an errno value (0 leaves the note as it is,
// so a call that failed without one does not wipe a better reason).
inline void NoteSystemFailure(hOBJECT obj, uint32_t err) {
  if (err == 0) return;
  DatabaseObject* d = Data(obj);
  d->dwFailErrno = err;
  d->pszFailReason = nullptr;
}
// Forgets the note: a failure that the operation got past (attaching to a
// live region before creating one) must not explain a later one.
inline void ClearFailure(hOBJECT obj) {
  DatabaseObject* d = Data(obj);
  d->pszFailReason = nullptr;
  d->dwFailErrno = 0;
}

// The name an object's messages use for its database: the file name, else
// the temporary file, else "the database".
const char* DatabaseName(hOBJECT obj);

// Sets the object's last error to 'code' and "cannot <op> <what>: <reason>",
// the reason being the note, or one that 'code' implies when nothing was
// noted; clears the note and returns 'code'. Runs outside the fault guard
// (it formats and calls the host). 'what' may be null: "cannot <op>: ...".
tERROR Fail(hOBJECT obj, tERROR code, const char* op, const char* what);

}  // namespace tavo
