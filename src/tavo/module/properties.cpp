// Property handlers: three 32-bit fields and the file name. They take no
// lock; each 32-bit field is one 32-bit access.
#include "tavo/module/properties.h"

#include <cstring>

#include "tavo/core/fail.h"
#include "tavo/persistence/load.h"
#include "tavo/records/check.h"
#include "tavo/storage/mapped_file.h"

namespace tavo {

namespace {

// Serves the host's reads and writes of properties. The handlers set *size first, answer a null
// buffer with success and nothing else, and check the buffer's size before they touch data. Plain
// 32-bit fields pass through Read32 and Write32, while the file name, the holder count and the
// region check have bodies of their own. Two writes also start work: a new file name calls
// LoadOnName, and a 1 written to the region check runs a repair.
tERROR Read32(uint32_t field, uint32_t* size, void* buf, uint32_t bufSize) {
  *size = 4;
  if (!buf) return 0;
  if (bufSize < 4) return errBUFFER_SMALL;
  std::memcpy(buf, &field, 4);
  return 0;
}

// Success does not prove that a value was stored, since a null buffer succeeds too; a caller that
// acts on the value must test buf itself. Of a longer buffer only the first four bytes count.
tERROR Write32(uint32_t* field, uint32_t* size, const void* buf, uint32_t bufSize) {
  *size = 4;
  if (!buf) return 0;
  if (bufSize < 4) return errBUFFER_SMALL;
  std::memcpy(field, buf, 4);
  return 0;
}

}  // namespace

tERROR GetFlagsProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  return Read32(Data(obj)->dwFlags, size, buf, bufSize);
}
tERROR SetFlagsProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  return Write32(&Data(obj)->dwFlags, size, buf, bufSize);
}
tERROR GetMaxAgeProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  return Read32(Data(obj)->dwMaxAgeDays, size, buf, bufSize);
}
// Replaces the 180 days that ObjectInit sets; the value is taken without a range check.
tERROR SetMaxAgeProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  return Write32(&Data(obj)->dwMaxAgeDays, size, buf, bufSize);
}
tERROR GetMaxSizeProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  return Read32(Data(obj)->dwMaxSize, size, buf, bufSize);
}
tERROR SetMaxSizeProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  return Write32(&Data(obj)->dwMaxSize, size, buf, bufSize);
}

tERROR GetFileNameProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  const DatabaseObject* d = Data(obj);
  // The search stops at 519 characters, so the size never exceeds 520 even if the field held no
  // NUL. A name of 4 characters needs 5 bytes.
  uint32_t need = static_cast<uint32_t>(strnlen(d->szFileName, kFileNameChars - 1)) + 1;
  *size = need;
  if (!buf) return 0;
  if (bufSize < need) return errBUFFER_SMALL;
  std::memcpy(buf, d->szFileName, need - 1);
  static_cast<char*>(buf)[need - 1] = '\0';
  return 0;
}

tERROR GetRecordsDiscardedProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf,
                               uint32_t bufSize) {
  // One atomic load gives a whole value while updates may be counting; relaxed order promises
  // nothing about other fields.
  return Read32(__atomic_load_n(&Data(obj)->dwRecordsDiscarded, __ATOMIC_RELAXED), size, buf,
                bufSize);
}

// Shared reads: the attached region's setting, else what the object will
// ask for at its next creation.
tERROR GetSharedReadsProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  const DatabaseObject* d = Data(obj);
  // Only an object with both pointers set counts as attached. If it asked for 1 but its region was
  // created with 0, the answer is 0.
  return Read32(d->pHeader && d->pControl ? d->bSharedReads : d->bSharedReadsAsked, size, buf,
                bufSize);
}
tERROR SetSharedReadsProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  uint32_t value = 0;
  const tERROR e = Write32(&value, size, buf, bufSize);
  // Any nonzero value becomes 1, so 7 is stored as 1. An attached region keeps its own setting,
  // and a read may therefore still return the old one.
  if (e >= 0 && buf) Data(obj)->bSharedReadsAsked = value ? 1 : 0;
  return e;
}

tERROR GetLiveHoldersProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = 4;
  if (!buf) return 0;
  if (bufSize < 4) return errBUFFER_SMALL;
  uint32_t holders = 0;
  // An object without a file name reports 0 holders and skips the count. When the count fails, the
  // caller's buffer stays untouched.
  if (Data(obj)->szFileName[0] && !CountLiveHolders(obj, &holders))
    return Fail(obj, errFAILURE, "count the holders of", Data(obj)->szFileName);
  std::memcpy(buf, &holders, 4);
  return 0;
}

namespace {

// Faults found are not an error of the call: they are noted for the last error, Fail's return
// value is dropped, and e is returned unchanged with the number in *faults.
tERROR RunRegionCheck(hOBJECT obj, bool repair, uint32_t* faults) {
  tERROR e = RegionCheck(obj, repair, faults);
  if (e >= 0 && *faults) {
    NoteFailure(obj, Data(obj)->szCheckFault);
    Fail(obj, errFAILURE, repair ? "repair" : "verify", DatabaseName(obj));
  }
  return e;
}

}  // namespace

tERROR GetRegionCheckProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = 4;
  if (!buf) return 0;
  if (bufSize < 4) return errBUFFER_SMALL;
  uint32_t faults = 0;
  // Each read with a large enough buffer runs a new check, without repair; a size query costs
  // nothing.
  tERROR e = RunRegionCheck(obj, false, &faults);
  if (e < 0) return e;
  std::memcpy(buf, &faults, 4);
  return 0;
}

tERROR SetRegionCheckProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = 4;
  if (!buf) return 0;
  if (bufSize < 4) return errBUFFER_SMALL;
  uint32_t value = 0;
  std::memcpy(&value, buf, 4);
  // Only 1 starts a repair; any other value is refused before the region is looked at.
  if (value != 1) return errFAILURE;
  uint32_t faults = 0;
  return RunRegionCheck(obj, true, &faults);
}

tERROR SetFileNameProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  DatabaseObject* d = Data(obj);
  *size = kFileNameChars;
  if (!buf) return 0;
  // A buffer of exactly 521 bytes still passes: the text decides below.
  if (bufSize > kFileNameChars + 1) return errBUFFER_SMALL;
  // The text ends at its NUL or at the end of the buffer, never beyond.
  size_t len = strnlen(static_cast<const char*>(buf), bufSize);
  // A text of 519 characters still fits, with its NUL at index 519; one of 520 is refused and the
  // old name stays.
  if (len >= kFileNameChars) return errBUFFER_SMALL;
  std::memcpy(d->szFileName, buf, len);
  d->szFileName[len] = '\0';
  *size = static_cast<uint32_t>(len) + 1;
  // The name must be stored before this call. The handler returns 0 afterwards, so its result says
  // nothing about the load.
  LoadOnName(obj);
  return 0;
}

}  // namespace tavo
