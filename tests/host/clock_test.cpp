// The date-time imports as a module sees them, with the real clock and a
// replacement one.
#include <time.h>

#include <cstdint>

#include "fake_module.h"

namespace hosttest {
namespace {

// Times in these tests are in nanoseconds: 86,400 seconds times 1,000,000,000 make one day.
constexpr int64_t kDay = 86400000000000LL;

// Reads the time through ctx on each call, so a test moves this clock by changing its own
// variable, without setting the clock again.
tERROR FixedClock(void* ctx, int64_t* out) {
  *out = *static_cast<int64_t*>(ctx);
  return 0;
}
tERROR BrokenClock(void*, int64_t*) { return errFAILURE; }

class ClockImports : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so the replacement clock, whose context is a
  // local of that test, is taken away before the host goes.
  void TearDown() override { dv_host_set_clock(h.host, nullptr, nullptr); }
  FakeHost h;  // resolves Fake().now and Fake().interval at load
};

TEST_F(ClockImports, ReplacementClockIsSeenThroughTheImportSlots) {
  ASSERT_NE(Fake().now, nullptr);
  ASSERT_NE(Fake().interval, nullptr);
  // Noon of day 20000, so the whole-day count has half a day to drop: 20000.5 gives 20000.
  int64_t fixed = 20000 * kDay + kDay / 2;
  dv_host_set_clock(h.host, FixedClock, &fixed);
  int64_t t = 0;
  ASSERT_EQ(Fake().now(&t), 0);
  EXPECT_EQ(t, fixed);
  int64_t days = 0;
  ASSERT_EQ(Fake().interval(&t, nullptr, &days, kDay), 0);
  EXPECT_EQ(days, 20000);
  fixed += kDay;  // the clock is read on every call
  ASSERT_EQ(Fake().now(&t), 0);
  ASSERT_EQ(Fake().interval(&t, nullptr, &days, kDay), 0);
  EXPECT_EQ(days, 20001);

  dv_host_set_clock(h.host, BrokenClock, nullptr);
  EXPECT_EQ(Fake().now(&t), errFAILURE);

  dv_host_set_clock(h.host, nullptr, nullptr);
  ASSERT_EQ(Fake().now(&t), 0);
  EXPECT_NEAR(static_cast<double>(t) / 1e9, static_cast<double>(time(nullptr)), 5.0);
  ASSERT_EQ(Fake().interval(&t, nullptr, &days, kDay), 0);
  EXPECT_EQ(days, static_cast<int64_t>(time(nullptr) / 86400));
}

TEST_F(ClockImports, IntervalCountsWholeUnitsRoundingDown) {
  struct Case {
    int64_t dt;
    const int64_t* dt2;
    int64_t unit;
    int64_t want;
  };
  // Seven nanoseconds into a day, so the count must run from dt2 and not from day boundaries:
  // start - 1 lies in the same day, yet gives -1.
  const int64_t start = 5 * kDay + 7;
  // The INT64_MIN row subtracts 1 because C++ division truncates towards zero: about -106751.99
  // days becomes -106751, while the floor is -106752.
  const Case cases[] = {
      {0, nullptr, kDay, 0},
      {kDay - 1, nullptr, kDay, 0},
      {kDay, nullptr, kDay, 1},
      {-1, nullptr, kDay, -1},  // before the origin: floor, not towards zero
      {-kDay, nullptr, kDay, -1},
      {-kDay - 1, nullptr, kDay, -2},
      {start + 3 * kDay, &start, kDay, 3},
      {start - 1, &start, kDay, -1},
      {INT64_MAX, nullptr, 1, INT64_MAX},
      {INT64_MIN, nullptr, kDay, INT64_MIN / kDay - 1},
      {1000, nullptr, 7, 142},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a call that returns 0 without writing its result fails the next
    // check.
    int64_t got = 12345;
    EXPECT_EQ(Fake().interval(&c.dt, c.dt2, &got, c.unit), 0) << c.dt;
    EXPECT_EQ(got, c.want) << c.dt << " / " << c.unit;
  }
  int64_t dt = kDay, out = 0;
  EXPECT_EQ(Fake().interval(&dt, nullptr, &out, 0), errDV_BAD_PARAMETER);
  EXPECT_EQ(Fake().interval(&dt, nullptr, &out, -kDay), errDV_BAD_PARAMETER);
  EXPECT_EQ(Fake().interval(nullptr, nullptr, &out, kDay), errDV_BAD_PARAMETER);
  EXPECT_EQ(Fake().interval(&dt, nullptr, nullptr, kDay), errDV_BAD_PARAMETER);
  const int64_t low = INT64_MIN;
  const int64_t high = INT64_MAX;
  EXPECT_EQ(Fake().interval(&high, &low, &out, 1), errDV_BAD_PARAMETER);  // span beyond 64 bits
}

}  // namespace
}  // namespace hosttest
