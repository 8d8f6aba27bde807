// planted as: src/tavo/storage/planted.cpp
// expect: nothing
// The control case: storage including its own floor and the one below,
// both ways of spelling, must compile and pass.
#include <tavo/core/object.h>

#include "tavo/storage/layout.h"

int PlantedAllowed() { return 0; }
