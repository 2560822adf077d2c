// The frame utilities: the black-body colour, the view height, the ocean test on draw items, the
// motion capture lookup, post passes and the adapted luminance read back without waiting.
#include "app/core/Camera.h"
#include "render/FrameUtilities.h"
#include "render/Material.h"
#include "render/RendererCore.h"
#include "render/renderer_gl_context.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qs {
namespace {

// Checks small rendering helpers against expected values. The tests before the fixture class set
// up no GL context: they pass in a temperature, a Camera, hand-built draw items or a filled
// capture list, or plug in a callback as the luminance source. The tests on the fixture compile
// the programs first, prepare the textures or targets they need in Renderer::Core, then look at
// the answer and the GL state, and end with Shutdown.
TEST(KelvinToRgb, FollowsTheBlackBodyFitWithinItsRange) {
  struct Case {
    float kelvin;
    glm::vec3 rgb;
    float tolerance;
  };
  // The lowest value a channel takes: 0.001 raised to 2.2, about 2.5e-7, so a channel is dark but
  // not exactly 0.
  const float floor = std::pow(0.001f, 2.2f);
  const Case cases[] = {
      {6600.0f, {1.0f, 1.0f, 1.0f}, 1e-6f},
      {6500.0f, {1.0f, 0.992f, 0.958f}, 0.002f},
      {1000.0f, {1.0f, 0.0545f, floor}, 0.001f},  // blue would be 0 or less
      {40000.0f, {0.3189f, 0.4967f, 1.0f}, 0.001f},
  };
  for (const Case& c : cases) {
    const glm::vec3 rgb = KelvinToRgb(c.kelvin);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i], c.rgb[i], c.tolerance) << c.kelvin << " K, channel " << i;
  }
  EXPECT_EQ(KelvinToRgb(500.0f), KelvinToRgb(1000.0f)) << "below 1000 K counts as 1000 K";
  EXPECT_EQ(KelvinToRgb(90000.0f), KelvinToRgb(40000.0f));
  // The table's tolerance of 0.001 would let a plain 0 pass for blue; this comparison tells the
  // floor from 0.
  EXPECT_FLOAT_EQ(KelvinToRgb(1000.0f).b, floor);
}

TEST(CameraViewHeight, PerspectiveGrowsWithDistanceOrthographicDoesNot) {
  Camera camera;
  camera.fov = 60.0f;
  camera.fov_offset = 30.0f;
  EXPECT_NEAR(camera.ViewHeightAt(10.0f), 20.0f, 1e-4f) << "90 degrees in all: 2 x tan(45) x 10";
  // The 90 degrees stay set, so a perspective answer at 10 would still be 20; getting 7 shows that
  // ortho_size alone decides.
  camera.ortho = true;
  camera.ortho_size = 7.0f;
  EXPECT_FLOAT_EQ(camera.ViewHeightAt(10.0f), 7.0f);
  EXPECT_FLOAT_EQ(camera.ViewHeightAt(100.0f), 7.0f);
}

TEST(ItemHasOcean, OnlyTheOceansMotionKindCounts) {
  auto withMotion = [](float kind) {
    auto material = std::make_shared<Material>();
    material->motion.x = kind;
    return MeshPrimitive{nullptr, material};
  };
  struct Case {
    std::vector<MeshPrimitive> primitives;
    bool ocean;
  };
  // The ocean primitive comes second in its list, so the search must go past the first one, and a
  // null material must be stepped over.
  const std::vector<Case> cases = {
      {{}, false},
      {{withMotion(0.0f), withMotion(2.0f)}, false},
      {{withMotion(2.0f), withMotion(1.0f)}, true},
      {{MeshPrimitive{nullptr, nullptr}}, false},
  };
  for (const Case& c : cases) {
    Renderer::Core::DrawItem item;
    item.primitives = &c.primitives;
    EXPECT_EQ(Renderer::Core::ItemHasOcean(item), c.ocean);
  }
  EXPECT_FALSE(Renderer::Core::ItemHasOcean(Renderer::Core::DrawItem{})) << "no primitive list";
}

TEST(SampleMotionCapture, PointsMapToClampedColumnsAndRowsFromTheBottom) {
  Renderer::Core renderer;
  std::array<float, 4> record{};
  EXPECT_FALSE(renderer.SampleMotionCapture({0.5f, 0.5f}, record)) << "no capture";
  // Records lie row by row, three to a row, and y = 1 is the first row. For {0.5, 0.75} the column
  // is 0.5 x 3 = 1 and the row 0.25 x 2 = 0, so the index is 1; {1, 0} gives column 3 and row 2,
  // clamped to 2 and 1, so 1 x 3 + 2 = 5.
  renderer.Settings().motion_capture_size = {3, 2};
  for (int i = 0; i < 6; ++i) renderer.Settings().motion_capture.push_back({float(i), 0.0f, 0.0f, 10.0f + i});
  struct Case {
    glm::vec2 point;
    float index;
  };
  const Case cases[] = {
      {{1.0f, 0.0f}, 5.0f},  // the last column of the last row
      {{0.0f, 1.0f}, 0.0f},
      {{0.5f, 0.75f}, 1.0f},
      {{-3.0f, 9.0f}, 0.0f},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(renderer.SampleMotionCapture(c.point, record));
    EXPECT_EQ(record[0], c.index) << c.point.x << ", " << c.point.y;
    EXPECT_EQ(record[3], 10.0f + c.index);
  }
}

TEST(CurrentLuminance, ALuminanceSourceOrOneBeforeAnyReadBack) {
  Renderer owner;
  Renderer::Core& renderer = owner.Internals();
  EXPECT_EQ(CurrentLuminance(owner), 1.0f) << "no adaptation textures yet";
  renderer.m_vulkan.exposure = [] { return 0.25f; };
  EXPECT_EQ(CurrentLuminance(owner), 0.25f);
}

class FrameUtilitiesGlTest : public test::RendererGlTest {};

TEST_F(FrameUtilitiesGlTest, TheAdaptedLuminanceArrivesThroughAFenceWithoutStalling) {
  Renderer owner;
  Renderer::Core& renderer = owner.Internals();
  ASSERT_TRUE(renderer.CompilePrograms());
  const float texel[2] = {3.5f, 0.0f};
  glBindTexture(GL_TEXTURE_2D, renderer.m_startup.exposure_textures[0]);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RG32F, 1, 1, 0, GL_RG, GL_FLOAT, texel);
  renderer.m_autoExposureLast = true;  // as the post pass leaves it after adapting
  EXPECT_EQ(CurrentLuminance(owner), 1.0f) << "the first call starts the copy and answers the default";
  // The second call can answer 3.5 only once the fence has signalled, so the GPU work is waited
  // for here; the call itself doesn't wait.
  Finish();
  EXPECT_EQ(CurrentLuminance(owner), 3.5f);
  renderer.m_autoExposureLast = false;
  EXPECT_EQ(CurrentLuminance(owner), 1.0f) << "without auto exposure the picture takes no adapted value";
  renderer.Shutdown();
}

TEST_F(FrameUtilitiesGlTest, APostPassWritesThePostTargetOfItsIndex) {
  Renderer::Core renderer;
  ASSERT_TRUE(renderer.CompilePrograms());
  renderer.EnsureTargets({40, 30}, {40, 30});
  // Reads post[0] and writes post[1]: GL leaves the result undefined when a draw samples the
  // texture it renders to.
  const uint32_t written = renderer.BeginPostPass(renderer.m_programs.tonemap, 1, {40, 30}, renderer.m_targets.post[0].texture);
  EXPECT_EQ(written, renderer.m_targets.post[1].texture);
  GLint framebuffer = 0, program = 0, viewport[4] = {};
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(static_cast<uint32_t>(framebuffer), renderer.m_targets.post[1].framebuffer);
  EXPECT_EQ(static_cast<uint32_t>(program), renderer.m_programs.tonemap.program);
  EXPECT_EQ(viewport[2], 40);
  EXPECT_EQ(viewport[3], 30);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  renderer.Shutdown();
}

}  // namespace
}  // namespace qs
