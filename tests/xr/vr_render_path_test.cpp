// The arithmetic of a VR frame: late frames and the 10 s report with its advice, SpaceWarp's
// play-space move, the OpenGL mirror's crop, the desktop stereo test's sizes, eyes and report, and
// the SpaceWarp target an eye hands the renderer.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "app/VrRenderStage.h"
#include "xr/VrBody.h"
#include "xr/VrRenderPath.h"

namespace qs {
namespace {

// Checks the arithmetic around a VR frame with plain numbers, without a headset or a graphics
// device. The timing, play-space and fake stereo report tests feed a state object through
// successive calls, so each expected result depends on the calls before it. The mirror, target
// size, camera and warp target tests compare single results with values worked out by hand.
constexpr float kPeriod90 = 1.0f / 90.0f;

TEST(VrTiming, AFrameIsLateOverOnePointTwoPeriods) {
  // At 90 Hz a period is 11.11 ms, so the limit is 13.33 ms: 13.0 passes and 14.0 is late.
  struct Case {
    float ms;
    bool late;
  } cases[] = {{14.0f, true}, {13.0f, false}, {11.1f, false}, {40.0f, true}};
  for (const Case& c : cases) EXPECT_EQ(VrFrameLate(c.ms / 1000.0f, kPeriod90), c.late) << c.ms;
}

// 720 frames reaching 10 s on the last one, `late` of them late (the last one among them).
std::string ReportOf(int late, double physicsMs = 0.0) {
  VrTiming timing;
  std::string line;
  for (int i = 0; i < 720; ++i) {
    // The caller adds the physics time before each step; the report divides the sum by the frames,
    // so 1.5 a frame reads as 1.50.
    timing.physics_ms += physicsMs;
    // For 73 late frames, 72 of 20 ms and 647 of 13 ms make 9.851 s, still short of a report. The
    // last frame's 0.5 s carries the sum to 10.351 s and is itself the 73rd late one.
    const float dt = i == 719 ? 0.5f : i < late - 1 ? 0.020f : 0.013f;
    const std::string step = VrTimingStep(timing, dt, kPeriod90);
    if (i < 719) EXPECT_TRUE(step.empty()) << "no report before 10 s, frame " << i;
    line = step;
  }
  EXPECT_EQ(timing.frames, 0) << "the counters start again";
  EXPECT_EQ(timing.physics_ms, 0.0);
  return line;
}

TEST(VrTiming, TheReportAdvisesWhenMoreThanOneFrameInTenIsLate) {
  const std::string advice = ": try --vr-graphics light, a lower --vr-scale or the Low preset";
  // 73 x 10 = 730 is more than 720, so this is the smallest late count that brings the advice.
  const std::string with = ReportOf(73, 1.5);
  ASSERT_FALSE(with.empty());
  EXPECT_NE(with.find("73 of 720 frames late"), std::string::npos) << with;
  // The worst frame is the closing one of 0.5 s.
  EXPECT_NE(with.find("(the headset wants 11.1 at 90 Hz), worst 500.0"), std::string::npos) << with;
  EXPECT_NE(with.find("physics 1.50 ms a frame on the CPU"), std::string::npos) << with;
  EXPECT_EQ(with.substr(with.size() - advice.size()), advice);
  // rfind from position 0 matches only at the start of the line. The average is 10351 ms / 720 =
  // 14.38.
  EXPECT_EQ(with.rfind("VR: 14.4 ms a frame on average", 0), 0u) << with;

  const std::string without = ReportOf(72);
  EXPECT_NE(without.find("72 of 720 frames late"), std::string::npos) << without;
  EXPECT_EQ(without.find(": try"), std::string::npos) << "72 x 10 is not more than 720";
  // Without advice the line ends with the physics part, whose last ten characters are these.
  EXPECT_EQ(without.substr(without.size() - 10), "on the CPU") << without;
}

TEST(VrTiming, WithoutAPeriodNothingIsCounted) {
  VrTiming timing;
  // These frames add up to 20 s, twice the report's span, so silence here comes from the zero
  // period and not from too little time.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(VrTimingStep(timing, 0.2f, 0.0f).empty());
  EXPECT_EQ(timing.frames, 0);
}

TEST(VrPlaySpace, SpaceWarpHearsOfASnapTurnOnceAndOfNothingWhenNothingMoves) {
  // The track remembers the last transform it was given, so every call below measures against the
  // one before and their order matters.
  VrPlaySpaceTrack track;
  const glm::vec3 origin(2.0f, 0.0f, -3.0f);
  const float h = 1.65f;
  VrPlaySpaceMove first = VrPlaySpaceDelta(track, VrPlaySpaceTransform(origin, VrYawRotation(-90.0f), h));
  EXPECT_NEAR(glm::length(first.position), 0.0f, 1e-6f) << "the first frame hands no motion";
  // An identity rotation may come with w as 1 or -1, hence the absolute value.
  EXPECT_NEAR(std::abs(first.orientation.w), 1.0f, 1e-6f);

  // A snap turn of 30 degrees about the play space's own up axis.
  const VrPlaySpaceMove turn = VrPlaySpaceDelta(track, VrPlaySpaceTransform(origin, VrYawRotation(-120.0f), h));
  EXPECT_NEAR(glm::length(turn.position), 0.0f, 1e-4f);
  EXPECT_NEAR(glm::degrees(glm::angle(turn.orientation)), 30.0f, 1e-3f);
  // The axis may point up or down depending on the sign of the turn; only its being vertical is
  // checked.
  EXPECT_NEAR(std::abs(glm::axis(turn.orientation).y), 1.0f, 1e-4f);

  const VrPlaySpaceMove still = VrPlaySpaceDelta(track, VrPlaySpaceTransform(origin, VrYawRotation(-120.0f), h));
  EXPECT_NEAR(std::abs(still.orientation.w), 1.0f, 1e-6f) << "identity again";
  EXPECT_NEAR(glm::length(still.position), 0.0f, 1e-5f);

  // A step of 1 m along the world's +X, seen in the play space's own axes (turned 120 degrees).
  const VrPlaySpaceMove step =
      VrPlaySpaceDelta(track, VrPlaySpaceTransform(origin + glm::vec3(1, 0, 0), VrYawRotation(-120.0f), h));
  EXPECT_NEAR(glm::length(step.position), 1.0f, 1e-5f);
  EXPECT_NEAR(step.position.y, 0.0f, 1e-5f);
  // Turning the step back by the play space's rotation gives world axes again. With a length of 1,
  // an x of 1 leaves nothing for y and z.
  const glm::vec3 back = VrYawRotation(-120.0f) * step.position;
  EXPECT_NEAR(back.x, 1.0f, 1e-5f);
}

TEST(VrMirror, TheLeftEyeIsCroppedToTheWindowsShapeInWholePixels) {
  // The crop keeps the window's shape: 1800 x 1080 / 1920 = 1012.5 is cut to 1012 rows, and (1920
  // - 1012) / 2 = 454 centres them. A window without width gives an empty crop.
  struct Case {
    int ew, eh, W, H;
    GlMirrorCrop crop;
  } cases[] = {
      {1800, 1920, 1920, 1080, {0, 454, 1800, 1012}},  // rows 454..1466
      {1000, 500, 500, 1000, {375, 0, 250, 500}},       // a wide eye in a tall window: columns
      {128, 128, 320, 240, {0, 16, 128, 96}},
      {128, 128, 0, 240, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const GlMirrorCrop crop = VrMirrorCrop(c.ew, c.eh, c.W, c.H);
    EXPECT_EQ(crop.x0, c.crop.x0) << c.ew << "x" << c.eh << " in " << c.W << "x" << c.H;
    EXPECT_EQ(crop.y0, c.crop.y0);
    EXPECT_EQ(crop.width, c.crop.width);
    EXPECT_EQ(crop.height, c.crop.height);
  }
}

TEST(FakeStereo, TargetsAreHalfTheWindowAndSpaceWarpsAreAnEighthByAQuarter) {
  const FakeStereoSizes big = FakeStereoTargets(2560, 1440);
  EXPECT_TRUE(big.drawable);
  EXPECT_EQ(big.eye_width, 1280u);
  EXPECT_EQ(big.eye_height, 1440u);
  EXPECT_EQ(big.warp_width, 320u);
  EXPECT_EQ(big.warp_height, 360u);
  // 7 / 8 and 3 / 4 both round down to 0, so the warp size is raised to at least 1.
  const FakeStereoSizes tiny = FakeStereoTargets(7, 3);
  EXPECT_TRUE(tiny.drawable);
  EXPECT_EQ(tiny.warp_width, 1u);
  EXPECT_EQ(tiny.warp_height, 1u);
  // Half of one pixel is 0, which leaves an eye no width to draw.
  EXPECT_FALSE(FakeStereoTargets(1, 100).drawable);
  EXPECT_FALSE(FakeStereoTargets(100, 0).drawable);
}

TEST(FakeStereo, TheEyesStand64MillimetresApartAndLookAheadThroughTheirOwnSides) {
  Camera game;
  game.position = {1.0f, 2.0f, 3.0f};
  game.yaw = 0.0f;  // looking along +X: right is +Z
  Camera eyes[2];
  FakeStereoCameras(game, eyes);
  EXPECT_NEAR(glm::distance(eyes[0].position, eyes[1].position), 0.064f, 1e-5f);
  EXPECT_NEAR(eyes[0].position.z, 3.0f - 0.032f, 1e-5f) << "the left eye is to the left";
  for (const Camera& eye : eyes) {
    EXPECT_TRUE(eye.override_on);
    // A point one unit ahead lands on each eye's own -Z axis, so the eyes look parallel and don't
    // turn inward.
    const glm::vec4 ahead = eye.View() * glm::vec4(eye.position + game.Forward(), 1.0f);
    EXPECT_NEAR(ahead.x, 0.0f, 1e-5f);
    EXPECT_NEAR(ahead.z, -1.0f, 1e-5f);
  }
  // Each eye's view axis lands off-centre toward the nose: the left eye's right of the middle.
  const glm::mat4 p0 = eyes[0].Projection(1.0f), p1 = eyes[1].Projection(1.0f);
  // A point on the view axis projects to x = -p[2][0], and (1 - p[2][0]) / 2 turns that into a
  // fraction of the eye's width from the left.
  EXPECT_GT((1.0f - p0[2][0]) * 0.5f, 0.5f);
  EXPECT_LT((1.0f - p1[2][0]) * 0.5f, 0.5f);
  EXPECT_NEAR((1.0f - p0[2][0]) * 0.5f + (1.0f - p1[2][0]) * 0.5f, 1.0f, 1e-5f) << "mirror images";
}

TEST(FakeStereo, TheReportAveragesTheGpuTimeOverMoreThanFiveSeconds) {
  FakeStereoTiming timing;
  EXPECT_TRUE(FakeStereoStep(timing, 2.0, 100.0, true, 160, 180).empty()) << "the first frame starts the clock";
  EXPECT_TRUE(FakeStereoStep(timing, 4.0, 101.0, true, 160, 180).empty());
  EXPECT_TRUE(FakeStereoStep(timing, 6.0, 105.0, true, 160, 180).empty()) << "exactly 5 s is not more";
  // 2 + 4 + 6 + 8 = 20 ms over four frames gives 5.00, the frame that started the clock included.
  EXPECT_EQ(FakeStereoStep(timing, 8.0, 105.5, true, 160, 180),
            "Fake stereo (multiview): both eyes 5.00 ms on the GPU a frame (160 x 180 each)");
  timing.gpu_ms += 1.0;  // a frame each adds the first eye's frame as well
  // The clock restarted at the report, 105.5, not at this call: 111.0 is 5.5 s after the one but
  // exactly 5 s after the other. The average is (1 + 3 + 2) / 2 = 3.00.
  EXPECT_TRUE(FakeStereoStep(timing, 3.0, 106.0, false, 160, 180).empty());
  EXPECT_EQ(FakeStereoStep(timing, 2.0, 111.0, false, 160, 180),
            "Fake stereo (a frame each): both eyes 3.00 ms on the GPU a frame (160 x 180 each)");
}

TEST(EyeWarpTarget, BothLayersUseTheArrayViewsOneLayerItsOwn) {
  Xr::Eye eye;
  EXPECT_EQ(EyeWarpTarget(eye, true, 0).motion, VkImage(VK_NULL_HANDLE)) << "none without motion";
  EXPECT_EQ(EyeWarpTarget(eye, true, 0).layerCount, 1u);
  // Addresses of separate ints serve as distinct handles that aren't null; they are only compared,
  // so no Vulkan device is needed.
  int handles[6];
  eye.motion_image = reinterpret_cast<VkImage>(&handles[0]);
  eye.depth_image = reinterpret_cast<VkImage>(&handles[1]);
  eye.motion_array_view = reinterpret_cast<VkImageView>(&handles[2]);
  eye.depth_array_view = reinterpret_cast<VkImageView>(&handles[3]);
  eye.motion_layer_view = reinterpret_cast<VkImageView>(&handles[4]);
  eye.depth_layer_view = reinterpret_cast<VkImageView>(&handles[5]);
  eye.motion_format = VK_FORMAT_R16G16B16A16_SFLOAT;
  eye.depth_format = VK_FORMAT_D24_UNORM_S8_UINT;
  eye.motion_width = 64;
  eye.motion_height = 48;
  // Index 1 is passed on purpose: with both layers asked for, the base layer must still be 0.
  const VkRenderer::WarpTarget both = EyeWarpTarget(eye, true, 1);
  EXPECT_EQ(both.motionView, eye.motion_array_view);
  EXPECT_EQ(both.depthView, eye.depth_array_view);
  EXPECT_EQ(both.baseLayer, 0u);
  EXPECT_EQ(both.layerCount, 2u);
  EXPECT_EQ(both.extent.width, 64u);
  EXPECT_EQ(both.extent.height, 48u);
  EXPECT_EQ(both.depthFormat, VK_FORMAT_D24_UNORM_S8_UINT);
  const VkRenderer::WarpTarget right = EyeWarpTarget(eye, false, 1);
  EXPECT_EQ(right.motionView, eye.motion_layer_view);
  EXPECT_EQ(right.depthView, eye.depth_layer_view);
  EXPECT_EQ(right.baseLayer, 1u);
  EXPECT_EQ(right.layerCount, 1u);
  // The image is the same in both cases; only the view and the layer range pick out one eye.
  EXPECT_EQ(right.motion, eye.motion_image);
}

}  // namespace
}  // namespace qs
