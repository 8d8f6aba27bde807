// The shape of a record in a cluster derived by hand, in the tool.
// planted as: tools/tavo/planted.cpp
// expect: a copy of the records per cluster
#include <tavo/format.h>
#include <cstdint>
uint32_t PerCluster(uint32_t clusterSize, uint32_t data) { return (clusterSize - TAVO_COUNT_BYTES) / (8 + data + TAVO_RECORD_TRAILER); }
