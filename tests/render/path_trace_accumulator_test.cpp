// The path tracers' accumulation rule: what restarts the running sum, what only cuts it to 16
// samples, and the frame counter that seeds the shader.
#include "render/PathTraceAccumulator.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>

namespace qs {
namespace {

// One frame's inputs, as a path tracer hands them over.
struct Frame {
  // These two flags are signals for a single call. The other inputs are compared with the previous
  // call's, so a changed value counts once and then becomes the new state.
  bool restart = false;
  bool sceneChanged = false;
  uint64_t instances = 3;
  glm::mat4 viewProjection = glm::perspective(1.0f, 16.0f / 9.0f, 0.1f, 100.0f) *
                             glm::lookAt(glm::vec3(0, 2, 5), glm::vec3(0), glm::vec3(0, 1, 0));
  std::vector<GpuLight> lamps = {GpuLight{{1, 2, 3, 10}, {5, 5, 5, 0}, {0, -1, 0, 0}, {0.7f, 1, -1, 1}, {}}};
  glm::vec3 sunDirection{0.4f, 0.7f, 0.6f};
  glm::vec3 sunColor{3, 3, 3};
  float sky = 1.0f;
  float ibl = 0.6f;
  int bounces = 4;
  // At exactly -1 the entry sits on a step of the 1e-5 rounding. A nudge of 2e-6 rounds back to
  // the same step, while 2e-4 moves it by about twenty.
  Frame() { viewProjection[2][3] = -1.0f; }  // an entry the rounding cases nudge
};

// Passes every input on unchanged, so a test alters the frame and nothing else.
PathTraceAccumulator::Result Step(PathTraceAccumulator& a, const Frame& f) {
  return a.Update(f.restart, f.sceneChanged, f.instances, f.viewProjection, f.lamps, f.sunDirection, f.sunColor,
                  f.sky, f.ibl, f.bounces);
}

// Identical frames must add one sample each, up to 200 here.
TEST(PathTraceAccumulator, AStandingViewGrowsWithoutBoundAndTheFrameCountsEveryCall) {
  PathTraceAccumulator a;
  const Frame f;
  const PathTraceAccumulator::Result first = Step(a, f);
  EXPECT_TRUE(first.reset) << "the first frame starts the sum";
  for (int i = 2; i <= 200; ++i) {
    const PathTraceAccumulator::Result r = Step(a, f);
    ASSERT_FALSE(r.reset) << i;
    ASSERT_FALSE(r.lightChanged) << i;
    // 1.0e9 works as no cap at all; a light change lowers it to 16 for that frame.
    ASSERT_EQ(r.HistoryCap(), 1.0e9f);
    ASSERT_EQ(a.samples, i);
  }
  EXPECT_EQ(a.frame, 200);
}

// Each case alters one input after a settled run and names the two flags it should raise. When
// both are raised, as by a camera move, the restart wins: one sample and no lowered cap.
TEST(PathTraceAccumulator, EachChangeRestartsOrCapsAsItShould) {
  struct Case {
    const char* what;
    std::function<void(Frame&)> change;
    bool reset;
    bool lightChanged;
  };
  const std::vector<Case> cases = {
      {"a camera nudge below the rounding of 1e-5", [](Frame& f) { f.viewProjection[2][3] += 2e-6f; }, false, false},
      // the light stamp runs on from the view's, so it changes too
      {"a camera move", [](Frame& f) { f.viewProjection[2][3] += 2e-4f; }, true, true},
      {"a window resize", [](Frame& f) { f.restart = true; }, true, false},
      {"a new entity", [](Frame& f) { f.instances += 1; }, true, false},
      {"a moved entity", [](Frame& f) { f.sceneChanged = true; }, false, true},
      {"a lamp's colour", [](Frame& f) { f.lamps[0].color.r = 4.0f; }, false, true},
      {"one more lamp", [](Frame& f) { f.lamps.push_back(f.lamps[0]); }, false, true},
      {"the sun's direction", [](Frame& f) { f.sunDirection.x += 0.01f; }, false, true},
      {"the sun's colour", [](Frame& f) { f.sunColor.g = 2.0f; }, false, true},
      {"the sky's intensity", [](Frame& f) { f.sky = 1.5f; }, false, true},
      {"the sky light", [](Frame& f) { f.ibl = 0.7f; }, false, true},
      {"path_bounces", [](Frame& f) { f.bounces = 5; }, false, true},
      {"a lamp change below its rounding of 1e-3", [](Frame& f) { f.lamps[0].color.r += 2e-4f; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PathTraceAccumulator a;
    Frame f;
    // 40 samples lie well above the cap of 16, so the three outcomes can't be confused: 1 after a
    // restart, 16 + 1 = 17 after a light change, 41 when nothing counted as changed.
    for (int i = 0; i < 40; ++i) Step(a, f);
    ASSERT_EQ(a.samples, 40);
    Frame changed = f;
    c.change(changed);
    const PathTraceAccumulator::Result r = Step(a, changed);
    EXPECT_EQ(r.reset, c.reset);
    EXPECT_EQ(r.lightChanged, c.lightChanged);
    const int expected = c.reset ? 1 : c.lightChanged ? 17 : 41;
    EXPECT_EQ(a.samples, expected);
    EXPECT_EQ(r.HistoryCap(), c.lightChanged && !c.reset ? 16.0f : 1.0e9f);
    EXPECT_EQ(a.frame, 41) << "the seed keeps counting";
    // The new state stands still again: the sum grows from there.
    changed.restart = false;
    changed.sceneChanged = false;
    const PathTraceAccumulator::Result after = Step(a, changed);
    EXPECT_FALSE(after.reset);
    EXPECT_FALSE(after.lightChanged);
    EXPECT_EQ(a.samples, expected + 1);
  }
}

// The cut is a minimum and not a set value: min(5, 16) + 1 = 6.
TEST(PathTraceAccumulator, ALightChangeKeepsFewerSamplesAsTheyAre) {
  PathTraceAccumulator a;
  Frame f;
  for (int i = 0; i < 5; ++i) Step(a, f);
  f.lamps[0].color.b = 9.0f;
  const PathTraceAccumulator::Result r = Step(a, f);
  EXPECT_TRUE(r.lightChanged);
  EXPECT_EQ(a.samples, 6) << "five samples are under the cap and all stay";
}

// Every frame differs from the one before it, so each cuts the sum to 16 and adds its own sample.
// The sum neither grows nor falls back to 1.
TEST(PathTraceAccumulator, AFlickeringLampHoldsTheSumAtSeventeen) {
  PathTraceAccumulator a;
  Frame f;
  for (int i = 0; i < 30; ++i) Step(a, f);
  for (int i = 0; i < 10; ++i) {
    // Alternates between 1 and 2. The lamp starts at 5, so the first pass through the loop is a
    // change as well.
    f.lamps[0].color.r = 1.0f + static_cast<float>(i % 2);
    Step(a, f);
    EXPECT_EQ(a.samples, 17);
  }
}

}  // namespace
}  // namespace qs
