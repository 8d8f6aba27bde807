// The control case: the one definitions called, and their spellings only
// in comments and texts, "id >> (64 - bits)", "(s + v) ^ v".
// planted as: tools/tavo/planted.cpp
// expect: nothing
#include <tavo/format.h>
// return bits == 0 ? 0 : id >> (64 - bits);
uint32_t Cluster(uint64_t id, uint32_t bits) { return tavo_cluster_of(id, bits); }
const char* kRule = "(state + v) ^ v, then id >> (64 - bits)";
bool Same(const TavoFileHeader& a, const TavoFileHeader& b) { return a.RecordsPerCluster == b.RecordsPerCluster; }
const char* kEnv = "TAVO_MODULE";  // an environment name, not a name of the format
