// The temporary and mapping names of a database, and removal of leftover
// temporary files.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR GetMappedFileName(hOBJECT obj);
tERROR RemoveTempFiles(hOBJECT obj);

}  // namespace tavo
