// ClearDatabase: back to one empty cluster.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR ClearDatabase(hOBJECT obj);

}  // namespace tavo
