// Save, and the save-on-close step.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR Save(hOBJECT obj, const char* fileName);
// Run by ObjectClose before it detaches.
void SaveOnClose(hOBJECT obj);

}  // namespace tavo
