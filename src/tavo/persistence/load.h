// Load, and the load-on-name trigger.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR Load(hOBJECT obj, const char* fileName);
// Run by the PROP_FILE_NAME write handler after it stored the name.
void LoadOnName(hOBJECT obj);

}  // namespace tavo
