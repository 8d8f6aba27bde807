// A written header of its own, in the tool.
// planted as: tools/tavo/planted.cpp
// expect: a copy of the records per cluster
#include <tavo/format.h>
void Shape(TavoFileHeader* w, uint32_t page, uint32_t record) { w->RecordsPerCluster = (page - TAVO_COUNT_BYTES) / record; }
