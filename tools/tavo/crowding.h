// How a set of IDs fills the clusters: the top bits of an ID choose its
// cluster, so IDs that share many top bits crowd one cluster that no growth
// splits. Found before anything is written: an import that would evict,
// and puts and imports that crowd one cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavotool {

// The shape of clusters the module makes: one page each.
struct ClusterShape {
  uint32_t clusterSize = 0;        // bytes
  uint32_t recordsPerCluster = 0;  // of the data size
};
ClusterShape ShapeForData(uint32_t dataSize);

// The most index bits (log2 of the clusters) a cluster area of 'limit'
// bytes allows: the doublings stop before passing it.
int MostIndexBits(uint64_t limit, uint32_t clusterSize);

struct ClusterLoad {
  uint64_t index = 0;    // at the bits asked for
  uint64_t records = 0;  // IDs that land in it
  uint64_t lowId = 0, highId = 0;
};

// The 'top' fullest clusters of ascending, distinct 'ids' at 'bits' index
// bits, fullest first (equal counts: lower index first).
std::vector<ClusterLoad> FullestClusters(std::span<const uint64_t> ids, int bits, size_t top);
// How many clusters get more than 'perCluster' of 'ids' at 'bits'.
uint64_t OverfullClusters(std::span<const uint64_t> ids, int bits, uint32_t perCluster);
// The fewest index bits, from 'fromBits' up to 'mostBits', at which no
// cluster gets more than 'perCluster' of 'ids'; nullopt when none does.
std::optional<int> BitsToHold(std::span<const uint64_t> ids, uint32_t perCluster, int fromBits,
                              int mostBits);

// How many top bits two IDs share (64 for one ID).
int SharedTopBits(uint64_t a, uint64_t b);

// A warning when the fullest of 'loads' (at the limit's largest size)
// holds at least three quarters of a cluster while the clusters hold far
// fewer on average: the IDs crowd it, and once it is full each new record
// there evicts old ones. Empty when nothing crowds.
std::string CrowdingWarning(const ClusterLoad& fullest, uint64_t records, int bits,
                            uint32_t perCluster);

}  // namespace tavotool
