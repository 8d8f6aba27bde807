// Cluster loads of sorted IDs, the bits that hold them, and the crowding
// warning.
#include "crowding.h"

#include <tavo/tavo.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

#include "format/header.h"
#include "text.h"

namespace tavotool {

namespace {

// Measures how unevenly a sorted list of IDs falls into a database's clusters. One helper walks
// the list and reports each run of IDs with the same cluster; the list of fullest clusters and the
// count of overfull ones are both built on it, and the search for enough bits repeats that count
// at different sizes. The IDs must be ascending, because a cluster whose IDs were not adjacent
// would be reported as several smaller runs.
uint64_t ClusterOf(uint64_t id, int bits) { return tavo_cluster_of(id, static_cast<uint32_t>(bits)); }

// Calls fn(index, first, count) for each run of IDs of one cluster.
template <typename Fn>
void ForEachCluster(std::span<const uint64_t> ids, int bits, Fn fn) {
  for (size_t i = 0; i < ids.size();) {
    const uint64_t c = ClusterOf(ids[i], bits);
    size_t j = i + 1;
    while (j < ids.size() && ClusterOf(ids[j], bits) == c) ++j;
    fn(c, i, j - i);
    i = j;
  }
}

}  // namespace

ClusterShape ShapeForData(uint32_t dataSize) {
  const long page = ::sysconf(_SC_PAGESIZE);
  ClusterShape s;
  // sysconf gives -1 on failure, so 4096 stands in for an unknown page size.
  s.clusterSize = page > 0 ? static_cast<uint32_t>(page) : 4096;
  // The shape a new database of these records has, as the module derives it.
  tavo::format::Header h;
  tavo::format::DeriveHeader(&h, s.clusterSize, s.clusterSize, 0, 8, dataSize);
  s.recordsPerCluster = h.RecordsPerCluster;
  return s;
}

int MostIndexBits(uint64_t limit, uint32_t clusterSize) {
  if (clusterSize == 0 || limit < clusterSize) return 0;
  // Bit width less one rounds the quotient down to a power of two: 1000000 bytes of 4096-byte
  // clusters give 244, whose bit width is 8, so 7 bits or 128 clusters.
  return std::bit_width(limit / clusterSize) - 1;
}

std::vector<ClusterLoad> FullestClusters(std::span<const uint64_t> ids, int bits, size_t top) {
  std::vector<ClusterLoad> loads;
  ForEachCluster(ids, bits, [&](uint64_t c, size_t first, size_t n) {
    loads.push_back({c, n, ids[first], ids[first + n - 1]});
  });
  const size_t keep = std::min(top, loads.size());
  std::partial_sort(loads.begin(), loads.begin() + static_cast<std::ptrdiff_t>(keep), loads.end(),
                    [](const ClusterLoad& a, const ClusterLoad& b) {
                      return a.records != b.records ? a.records > b.records : a.index < b.index;
                    });
  loads.resize(keep);
  return loads;
}

uint64_t OverfullClusters(std::span<const uint64_t> ids, int bits, uint32_t perCluster) {
  uint64_t over = 0;
  ForEachCluster(ids, bits, [&](uint64_t, size_t, size_t n) { over += n > perCluster; });
  return over;
}

std::optional<int> BitsToHold(std::span<const uint64_t> ids, uint32_t perCluster, int fromBits,
                              int mostBits) {
  // More bits never put more IDs in one cluster: the first that holds them
  // is found by halving.
  auto holds = [&](int bits) { return OverfullClusters(ids, bits, perCluster) == 0; };
  // Trying the largest size first proves that an answer exists. From then on 'high' is a size that
  // holds the IDs and a failing 'mid' moves 'low' past itself, so both meet on the fewest bits.
  if (fromBits > mostBits || !holds(mostBits)) return std::nullopt;
  int low = fromBits, high = mostBits;
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (holds(mid))
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

int SharedTopBits(uint64_t a, uint64_t b) { return a == b ? 64 : std::countl_zero(a ^ b); }

std::string CrowdingWarning(const ClusterLoad& fullest, uint64_t records, int bits,
                            uint32_t perCluster) {
  const uint64_t clusters = uint64_t{1} << bits;
  // With 100 per cluster, 75 records pass the first test, as 300 is not below 300. The second
  // compares with four times the average without dividing: among 1000 records at 10 bits, 75 *
  // 1024 exceeds 4 * 1000, so this warns.
  if (perCluster == 0 || fullest.records * 4 < uint64_t{perCluster} * 3 ||
      fullest.records * clusters <= 4 * records)
    return {};
  return "warning: these IDs crowd one cluster: " + std::to_string(fullest.records) +
         " records share cluster " + std::to_string(fullest.index) + " of the " +
         std::to_string(clusters) + " this database can grow to (IDs " + IdText(fullest.lowId) +
         "…" + IdText(fullest.highId) + ", their top " +
         std::to_string(SharedTopBits(fullest.lowId, fullest.highId)) +
         " bits alike), which holds " + std::to_string(perCluster) +
         "; once it is full each new record there evicts old ones. IDs must be spread over all "
         "64 bits (hashes are): --key TEXT makes the ID from a text key";
}

}  // namespace tavotool
