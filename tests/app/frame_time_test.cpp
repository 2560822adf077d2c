// The time step's smoothing and the frame-rate cap, on a fake clock.
#include "app/core/FrameTime.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

// The arguments are the time now, the time of the last frame and the screenshot flag. A gap of 6 s
// is cut to 0.1 s, while screenshot mode ignores both times and gives 1/60 s.
TEST(FrameTime, RawStepIsCappedAndFixedInScreenshotMode) {
  EXPECT_FLOAT_EQ(RawFrameStep(10.0, 9.99, false), 0.01f);
  EXPECT_FLOAT_EQ(RawFrameStep(15.0, 9.0, false), 0.1f) << "a hitch of seconds is a step of 0.1 s";
  EXPECT_FLOAT_EQ(RawFrameStep(15.0, 9.0, true), 1.0f / 60.0f);
}

TEST(FrameTime, FirstFramesAverageWhatTheyHaveSeen) {
  FrameTimeSmoother s;
  EXPECT_FLOAT_EQ(s.Smooth(0.02f), 0.02f);
  // The average covers only the frames seen so far: (0.02 + 0.04) / 2 = 0.03, with no error
  // carried over yet.
  EXPECT_NEAR(s.Smooth(0.04f), 0.03f + 0.25f * 0.0f, 1e-6);
}

TEST(FrameTime, AHitchIsPaidBackOverTheNextFrames) {
  FrameTimeSmoother s;
  const float steady = 1.0f / 60.0f;
  for (int i = 0; i < 64; ++i) s.Smooth(steady);
  EXPECT_NEAR(s.error, 0.0f, 1e-6);
  struct Step {
    float raw, smoothed, error;
  };
  // The rows fit an average of 8 frames plus a quarter of the carried error. First row: (7/60 +
  // 0.1) / 8 = 0.027083, and the unpaid 0.0729 is held to 0.05. Second row: 0.027083 + 0.0125 =
  // 0.039583, leaving 0.05 + 0.016667 - 0.039583 = 0.027083.
  const Step steps[] = {
      {0.1f, 0.027083f, 0.05f},
      {steady, 0.039583f, 0.027083f},
      {steady, 0.033854f, 0.009896f},
      {steady, 0.029557f, -0.002995f},
  };
  for (const Step& step : steps) {
    EXPECT_NEAR(s.Smooth(step.raw), step.smoothed, 2e-6);
    EXPECT_NEAR(s.error, step.error, 2e-6);
  }
}

// A clock that only moves when the limiter sleeps or yields.
struct FakeClock {
  double now = 100.0;
  double slept = 0.0;
  int yields = 0;
  FrameRateLimiter Limiter() {
    // The callbacks hold a pointer to this clock, so it must outlive the limiter and stay where it
    // is.
    return FrameRateLimiter([this] { return now; },
                            [this](double s) {
                              slept += s;
                              now += s;
                            },
                            [this] {
                              ++yields;
                              // A yield has to move the time, or a limiter that yields until its
                              // deadline would spin for ever.
                              now += 0.0005;
                            });
  }
};

TEST(FrameTime, CapKeepsAFixedCadenceAtTenFramesASecondAtLeast) {
  FakeClock clock;
  FrameRateLimiter limiter = clock.Limiter();
  EXPECT_DOUBLE_EQ(limiter.Limit(5.0f), 100.1) << "fps 5 caps at 10 frames a second";
  EXPECT_DOUBLE_EQ(clock.slept, 0.0) << "the first call only starts the cadence";
  clock.now += 0.02;  // a short frame
  EXPECT_DOUBLE_EQ(limiter.Limit(5.0f), 100.2) << "the next deadline is the old one plus a period";
  EXPECT_GE(clock.now, 100.1);
  EXPECT_GT(clock.yields, 0) << "the last 1.5 ms are yielded, not slept";
}

// The old deadline was 100.0167 and the time is now 100.5. Adding periods to the old deadline
// would let a burst of frames through to catch up, so the cadence restarts from the present.
TEST(FrameTime, AFrameMoreThanAPeriodLateRestartsTheCadence) {
  FakeClock clock;
  FrameRateLimiter limiter = clock.Limiter();
  limiter.Limit(60.0f);
  clock.now += 0.5;
  double before = clock.now;
  EXPECT_DOUBLE_EQ(limiter.Limit(60.0f), before + 1.0 / 60.0);
  EXPECT_DOUBLE_EQ(clock.now, before) << "nothing waits";
}

}  // namespace
}  // namespace qs
