// planted as: src/tavo/core/planted.cpp
// expect: reaches the host's internals src/dovral/host_internal.h
// The module's core reaching into the host's internals.
#include "dovral/host_internal.h"
