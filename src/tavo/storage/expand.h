// ExpandDatabase: the region's growth by doubling its clusters.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR ExpandDatabase(hOBJECT obj);

}  // namespace tavo
