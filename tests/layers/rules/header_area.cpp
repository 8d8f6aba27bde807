// The header area derived again, in the tool's writer.
// planted as: tools/tavo/planted.cpp
// expect: a copy of the header area's size
#include <tavo/format.h>
uint32_t Area(uint32_t page) { return (TAVO_FILE_HEADER_BYTES + page - 1) / page * page; }
