// Saving to and loading from a database file; the file scrambler.
#pragma once

#include "platform/platform.h"
#include "tavo/storage/layout.h"

namespace tavo {

void ScrambleWords(hOBJECT obj, void* buf, uint32_t len);
void UnscrambleWords(hOBJECT obj, void* buf, uint32_t len);
void ScrambledCopy(hOBJECT obj, void* dst, const void* src, uint32_t len, uint32_t* copied);
// Shapes of the platform's write and read with the object in front; the
// result is non-zero for success, callers judge by the count alone.
uint32_t ScrambledWriteFile(hOBJECT obj, platform::File* f, void* buf, uint32_t len,
                            uint32_t* written, void* overlapped);
uint32_t ScrambledReadFile(hOBJECT obj, platform::File* f, void* buf, uint32_t len, uint32_t* read,
                           void* overlapped);

tERROR Save(hOBJECT obj, const char* fileName);
tERROR Load(hOBJECT obj, const char* fileName);
// Run by ObjectClose before it detaches.
void SaveOnClose(hOBJECT obj);
// Run by the PROP_FILE_NAME write handler after it stored the name.
void LoadOnName(hOBJECT obj);

}  // namespace tavo
