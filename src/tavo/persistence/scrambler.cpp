// The file scrambler: XOR-chaining of a block's words with the object's
// running state, and the three guarded block operations Save and Load use.
#include "tavo/persistence/scrambler.h"

#include <cerrno>

#include "platform/fault_guard.h"
#include "tavo/core/fail.h"
#include "tavo/core/trace.h"
#include "tavo/storage/mapped_file.h"

namespace tavo {
namespace {

// The state moves between blocks by the block's first plain word; a block
// shorter than one word leaves it as it is. Reads the block before it
// writes the state, so a fault on the read leaves the state untouched.
void StepState(DatabaseObject* d, const void* plainBlock, uint32_t len) {
  d->dwScrambleState = ScrambleStep(d->dwScrambleState, len >= 4 ? Load32(plainBlock) : 0);
}

}  // namespace

void ScrambleWords(hOBJECT obj, void* buf, uint32_t len) {
  ScrambleChain(Data(obj)->dwScrambleState, static_cast<uint8_t*>(buf), len);
}

void UnscrambleWords(hOBJECT obj, void* buf, uint32_t len) {
  UnscrambleChain(Data(obj)->dwScrambleState, static_cast<uint8_t*>(buf), len);
}

// The source usually lies in the mapped view, which another holder's
// failure can invalidate under us; hence the guard and the detach.
void ScrambledCopy(hOBJECT obj, void* dst, const void* src, uint32_t len, uint32_t* copied) {
  DatabaseObject* d = Data(obj);
  const uint32_t fault = platform::Guarded([&] {
    std::memcpy(dst, src, len);
    if (copied != nullptr) *copied = len;
    ScrambleWords(obj, dst, len);
    StepState(d, src, len);
  });
  if (fault != 0) {
    Trace(obj, kTraceError, "tavo\tSave: exception handled 0x%08X", fault);
    NoteFailure(obj, kViewLost);
    CloseMappedFile(obj);
  }
}

// The buffer is scrambled only for the time of the write: on return it holds
// its plain bytes again, whatever the write did.
uint32_t ScrambledWriteFile(hOBJECT obj, platform::File* f, void* buf, uint32_t len,
                            uint32_t* written, platform::OsResult* io) {
  DatabaseObject* d = Data(obj);
  platform::OsResult r = platform::Failed(EFAULT, "write");
  const uint32_t fault = platform::Guarded([&] {
    ScrambleWords(obj, buf, len);
    r = platform::os().WriteFile(f, buf, len, written);
    UnscrambleWords(obj, buf, len);
    StepState(d, buf, len);
  });
  if (fault != 0) {
    Trace(obj, kTraceError, "tavo\tSave: exception handled 0x%08X", fault);
    CloseMappedFile(obj);
    r = platform::Failed(EFAULT, "write");
  }
  if (io) *io = r;
  return r.ok() ? 1 : 0;
}

// All 'len' bytes are unscrambled and the state moves even after a short
// read; the caller judges the block by its count alone.
uint32_t ScrambledReadFile(hOBJECT obj, platform::File* f, void* buf, uint32_t len, uint32_t* read,
                           platform::OsResult* io) {
  DatabaseObject* d = Data(obj);
  platform::OsResult r = platform::Failed(EFAULT, "read");
  const uint32_t fault = platform::Guarded([&] {
    r = platform::os().ReadFile(f, buf, len, read);
    UnscrambleWords(obj, buf, len);
    StepState(d, buf, len);
  });
  if (fault != 0) {
    Trace(obj, kTraceError, "tavo\tLoad: exception handled 0x%08X", fault);
    if (read != nullptr) *read = 0;
    r = platform::Failed(EFAULT, "read");
  }
  if (io) *io = r;
  return r.ok() ? 1 : 0;
}

}  // namespace tavo
