// ExpandDatabase: the region's growth by doubling its clusters.
#pragma once

#include "tavo/storage/layout.h"

namespace tavo {

// With 'mayGiveBack', a doubling whose pages were not taken yet does not
// take them under the lock: it changes nothing and returns
// kGrowthUnprepared, and the caller gives the lock back, calls
// PrepareGrowth and starts again. A doubling the system has no memory for
// is errSIZE_LIMIT, as at the size limit, so the caller evicts; the reason
// is traced, and for a while no holder of the region tries again.
tERROR ExpandDatabase(hOBJECT obj, bool mayGiveBack = false);

// Not a result any method returns: ExpandDatabase's request to be called
// again after PrepareGrowth.
constexpr tERROR kGrowthUnprepared = 0x7E50A6E1;

// Whether a doubling now would answer errSIZE_LIMIT at once: the limit is
// reached, or a growth to the next size was refused a moment ago for want
// of memory. Caller holds the region.
bool GrowthWouldEvict(hOBJECT obj);

// With no lock held: maps the view the next doubling needs and takes its
// pages, or notes that the system has no memory for them.
void PrepareGrowth(hOBJECT obj);

// The header one doubling makes of 'h' (the format's rule); false when its
// sizes would pass 32 bits.
using format::GrowHeader;
class SplitCrew;
// The split of a doubling into the grown header 'h', from source cluster
// 'first' (whose count before its split is 'firstCount') down to 0, by a
// crew of threads where a level of the split is large ('crew': one
// started already, or null: its own). 0, or the code of a fault in any
// of its threads; the journal then still names the level to make again.
uint32_t SplitClusters(hOBJECT obj, const DatabaseHeader* h, uint32_t first, uint32_t firstCount,
                       SplitCrew* crew = nullptr);

#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS
namespace seam {
// The split's crew: 'threads' in all (0: the machine's choice) for every
// level of at least 'minSources' sources (0: the built-in size).
void SetSplitCrew(uint32_t threads, uint32_t minSources);
}  // namespace seam
#endif

}  // namespace tavo
