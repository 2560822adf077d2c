// The stage profiler: zone matching, per-frame smoothing, maxima over 60-frame windows, snapshots.
#include "app/core/Profiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

namespace profiler = qs::profiler;

// Zone times are passed in nanoseconds and reported in milliseconds, so Add("Physics", 2 * kMs)
// stands for 2 ms.
constexpr uint64_t kMs = 1000000;

// Starts every test with the profiler on and no zones.
class Profiler : public testing::Test {
 protected:
  // Switching off and then on is what clears the zones, so each test starts empty even if the
  // profiler was already running.
  void SetUp() override {
    profiler::SetEnabled(false);
    profiler::SetEnabled(true);
  }
  void TearDown() override { profiler::SetEnabled(false); }

  // Compares names by their text. The result points into the vector passed in, so it is valid only
  // as long as that vector, and it is null when no zone has the name.
  static const profiler::SnapshotEntry* Find(const std::vector<profiler::SnapshotEntry>& s,
                                             const char* name) {
    for (const auto& e : s)
      if (std::strcmp(e.name, name) == 0) return &e;
    return nullptr;
  }
};

TEST_F(Profiler, SwitchingOffAndOnForgetsEveryZone) {
  profiler::Add("Physics", 2 * kMs);
  profiler::NewFrame();
  // A count of 0 asks for every zone.
  ASSERT_EQ(profiler::Snapshot(0).size(), 1u);
  EXPECT_TRUE(profiler::SetEnabled(false)) << "answers the previous state";
  EXPECT_FALSE(profiler::SetEnabled(false));
  EXPECT_FALSE(profiler::SetEnabled(true));
  EXPECT_TRUE(profiler::Snapshot(0).empty());
}

// Times gather until NewFrame closes the frame. The first frame is taken over in full and not
// smoothed, so 2 ms and 3 ms give 5 ms and not a tenth of it.
TEST_F(Profiler, AZoneAddedTwiceInAFrameSumsItsTimeAndCountsTwoCalls) {
  profiler::Add("Scripts", 2 * kMs);
  profiler::Add("Scripts", 3 * kMs);
  EXPECT_TRUE(profiler::Snapshot(0).empty()) << "a zone shows after its first frame";
  profiler::NewFrame();
  const auto s = profiler::Snapshot(0);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FLOAT_EQ(s[0].ms, 5.0f);
  EXPECT_EQ(s[0].calls, 2);
}

// Each frame moves the shown time a tenth of the way to the new sample, and a missing zone counts
// as 0: 10 becomes 9, then 8.1. The sample of 18.1 ms then gives 8.1 + 0.1 * 10 = 9.1. The call
// count is not smoothed and falls to 0 at once.
TEST_F(Profiler, AZoneLeftOutOfAFrameDecaysByATenth) {
  profiler::Add("Audio", 10 * kMs);
  profiler::NewFrame();
  profiler::NewFrame();
  EXPECT_FLOAT_EQ(profiler::Snapshot(0)[0].ms, 9.0f);
  EXPECT_EQ(profiler::Snapshot(0)[0].calls, 0);
  profiler::NewFrame();
  EXPECT_FLOAT_EQ(profiler::Snapshot(0)[0].ms, 8.1f);
  profiler::Add("Audio", 18100000);
  profiler::NewFrame();
  EXPECT_NEAR(profiler::Snapshot(0)[0].ms, 8.1f + 0.1f * (18.1f - 8.1f), 1e-5f);
}

TEST_F(Profiler, EqualTextsFromDifferentPointersAreOneZone) {
  // Arrays are used because two equal string literals may share one address, which would leave
  // nothing to test.
  char first[] = "Render";
  char second[] = "Render";
  ASSERT_NE(static_cast<void*>(first), static_cast<void*>(second));
  profiler::Add(first, kMs);
  profiler::Add(second, kMs);
  profiler::Add(profiler::InternName(std::string("Ren") + "der"), kMs);
  profiler::NewFrame();
  const auto s = profiler::Snapshot(0);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].calls, 3);
}

// The same text gives the same pointer even when it comes from a temporary string, so a name built
// at run time can be interned and then used after its source is gone.
TEST_F(Profiler, InternedNamesAreStableAndShared) {
  const char* a = profiler::InternName("script door");
  const char* b = profiler::InternName(std::string("script ") + "door");
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "script door");
  EXPECT_NE(profiler::InternName("script lift"), a);
}

TEST_F(Profiler, ZonesNestPerThreadAndAClosedEmptyStackDoesNothing) {
  profiler::EndZone();  // nothing open
  profiler::BeginZone("Frame");
  profiler::BeginZone("World");
  // The sleep gives "World" a measurable time, and "Frame" is open around it, so both must show at
  // least 2 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  profiler::EndZone();
  // "Frame" is still open on the main thread here. If the threads shared one stack, the first
  // EndZone in this thread would close it.
  std::thread other([] {
    profiler::EndZone();  // this thread has nothing open
    profiler::BeginZone("Worker");
    profiler::EndZone();
  });
  // The thread has to finish before NewFrame, or "Worker" might not be counted in this frame.
  other.join();
  profiler::EndZone();
  profiler::NewFrame();
  const auto s = profiler::Snapshot(0);
  ASSERT_EQ(s.size(), 3u);
  const auto* frame = Find(s, "Frame");
  const auto* world = Find(s, "World");
  ASSERT_TRUE(frame && world && Find(s, "Worker"));
  EXPECT_GE(world->ms, 2.0f);
  EXPECT_GE(frame->ms, world->ms) << "the outer zone spans the inner one";
  EXPECT_EQ(s[0].name, frame->name) << "largest first";
}

// BeginZone records nothing while the profiler is off, so the EndZone that follows has no start
// time to measure from and must not produce a zone.
TEST_F(Profiler, AZoneOpenedWhileOffAddsNothing) {
  profiler::SetEnabled(false);
  profiler::BeginZone("Input");
  profiler::SetEnabled(true);
  profiler::EndZone();
  profiler::NewFrame();
  EXPECT_TRUE(profiler::Snapshot(0).empty());
}

// The counter is read before switching off, so an equal value afterwards shows that the NewFrame
// in between was not counted.
TEST_F(Profiler, NewFrameWhileOffChangesNothing) {
  profiler::Add("HUD and menus", kMs);
  profiler::NewFrame();
  const int32_t frames = profiler::FrameCount();
  profiler::SetEnabled(false);
  profiler::NewFrame();
  EXPECT_EQ(profiler::FrameCount(), frames);
  profiler::SetEnabled(true);
  EXPECT_TRUE(profiler::Snapshot(0).empty());
}

TEST_F(Profiler, SnapshotsSortByTimeAndKeepAtMostTheAskedCount) {
  profiler::Add("A", 1 * kMs);
  profiler::Add("B", 3 * kMs);
  profiler::Add("C", 2 * kMs);
  profiler::NewFrame();
  const auto all = profiler::Snapshot(0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_STREQ(all[0].name, "B");
  EXPECT_STREQ(all[1].name, "C");
  EXPECT_STREQ(all[2].name, "A");
  // A smaller count keeps the largest zones, a count above the number of zones returns them all,
  // and a negative one sets no limit, as 0 does.
  EXPECT_EQ(profiler::Snapshot(2).size(), 2u);
  EXPECT_EQ(profiler::Snapshot(5).size(), 3u);
  EXPECT_EQ(profiler::Snapshot(-1).size(), 3u);
}

TEST_F(Profiler, MaximaCoverTheLastSixtyFrameWindow) {
  // bring the frame counter to a window's end, with the zone taking part from there on
  profiler::Add("Physics", 0);
  profiler::NewFrame();
  // Windows end when the frame count is a multiple of 60. Starting right after such a frame makes
  // the first call of frame() below the first frame of a window.
  while (profiler::FrameCount() % 60 != 0) {
    profiler::Add("Physics", 0);
    profiler::NewFrame();
  }
  // Runs one whole frame with a single sample and returns the maximum shown after it. Index 0 is
  // enough because "Physics" is the only zone.
  auto frame = [](uint64_t ms) {
    profiler::Add("Physics", ms * kMs);
    profiler::NewFrame();
    return profiler::Snapshot(0)[0].max_ms;
  };
  EXPECT_FLOAT_EQ(frame(10), 10.0f) << "grows within the window";
  // These are frames 2 to 59. With the call before the loop and the one after it they make exactly
  // 60, so the next call closes the window.
  for (int i = 2; i < 60; ++i) frame(1);
  EXPECT_FLOAT_EQ(frame(1), 10.0f) << "at the window's end: the window's largest";
  EXPECT_FLOAT_EQ(frame(2), 10.0f) << "the new window grows from the last value";
  // The samples of this window are one 2 and fifty-nine 1s, so its own largest is 2, although 10
  // was still shown when it began.
  for (int i = 2; i < 60; ++i) frame(1);
  EXPECT_FLOAT_EQ(frame(1), 2.0f) << "the next window's end forgets the old peak";
}

}  // namespace
