// Trace: the one way any part of the module writes a message, and the
// names of the levels it writes at.
#pragma once

#include <cstdint>

#include "tavo/core/object.h"

namespace tavo {

// Levels, lowest number first; a tracer's window selects a range of them.
constexpr uint32_t kTraceGrowth = 100;        // a database grown during an update
constexpr uint32_t kTraceRegistration = 200;  // the interface's registration failed
constexpr uint32_t kTraceError = 300;         // failures, refusals, caught faults
constexpr uint32_t kTraceNotable = 400;       // discarded records, mapping sizes and names
constexpr uint32_t kTraceProgress = 500;      // creating, attaching, growing, deleting
constexpr uint32_t kTraceDetail = 600;        // each step of a lookup, load or walk

// The one way any part writes a message. The level window is tested here,
// inline, so a message outside it costs two comparisons and no call; the
// fault guard is suspended while the host formats.
// Directives consume: %d %u %x %X %c 32-bit, %I64X 64-bit, %p a pointer,
// %s a string, %terr a tERROR.
void TraceOut(hOBJECT obj, uint32_t level, const char* fmt, ...);

// Whether a message at 'level' would pass the window: lets a loop that
// would trace every record skip that work as a whole.
inline bool TraceWanted(hOBJECT obj, uint32_t level) {
  if (!obj) obj = g_root;
  if (!obj) return false;
  const DvTraceSettings& ts = obj->trace;
  return level >= ts.wMinLevel && level <= ts.wMaxLevel;
}

template <class... Args>
inline void Trace(hOBJECT obj, uint32_t level, const char* fmt, Args... args) {
  if (!obj) obj = g_root;
  if (!TraceWanted(obj, level)) return;
  TraceOut(obj, level, fmt, args...);
}

}  // namespace tavo
