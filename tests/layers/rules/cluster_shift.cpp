// A copy of the cluster rule in the tool.
// planted as: tools/tavo/planted.cpp
// expect: a copy of the cluster of an ID
#include <cstdint>
uint64_t Cluster(uint64_t id, int bits) { return bits == 0 ? 0 : id >> (64 - bits); }
