// The time-out's last resort: a frame that never ends (here the test's own thread, asleep) is cut
// off a few seconds after the time-out with a line saying why; a loop that ends in time, or a run
// without a time-out, is left alone.
#include "app/TimeOutWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qs {
namespace {

using std::chrono::milliseconds;

TEST(TimeOutWatchDeathTest, AFrameThatNeverEndsIsCutOffAfterTheGrace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const TimeOutWatch watch(3.0, 0.5);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::exit(1);  // the watch never fired
      },
      ::testing::ExitedWithCode(0), "Timed out after 3 s; a frame did not end, so the run ends now");
}

TEST(TimeOutWatchDeathTest, ALoopEndingInTimeOrARunWithoutTimeOutIsLeftAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        { const TimeOutWatch ended(2.0, 0.0); }
        const TimeOutWatch none(0.0, -10.0);
        // Past the grace of the first: still running, so neither ended the process.
        std::this_thread::sleep_for(milliseconds(static_cast<int>(TimeOutWatch::kGraceSeconds * 1000) + 1500));
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace qs
