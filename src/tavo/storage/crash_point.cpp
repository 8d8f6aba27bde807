// The crash-point seam of test builds: arming from the environment or from
// a test, counting passes, recording the points an operation passes.
#include "tavo/storage/crash_point.h"

#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace tavo::seam {

int g_crashState = -1;

namespace {

std::string g_armed;
uint32_t g_hit = 0;     // the pass that kills
uint32_t g_passes = 0;  // passes of the armed point so far
std::string g_parked;
uint32_t g_parkHit = 0;
uint32_t g_parkPasses = 0;
bool g_recording = false;
std::string g_recorded;

void Update() { g_crashState = (!g_armed.empty() || !g_parked.empty() || g_recording) ? 1 : 0; }

}  // namespace

void ArmCrashPoint(const char* name, uint32_t hit) {
  g_armed = name ? name : "";
  g_hit = hit ? hit : 1;
  g_passes = 0;
  Update();
}

void ArmParkPoint(const char* name, uint32_t hit) {
  if (g_crashState < 0) g_crashState = 0;
  g_parked = name ? name : "";
  g_parkHit = hit ? hit : 1;
  g_parkPasses = 0;
  Update();
}

void RecordCrashPoints(bool on) {
  g_recording = on;
  if (on) g_recorded.clear();
  if (g_crashState < 0) g_crashState = 0;
  Update();
}

const char* RecordedCrashPoints() { return g_recorded.c_str(); }

void CrashPointReached(const char* name) {
  // A growth's split passes its points on several threads at once.
  static std::mutex m;
  std::lock_guard<std::mutex> hold(m);
  if (g_crashState < 0) {
    const char* env = std::getenv("TAVO_CRASH_POINT");
    const char* hit = std::getenv("TAVO_CRASH_HIT");
    ArmCrashPoint(env, hit ? static_cast<uint32_t>(std::strtoul(hit, nullptr, 10)) : 1);
    if (g_crashState == 0) return;
  }
  if (g_recording) {
    g_recorded += name;
    g_recorded += '\n';
  }
  if (!g_parked.empty() && g_parked == name && ++g_parkPasses == g_parkHit) raise(SIGSTOP);
  if (!g_armed.empty() && g_armed == name && ++g_passes == g_hit) {
    raise(SIGKILL);
    _exit(137);
  }
}

}  // namespace tavo::seam

#endif
