// planted as: src/tavo_db/planted.cpp
// expect: includes src/tavo/records/cluster.h: only public headers
// The flat C API reaching into the module's insides through an angle include.
#include <tavo/records/cluster.h>
