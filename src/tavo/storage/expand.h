// ExpandDatabase: the region's growth by doubling its clusters.
#pragma once

#include "tavo/storage/layout.h"

namespace tavo {

tERROR ExpandDatabase(hOBJECT obj);

// The header one doubling makes of 'h'; false when its sizes would pass
// 32 bits.
bool GrowHeader(DatabaseHeader* h);
// The split of a doubling into the grown header 'h', from source cluster
// 'first' (whose count before its split is 'firstCount') down to 0.
void SplitClusters(hOBJECT obj, const DatabaseHeader* h, uint32_t first, uint32_t firstCount);

}  // namespace tavo
