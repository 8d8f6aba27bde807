// planted as: src/tavo/storage/planted.cpp
// expect: includes src/tavo/records/cluster.h of the higher floor records
// Storage reaching up into records through an angle include.
#include <tavo/records/cluster.h>
