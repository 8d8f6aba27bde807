// The date-time imports: Now (nanoseconds since 1970-01-01 UTC) and
// DTIntervalGet (whole units between two date-times), and the program's
// replacement clock. Import slots are plain functions, so the replacement
// is process-wide.
#include <time.h>

#include <mutex>

#include "dovral/host_internal.h"

namespace dovral {
namespace {

std::mutex g_clockMu;
DvClockFn g_clock = nullptr;
void* g_clockCtx = nullptr;

constexpr int64_t kNsPerSecond = 1000000000;

}  // namespace

tERROR Now(int64_t* out) {
  if (!out) return errDV_BAD_PARAMETER;
  DvClockFn clock;
  void* ctx;
  {
    std::lock_guard<std::mutex> g(g_clockMu);
    clock = g_clock;
    ctx = g_clockCtx;
  }
  if (clock) return clock(ctx, out);
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return errDV_FAILURE;
  *out = static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
  return 0;
}

tERROR DTIntervalGet(const int64_t* dt, const int64_t* dt2, int64_t* out, int64_t unit) {
  if (!dt || !out || unit <= 0) return errDV_BAD_PARAMETER;
  // The difference of two int64 values needs 65 bits; the quotient fits
  // back into 64 unless the unit is tiny and the span enormous.
  const __int128 span = static_cast<__int128>(*dt) - (dt2 ? *dt2 : 0);
  __int128 q = span / unit;
  if (span % unit != 0 && span < 0) --q;  // floor, not truncation towards zero
  if (q > INT64_MAX || q < INT64_MIN) return errDV_BAD_PARAMETER;
  *out = static_cast<int64_t>(q);
  return 0;
}

}  // namespace dovral

extern "C" DV_EXPORT void dv_host_set_clock(DvHost*, DvClockFn clock, void* ctx) {
  std::lock_guard<std::mutex> g(dovral::g_clockMu);
  dovral::g_clock = clock;
  dovral::g_clockCtx = clock ? ctx : nullptr;
}
