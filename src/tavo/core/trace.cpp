// Trace through the host's tracer, outside the module's fault guard.
#include <cstdarg>

#include "tavo/core/guards.h"
#include "tavo/core/trace.h"

namespace tavo {

// Called by Trace with the object chosen and the window already passed.
void TraceOut(hOBJECT obj, uint32_t level, const char* fmt, ...) {
  DvTracer* tracer = obj->trace.tracer;
  if (!tracer || !tracer->TraceOutput) return;
  va_list ap;
  va_start(ap, fmt);
  {
    GuardsSuspended suspended;
    tracer->TraceOutput(tracer, obj, level, fmt, ap);
  }
  va_end(ap);
}

}  // namespace tavo
