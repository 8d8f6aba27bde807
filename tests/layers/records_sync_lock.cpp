// planted as: src/tavo/records/planted.cpp
// expect: reaches the host's internals src/dovral/sync_lock.h
// The module's records floor reaching the host's lock internals.
#include <dovral/sync_lock.h>
