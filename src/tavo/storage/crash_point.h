// Crash points: named places before and after the stores of a locked
// change at which a test process kills itself (SIGKILL), so a test can
// stop a change at each of them in turn. Compiled only into test builds
// (TAVO_TEST_SEAMS); elsewhere a point is nothing at all.
#pragma once

#include <cstdint>

#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS

namespace tavo::seam {

// -1 until the environment was read, 0 when nothing is armed or recorded.
extern int g_crashState;
void CrashPointReached(const char* name);

// Arms the point 'name' to kill the process at its hit-th pass (from 1).
// Without a call, TAVO_CRASH_POINT=name and TAVO_CRASH_HIT=n in the
// environment arm it. A null name disarms.
void ArmCrashPoint(const char* name, uint32_t hit);
// Arms the point 'name' to stop the process (SIGSTOP) at its hit-th pass,
// in the middle of its change, until it is continued (SIGCONT). A null
// name disarms.
void ArmParkPoint(const char* name, uint32_t hit);
// While on, every point passed is appended to a list (for tests that
// visit every point of an operation).
void RecordCrashPoints(bool on);
// The list: names separated by '\n', in the order they were passed.
const char* RecordedCrashPoints();

}  // namespace tavo::seam

#define TAVO_CRASH_POINT(name)                                \
  do {                                                        \
    if (__builtin_expect(::tavo::seam::g_crashState != 0, 0)) \
      ::tavo::seam::CrashPointReached(name);                  \
  } while (0)

#else

#define TAVO_CRASH_POINT(name) \
  do {                         \
  } while (0)

#endif
