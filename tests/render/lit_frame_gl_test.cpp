// Whole OpenGL frames on llvmpipe with the driver's debug output: the lamp shadow cache (a still
// scene stops redrawing, a moving lamp redraws its six faces, a new shadow resolution redraws every
// face), the statistics and the GPU sections, render sizes, the sun beyond the last cascade, glass and
// its refraction copy, blended terrain and the material extras; and the post chain's exposure, bloom
// and grading.
#include "render/Halton.h"
#include "render/lit_frame_fixture.h"
#include "scene/Texture.h"
#include "scene/WorldSettings.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <limits>
#include <vector>

#include <glm/ext/matrix_transform.hpp>

namespace qs {
namespace {

using test::kSize;
using test::LitFrameTest;
using test::Texels;

// Draws small scenes and judges them by their pixels, by the statistics and by the renderer's
// internal state. Most tests render a frame, change one setting, material or position, render
// again and compare the two, so thresholds are margins between pictures and not exact colours.
// Tests that need known geometry look straight down with an orthographic camera or place it square
// in front of a box. The post chain tests at the end draw no scene: they hand flat images to the
// post-processing directly, after creating the targets that a rendered frame would otherwise have
// made.
TEST_F(LitFrameTest, AStillSceneStopsRedrawingItsLampFacesAndAMovingLampRedrawsSix) {
  AddBox({0, -0.5f, 0}, {5, 0.5f, 5});
  AddBox({0, 6.5f, 0}, {5, 0.5f, 5});  // a ceiling, so the upward face has a caster too
  const Entity caster = AddBox({0, 1, 0}, {0.5f, 1, 0.5f});
  const Entity lamp = AddLight(1, {2, 3, 1}, {0, -1, 0}, 200.0f);
  int stillAt = -1;
  std::vector<uint32_t> redraws;
  // 36 frames leave a few to spare after the caster has been still for 30.
  for (int f = 0; f < 36; ++f) {
    const RenderStats& stats = Frame();
    EXPECT_EQ(stats.shadow_faces, 6u) << f;
    redraws.push_back(stats.shadow_redraws);
    // The motion table is indexed by the low 20 bits of the entity.
    const Renderer::Core::MotionRecord& record = renderer.m_motionTable[static_cast<uint32_t>(caster) & 0xFFFFF];
    if (stillAt < 0 && record.still_frames >= 30) stillAt = f;
  }
  ASSERT_GT(stillAt, 0);
  // The record is read after the frame was drawn, so the frame in which the count reaches 30 still
  // redraws its faces and the next one is the first to reuse them.
  for (int f = 0; f < static_cast<int>(redraws.size()); ++f)
    EXPECT_EQ(redraws[f], f <= stillAt ? 6u : 0u) << "frame " << f << "; casters still from frame " << stillAt;

  renderer.Settings().shadow_resolution = 128;
  EXPECT_EQ(Frame().shadow_redraws, 6u) << "a new shadow resolution redraws every face in its frame";
  // The cache remembers the resolution it was filled at, which is how a later change is noticed.
  EXPECT_EQ(renderer.m_cachedShadowResolution, 128);

  for (int f = 0; f < 3; ++f) {
    Place(lamp, {2.0f + 0.1f * f, 3, 1}, {0, -1, 0});
    EXPECT_EQ(Frame().shadow_redraws, 6u) << "a lamp moving every frame";
  }
  renderer.Settings().shadow_cache = false;
  EXPECT_EQ(Frame().shadow_redraws, 6u) << "without the cache every face is drawn";
}

TEST_F(LitFrameTest, LampsLightTheFloorAndTheirShadowFacesDarkenIt) {
  // Straight down on the floor; a lamp 3 m up at x = 2 behind a 2 m pillar at the origin: the floor
  // at x = -2 is in the pillar's shadow, the floor at (2, -4) as far from the lamp is lit.
  camera.position = glm::vec3(0, 20, 0);
  camera.pitch = -89.0f;
  camera.ortho = true;
  camera.ortho_size = 10.0f;
  scene.settings.ambient = 0.05f;
  // A vignette would darken pixels by their distance from the centre and blur the comparison of
  // two places on the floor.
  scene.settings.vignette = 0.0f;
  grey->base_color = glm::vec4(0.5f, 0.5f, 0.5f, 1.0f);
  AddBox({0, -0.5f, 0}, {6, 0.5f, 6});
  // The ray from the lamp at (2, 3) to the floor at x = -2 falls to 3 - 3 x 1.5 / 4 = 1.875 m
  // where it meets the pillar's side at x = 0.5, just under the 2 m top. Both floor points are 5 m
  // from the lamp (3 m down, 4 m across), so distance can't explain a difference.
  AddBox({0, 1, 0}, {0.5f, 1, 0.5f});
  // 10 m fill 64 pixels, or 6.4 pixels a metre, with the origin at pixel 32 and +z running down
  // the picture. (2, -4) becomes (32 + 12, 32 - 25) = (44, 7).
  auto at = [](float x, float z) { return glm::ivec2(32 + static_cast<int>(x * 6.4f), 32 + static_cast<int>(z * 6.4f)); };
  struct Case {
    const char* name;
    uint32_t kind;
    bool lean;
    bool fast;
  };
  const Case cases[] = {
      {"point", 1, false, false}, {"spot", 2, false, false}, {"point, fast", 1, false, true}, {"point, lean", 1, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lean flag is set while the programs are gone, so the compile that follows picks it up.
    // The output framebuffer belongs to the fixture and outlives the shutdown.
    renderer.Shutdown();
    renderer.m_leanShading = c.lean;
    renderer.Settings().fast_shadows = c.fast;
    ASSERT_TRUE(renderer.CompilePrograms());
    const Entity lamp = AddLight(c.kind, {2, 3, 0}, {0, -1, 0}, 150.0f);
    // Both floor points lie atan(4 / 3) = 0.93 radians off the lamp's axis, inside the inner cone,
    // so a spot lights them as fully as its cone allows.
    scene.registry.Get<Light>(lamp).outer_cone = 1.3f;
    scene.registry.Get<Light>(lamp).inner_cone = 1.2f;
    Frame();
    const RenderStats& stats = Frame();
    // A spot needs one shadow map, a point lamp one for each side of a cube.
    EXPECT_EQ(stats.shadow_faces, c.kind == 2 ? 1u : 6u);
    const glm::ivec2 dark = at(-2, 0), lit = at(2, -4);
    const std::array<int, 3> shadowed = Pixel(dark.x, dark.y), bright = Pixel(lit.x, lit.y);
    EXPECT_GT(bright[0], 60) << "the lamp lights the floor";
    EXPECT_GT(bright[0], shadowed[0] + 30) << "the pillar shades the floor behind it";
    // Leaving the lamp would light the pillar's shadow in the next case and double the face count.
    scene.registry.Destroy(lamp);
  }
}

TEST_F(LitFrameTest, TheStatisticsHoldTheFramesLightsShadowsAndGpuSections) {
  AddBox({0, -0.5f, 0}, {5, 0.5f, 5});
  AddBox({0, 1, 0}, {0.5f, 1, 0.5f});
  AddLight(0, {0, 10, 0}, {0.3f, -1, 0.2f}, 3.0f);
  AddLight(0, {0, 10, 0}, {-1, -1, 0}, 5.0f);  // a second sun is ignored
  for (int f = 0; f < 25; ++f) Frame();
  const RenderStats& stats = renderer.Stats();
  EXPECT_EQ(stats.lights, 1u) << "the sun alone";
  EXPECT_GT(stats.shadow_ms, 0.0f);
  EXPECT_GT(stats.render_cpu_ms, 0.0f);
  // The count covers lamp faces only: the sun's shadows took time above but add nothing here.
  EXPECT_EQ(stats.shadow_faces, 0u);
  const glm::vec3 towardsSun(stats.sun_direction[0], stats.sun_direction[1], stats.sun_direction[2]);
  EXPECT_NEAR(glm::length(towardsSun), 1.0f, 1e-4f);
  // The statistic points opposite to the way the light travels. The first sun shines along (0.3,
  // -1, 0.2), so y comes to 1 / sqrt(1.13) = 0.94.
  EXPECT_GT(towardsSun.y, 0.5f) << "towards the sun";
  for (const char* section : {"shadows", "sky + opaque", "tonemap", "light clusters", "transparent + particles"})
    EXPECT_GT(GpuTime(section), 0.0f) << section;
  EXPECT_EQ(stats.render_width, static_cast<uint32_t>(kSize));
  EXPECT_STREQ(stats.upscaler, "off");

  // Takes the suns away after a frame that had one, so a direction left over from before would be
  // caught.
  scene.registry.Clear();
  AddBox({0, -0.5f, 0}, {5, 0.5f, 5});
  const RenderStats& noSun = Frame();
  EXPECT_EQ(noSun.lights, 0u);
  EXPECT_EQ(noSun.sun_direction[0], 0.0f);
  EXPECT_EQ(noSun.sun_direction[1], 0.0f);
  EXPECT_EQ(noSun.sun_direction[2], 0.0f);
}

TEST_F(LitFrameTest, RenderSizesFollowTaaAndTheDisplay) {
  AddBox({0, 0, 0}, {1, 1, 1});
  // 0.3 of 64 would be 19 pixels, yet TAA renders at 32: the scale is held to at least one half.
  // The other modes ignore the scale and render at display size. Half of a 1 x 1 display still
  // gives 1 pixel, never 0.
  struct Case {
    int aa;
    float scale;
    glm::ivec2 display, render;
  };
  const Case cases[] = {
      {kAaTaa, 0.3f, {kSize, kSize}, {kSize / 2, kSize / 2}},
      {kAaMsaa, 0.3f, {kSize, kSize}, {kSize, kSize}},
      {kAaOff, 0.3f, {kSize, kSize}, {kSize, kSize}},
      {kAaTaa, 0.5f, {1, 1}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "aa " << c.aa);
    renderer.Settings().aa = c.aa;
    renderer.Settings().render_scale = c.scale;
    const RenderStats& stats = Frame(c.display);
    EXPECT_EQ(stats.render_width, static_cast<uint32_t>(c.render.x));
    EXPECT_EQ(stats.render_height, static_cast<uint32_t>(c.render.y));
    // The targets must have been rebuilt to the size that the statistics claim.
    EXPECT_EQ(renderer.m_targets.render_size, c.render);
    EXPECT_STREQ(stats.upscaler, c.aa == kAaTaa ? "taa" : "off");
  }
  // One zero side is enough to skip the frame, and the width must go back to 0 instead of keeping
  // the last case's value.
  const RenderStats& none = Frame({0, 10});
  EXPECT_EQ(none.render_width, 0u) << "nothing drawn for an empty display";
}

TEST_F(LitFrameTest, TaaJittersTheRenderAndResolvesAStillPicture) {
  AddBox({0, 0, 0}, {1, 1, 1});
  AddLight(0, {0, 10, 0}, {0.2f, -1, -0.3f}, 3.0f);
  renderer.Settings().aa = kAaTaa;
  // Motion blur would add a change of its own to pictures that are compared for stillness.
  renderer.Settings().motion_blur = false;
  auto picture = [&] {
    std::vector<unsigned char> px(static_cast<size_t>(kSize) * kSize * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, outputFramebuffer);
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    return px;
  };
  Frame();
  EXPECT_TRUE(renderer.m_historyValid) << "the TAA pass makes the history usable";
  std::vector<glm::vec4> lastRender;
  int renderChanges = 0;
  for (int f = 0; f < 8; ++f) {
    // The counter is read before the frame, as that is the value the frame uses. It cycles through
    // 1 to 8 and leaves out 0, whose Halton value is 0 and would push the sample to the pixel's
    // edge. For n = 1 the jitter is 1/2 - 0.5 = 0 across and 1/3 - 0.5 = -0.167 down.
    const auto n = static_cast<uint32_t>(renderer.m_frameCounter & 7) + 1;
    Frame();
    EXPECT_FLOAT_EQ(renderer.m_jitter.x, Halton(n, 2) - 0.5f);
    EXPECT_FLOAT_EQ(renderer.m_jitter.y, Halton(n, 3) - 0.5f);
    // This is the picture before TAA, where the jitter must still be visible.
    const std::vector<glm::vec4> render = Texels(renderer.m_targets.scene_colour, {kSize, kSize});
    if (!lastRender.empty() && render != lastRender) ++renderChanges;
    lastRender = render;
  }
  // Eight frames make seven comparisons, so one pair may happen to match.
  EXPECT_GE(renderChanges, 6) << "the box's edges move with the sub-pixel jitter";
  // Gives the history time to settle before two successive pictures are compared.
  for (int f = 0; f < 20; ++f) Frame();
  const std::vector<unsigned char> a = picture();
  Frame();
  const std::vector<unsigned char> b = picture();
  double difference = 0.0;
  for (size_t i = 0; i < a.size(); ++i) difference += std::abs(a[i] - b[i]);
  // The mean runs over all bytes of the picture, so a few flickering edge pixels are tolerated but
  // a shifting image isn't.
  EXPECT_LT(difference / static_cast<double>(a.size()), 1.0) << "the resolved picture holds still";
  EXPECT_GT(GpuTime("TAA"), 0.0f);
  renderer.Settings().aa = kAaOff;
  Frame();
  EXPECT_EQ(renderer.m_jitter, glm::vec2(0.0f));
}

TEST_F(LitFrameTest, ACameraCutShowsTheCurrentFrameAndNonFiniteColoursNeverEnterTheHistory) {
  auto broken = std::make_shared<Material>();
  // Red is NaN and blue infinite while green stays ordinary, so both kinds of bad value reach the
  // picture in one texel.
  broken->emissive = glm::vec3(std::nanf(""), 1.0f, std::numeric_limits<float>::infinity());
  AddBox({-1.2f, 0, 0}, {0.5f, 0.5f, 0.5f}, broken);
  AddBox({1.2f, 0, 0}, {0.5f, 0.5f, 0.5f});
  AddLight(0, {0, 10, 0}, {0.2f, -1, -0.3f}, 3.0f);
  renderer.Settings().aa = kAaTaa;
  renderer.Settings().motion_blur = false;
  renderer.Settings().ssr = false;
  for (int f = 0; f < 4; ++f) Frame();
  camera.position += glm::vec3(0.0f, 0.0f, 30.0f);  // a cut: far beyond one frame's move, then back
  Frame();
  camera.position -= glm::vec3(0.0f, 0.0f, 30.0f);
  Frame();
  // The index picks the history written by the last frame; the textures take turns, and the other
  // one is a frame older.
  const std::vector<glm::vec4> history =
      Texels(renderer.m_targets.taa_history[renderer.m_taaHistoryIndex].texture, {kSize, kSize});
  const std::vector<glm::vec4> current = Texels(renderer.m_targets.scene_colour, {kSize, kSize});
  auto finite = [](const glm::vec4& c) { return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b); };
  int nonFinite = 0, brokenPixels = 0;
  // The outermost pixels are left out so that the 3 x 3 neighbourhood read below stays inside the
  // picture.
  for (int y = 1; y + 1 < kSize; ++y) {
    for (int x = 1; x + 1 < kSize; ++x) {
      const size_t i = static_cast<size_t>(y) * kSize + x;
      const glm::vec4 h = history[i], c = current[i];
      // Alpha is checked in the history as well, since whatever is stored there feeds the next
      // frame.
      if (!finite(h) || !std::isfinite(h.a)) ++nonFinite;
      if (!finite(c)) {
        ++brokenPixels;
        EXPECT_EQ(glm::vec3(h), glm::vec3(0.0f)) << "a non-finite colour counts as black";
        continue;
      }
      // filtered reads beside a broken texel see it too; elsewhere the history is this frame alone
      bool besideBroken = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) besideBroken |= !finite(current[i + dy * kSize + dx]);
      if (besideBroken) continue;
      // The tolerance grows with the colour because these are unclamped light values: 0.002 at a
      // value of 1, 0.011 at 10. A trace of the frame taken 30 m away would exceed it.
      ASSERT_NEAR(h.r, c.r, 1e-3f * (1.0f + c.r)) << x << ", " << y;
      ASSERT_NEAR(h.b, c.b, 1e-3f * (1.0f + c.b)) << x << ", " << y;
    }
  }
  EXPECT_GT(brokenPixels, 0) << "the broken box drew non-finite colour";
  EXPECT_EQ(nonFinite, 0);
  // A blend that contains one NaN is NaN, so a single bad texel in the history would stay and
  // spread over these frames.
  for (int f = 0; f < 4; ++f) Frame();
  for (const glm::vec4& h : Texels(renderer.m_targets.taa_history[renderer.m_taaHistoryIndex].texture, {kSize, kSize}))
    ASSERT_TRUE(std::isfinite(h.r) && std::isfinite(h.g) && std::isfinite(h.b)) << "nor later frames";
}

TEST_F(LitFrameTest, BeyondTheLastCascadeTheSunLightsWhatTheShadowMapWouldDarken) {
  // Straight down on a floor 20 m below; a roof at x < 0, 15 m up, throws its shadow 15 m along +X
  // under a 45-degree sun, so x = 5..15 is shadowed floor with no roof in the picture.
  camera.pitch = -89.0f;
  camera.ortho = true;
  camera.ortho_size = 10.0f;
  AddBox({0, -0.5f, 0}, {40, 0.5f, 40});
  // The roof covers x = -40 to 0. From the floor at x = 10 the way back to the sun passes (-5, 15)
  // and hits it; from x = 25 it passes (10, 15) and is free.
  AddBox({-20, 15, 0}, {20, 0.2f, 40});
  AddLight(0, {0, 30, 0}, {1, -1, 0}, 4.0f);
  // Occlusion would be a second source of darkness on the floor.
  renderer.Settings().ssao = false;
  // Moves the camera over x and returns the middle pixel, so the floor is seen from the same angle
  // each time and only place and shadow distance differ.
  auto look = [&](float x, float shadowDistance) {
    camera.position = glm::vec3(x, 20, 0);
    renderer.Settings().shadow_distance = shadowDistance;
    Frame();
    return Pixel(kSize / 2, kSize / 2);
  };
  const std::array<int, 3> lit = look(25, 120);
  const std::array<int, 3> shadowed = look(10, 120);
  const std::array<int, 3> beyond = look(10, 10);  // the floor lies 20 m along the view, past every cascade
  EXPECT_LT(shadowed[0] + 20, lit[0]) << "within the cascades the roof's shadow darkens the floor";
  // Same spot as the shadowed reading, with only the shadow distance cut to 10 m, so the gain in
  // light comes from leaving the cascades.
  EXPECT_NEAR(beyond[0], lit[0], 6) << "beyond the last cascade the floor is lit";
}

TEST_F(LitFrameTest, GlassCopiesTheSceneBehindFirstAndWritesDepth) {
  renderer.Settings().ssao = false;
  camera.position = glm::vec3(0, 0, 5);
  camera.pitch = 0.0f;
  auto glass = std::make_shared<Material>();
  glass->transmission = 1.0f;
  auto blended = std::make_shared<Material>();
  // Mode 2 is the blended one, drawn over the scene without taking part in the depth.
  blended->alpha_mode = 2;
  blended->base_color.a = 0.5f;
  const Entity e = AddBox({0, 0, 0}, {1, 1, 1}, glass);
  AddLight(0, {0, 10, 0}, {0, -1, -0.3f}, 3.0f);
  Frame();
  EXPECT_TRUE(renderer.m_refractionCopied);
  // 1 is the far plane, the depth a pixel keeps when nothing has written to it.
  float depth = 1.0f;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.m_targets.scene_framebuffer);
  glReadPixels(kSize / 2, kSize / 2, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
  EXPECT_LT(depth, 1.0f) << "glass writes depth";

  // Swaps the material on the same box, so geometry and camera can't account for the difference in
  // depth.
  scene.registry.Get<MeshRenderer>(e).primitives[0].second = blended;
  Frame();
  // The flag has to drop again by itself after a frame that did copy.
  EXPECT_FALSE(renderer.m_refractionCopied) << "no copy without glass";
  glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.m_targets.scene_framebuffer);
  glReadPixels(kSize / 2, kSize / 2, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
  // No other box lies behind this one, so the cleared value must come back exactly.
  EXPECT_EQ(depth, 1.0f) << "a blended surface leaves the depth alone";
}

TEST_F(LitFrameTest, GraphMaterialsDrawWithTheirProgramsOnlyWhileExtrasAreOn) {
  renderer.Settings().ssao = false;
  camera.position = glm::vec3(0, 0, 5);
  camera.pitch = 0.0f;
  auto graphed = std::make_shared<Material>();
  // The graph is shader source, which the renderer has to compile into a program of its own.
  graphed->graph = "float GraphFrame(float x) { return x; }";
  AddBox({0, 0, 0}, {1, 1, 1}, graphed);
  AddLight(0, {0, 10, 0}, {0, -1, -0.3f}, 3.0f);
  auto depthAtCentre = [&] {
    float depth = 1.0f;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.m_targets.scene_framebuffer);
    glReadPixels(kSize / 2, kSize / 2, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    return depth;
  };
  // Runs first with the extras off, while no graph program has been built that could be counted by
  // mistake.
  renderer.Settings().material_extras = false;
  Frame();
  EXPECT_EQ(renderer.GraphProgramCount(), 0u) << "no graph program without the extras";
  EXPECT_LT(depthAtCentre(), 1.0f) << "the lit program draws the graph material";
  // The depth shows that the box was drawn and not skipped, and -2 is the key's value when no
  // single material is selected.
  EXPECT_EQ(renderer.m_materialProgramKey, -2);
  renderer.Settings().material_extras = true;
  Frame();
  // Fatal, because the next line reads program 0.
  ASSERT_EQ(renderer.GraphProgramCount(), 1u);
  EXPECT_FALSE(renderer.GraphProgramAt(0).failed);
  EXPECT_LT(depthAtCentre(), 1.0f) << "its own program draws it";
  EXPECT_EQ(renderer.m_materialProgramKey, -2) << "the key returns to every material";
}

TEST_F(LitFrameTest, ATerrainTakesTheColourOfTheLayersItsSplatMapWeighs) {
  renderer.Settings().ssao = false;
  camera.pitch = -89.0f;
  camera.ortho = true;
  camera.ortho_size = 4.0f;
  camera.position = glm::vec3(0, 10, 0);
  auto terrain = std::make_shared<Material>();
  terrain->base_color = glm::vec4(0.8f, 0.8f, 0.8f, 1.0f);
  // Holds the map's corner and the inverse of its size: world x = 0 becomes (0 + 10) / 20 = 0.5,
  // so the camera looks at the middle of the map.
  terrain->splat_rect = glm::vec4(-10.0f, -10.0f, 1.0f / 20.0f, 1.0f / 20.0f);
  terrain->splat_colors[0] = Texture::FromColor(0.9f, 0.05f, 0.05f, 1.0f, true);
  terrain->splat_colors[1] = Texture::FromColor(0.05f, 0.05f, 0.9f, 1.0f, true);
  terrain->splat_colors[2] = Texture::FromColor(0.05f, 0.9f, 0.05f, 1.0f, true);
  terrain->splat_colors[3] = Texture::FromColor(1.0f, 1.0f, 1.0f, 1.0f, true);
  AddBox({0, -0.5f, 0}, {10, 0.5f, 10}, terrain);
  AddLight(0, {0, 10, 0}, {0.2f, -1, 0.1f}, 3.0f);
  struct Case {
    const char* name;
    glm::vec4 weights;  // the map's four channels; negative: no map
    float sharpness;
    // Layer and channel numbers differ: layer 1 is blue, channel 2, and layer 2 is green, channel
    // 1.
    int strongest;  // the channel that wins, -1 for grey
  };
  const Case cases[] = {
      {"no map: the material alone", glm::vec4(-1.0f), 0.0f, -1},
      {"layer 0 alone", {1, 0, 0, 0}, 0.0f, 0},
      {"layer 1 alone", {0, 1, 0, 0}, 0.0f, 2},
      {"layer 2 over a trace of layer 1", {0, 0.001f, 1, 0}, 0.0f, 1},
      {"the height blend keeps the heavier layer", {0.7f, 0.3f, 0, 0}, 0.3f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    terrain->splat_sharpness = c.sharpness;
    // A negative first weight drops the map, which leaves the base colour of 0.8 grey and must
    // show none of the layers.
    terrain->splat_map = c.weights.x < 0.0f ? nullptr
                                            : Texture::FromColor(c.weights.x, c.weights.y, c.weights.z, c.weights.w, false);
    Frame();
    const std::array<int, 3> p = Pixel(kSize / 2, kSize / 2);
    if (c.strongest < 0) {
      // Grey needn't be exactly neutral: light may tint it slightly, but no layer's strong red or
      // blue would pass.
      EXPECT_LT(std::abs(p[0] - p[2]), 12) << p[0] << " " << p[1] << " " << p[2];
      EXPECT_GT(p[0], 60);
      continue;
    }
    for (int ch = 0; ch < 3; ++ch) {
      // The winning channel has to lead by a wide margin, so a layer mixed in at the wrong weight
      // fails too.
      if (ch != c.strongest) EXPECT_GT(p[c.strongest], p[ch] + 60) << "channel " << ch;
    }
  }
}

TEST_F(LitFrameTest, MaterialExtrasCoatTheSurfaceAndLetLightThroughThinSheets) {
  renderer.Settings().ssao = false;
  renderer.Settings().aa = kAaTaa;  // the specular target is written for the screen-space passes
  camera.position = glm::vec3(0, 0, 5);
  camera.pitch = 0.0f;
  auto coated = std::make_shared<Material>();
  // The base is fully rough and the coat much smoother, so the value read back tells which of the
  // two was written.
  coated->roughness = 1.0f;
  coated->clearcoat = 1.0f;
  coated->clearcoat_roughness = 0.3f;
  const Entity box = AddBox({0, 0, 0}, {1, 1, 0.005f}, coated);
  AddLight(0, {0, 10, 0}, {0, -0.3f, 1}, 4.0f);  // shining towards the camera onto the box's back
  auto specularRoughness = [&] {
    float texel[4] = {};
    glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.m_targets.scene_framebuffer);
    // Roughness sits in the alpha of the second colour attachment. The read buffer is part of the
    // framebuffer's state, so it is set back afterwards for later reads that expect the first.
    glReadBuffer(GL_COLOR_ATTACHMENT1);
    glReadPixels(kSize / 2, kSize / 2, 1, 1, GL_RGBA, GL_FLOAT, texel);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    return texel[3];
  };
  Frame();
  EXPECT_NEAR(specularRoughness(), 0.3f, 0.02f) << "the coat's reflection and roughness go to the reflections";
  renderer.Settings().material_extras = false;
  Frame();
  // With extras off the coat is ignored altogether, although the material still asks for it.
  EXPECT_NEAR(specularRoughness(), 1.0f, 0.02f) << "without extras the base layer's roughness";
  renderer.Settings().material_extras = true;

  // The face towards the camera is turned from the sun: a thin sheet passes the light through.
  auto sheet = std::make_shared<Material>();
  sheet->base_color = glm::vec4(0.1f, 0.8f, 0.1f, 1.0f);
  scene.registry.Get<MeshRenderer>(box).primitives[0].second = sheet;
  Frame();
  // Measured before the transmission is set on the same material, so the comparison has the same
  // colour, light and shape on both sides.
  const std::array<int, 3> solid = Pixel(kSize / 2, kSize / 2);
  sheet->thin_transmission = 1.0f;
  sheet->thin_transmission_color = glm::vec3(0.1f, 0.8f, 0.1f);
  Frame();
  const std::array<int, 3> thin = Pixel(kSize / 2, kSize / 2);
  // Green is compared because both the sheet and the light it passes are mostly green.
  EXPECT_GT(thin[1], solid[1] + 30) << "light from behind comes through the leaf";
}

TEST_F(LitFrameTest, ABrushedHighlightStretchesAlongItsBrushing) {
  renderer.Settings().ssao = false;
  camera.position = glm::vec3(0, 0, 4);
  camera.pitch = 0.0f;
  auto gloss = std::make_shared<Material>();  // black gloss: nothing but the sun's highlight
  gloss->base_color = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  gloss->metallic = 0.0f;
  gloss->roughness = 0.3f;
  AddBox({0, 0, 0}, {3, 3, 0.005f}, gloss);
  AddLight(0, {0, 0, 10}, {0, 0, -1}, 3.0f);  // the sun behind the camera: the highlight is mid-picture
  // How far the highlight reaches from the centre, across and down, to half its height over the corner.
  auto reach = [&] {
    Frame();
    // The corner stands for the picture without a highlight, so reach is measured above that
    // level.
    const int base = Pixel(1, 1)[0];
    const int peak = Pixel(kSize / 2, kSize / 2)[0];
    // Steps outwards while the next pixel is over half the highlight's height; doubling the left
    // side avoids a fraction. With a base of 20 and a peak of 120 it goes on above 70. The limit
    // of 31 steps keeps the last read at pixel 63.
    int across = 0, down = 0;
    while (across < kSize / 2 - 1 && (Pixel(kSize / 2 + across + 1, kSize / 2)[0] - base) * 2 > peak - base) ++across;
    while (down < kSize / 2 - 1 && (Pixel(kSize / 2, kSize / 2 + down + 1)[0] - base) * 2 > peak - base) ++down;
    return std::array<int, 4>{across, down, peak, base};
  };
  const std::array<int, 4> round = reach();
  gloss->anisotropy_strength = 0.9f;
  const std::array<int, 4> one = reach();
  // A quarter turn in radians.
  gloss->anisotropy_rotation = 1.5707963f;
  const std::array<int, 4> turned = reach();
  // Without a clear peak both reaches would be noise, so the comparisons below would mean nothing.
  ASSERT_GT(round[2], round[3] + 20) << "a highlight to measure";
  EXPECT_LE(std::abs(round[0] - round[1]), 1) << "without brushing the highlight is round";
  // Only the swap is checked, not which way the stretch runs at rotation 0.
  EXPECT_NE(one[0] > one[1], turned[0] > turned[1]) << "turning the brushing turns the stretch";
  EXPECT_GE(std::max(one[0], one[1]), std::max(round[0], round[1]) + 2) << "brushing stretches the highlight";
}

TEST_F(LitFrameTest, TheMotionCaptureServesOneFrameWithoutMsaa) {
  AddBox({0, 0, 0}, {1, 1, 1});
  // A request for one frame: the renderer clears it once the data is there.
  renderer.Settings().capture_motion = true;
  Frame();
  EXPECT_FALSE(renderer.Settings().capture_motion) << "served";
  EXPECT_EQ(renderer.Settings().motion_capture_size[0], kSize);
  ASSERT_EQ(renderer.Settings().motion_capture.size(), static_cast<size_t>(kSize * kSize));
  std::array<float, 4> record{};
  ASSERT_TRUE(renderer.SampleMotionCapture({0.5f, 0.5f}, record));
  // Slot 3 of a record is depth, where 1 would be the empty background; slot 0 is movement, 0 for
  // a still box and camera.
  EXPECT_LT(record[3], 1.0f) << "the box's depth under the centre";
  EXPECT_NEAR(record[0], 0.0f, 1e-4f) << "nothing moved";
  renderer.Settings().aa = kAaMsaa;
  renderer.Settings().capture_motion = true;
  // The first capture has to go, or the emptiness checked below would say nothing about this
  // frame.
  renderer.Settings().motion_capture.clear();
  Frame();
  // The request stays pending instead of being dropped.
  EXPECT_TRUE(renderer.Settings().capture_motion) << "nothing is read back with MSAA";
  EXPECT_TRUE(renderer.Settings().motion_capture.empty());
}

TEST_F(LitFrameTest, AmbientOcclusionDarkensTheFloorBesideABlockOnly) {
  camera.position = glm::vec3(0, 10, 0);
  camera.pitch = -89.0f;
  camera.ortho = true;
  camera.ortho_size = 10.0f;
  AddBox({0, -0.5f, 0}, {10, 0.5f, 10});
  // The block covers x = -5 to 0 and is 0.5 m high, so its right side meets the floor at the
  // centre column.
  AddBox({-2.5f, 0.25f, 0}, {2.5f, 0.25f, 5});  // a low block over the left half
  renderer.Settings().ssao = true;
  Frame();
  // Occlusion is computed at half size, 32 x 32 texels of one byte each.
  std::vector<unsigned char> ao(static_cast<size_t>(kSize / 2) * (kSize / 2));
  glBindTexture(GL_TEXTURE_2D, renderer.m_targets.ambient_occlusion[1].texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, ao.data());
  // the block's edge runs down the middle; half-size texels are 0.3125 m
  const int row = kSize / 4;
  // Column 16 is the first texel right of the edge, 0 to 0.31 m from it. Column 18 starts 0.63 m
  // out and column 29 about 4 m out, while column 4 lies on the block, 3.75 m left of the edge.
  const float besideEdge = ao[static_cast<size_t>(row) * (kSize / 2) + kSize / 4] / 255.0f;
  const float fartherOut = ao[static_cast<size_t>(row) * (kSize / 2) + kSize / 4 + 2] / 255.0f;
  const float openFloor = ao[static_cast<size_t>(row) * (kSize / 2) + kSize / 2 - 3] / 255.0f;
  const float blockTop = ao[static_cast<size_t>(row) * (kSize / 2) + 4] / 255.0f;
  EXPECT_LT(besideEdge, 0.95f) << "the floor against the block";
  EXPECT_LT(besideEdge, fartherOut) << "less occlusion farther from it";
  EXPECT_GT(openFloor, 0.97f);
  // The flat top must stay bright too: occlusion belongs to the corner below and not to the edge
  // above it.
  EXPECT_GT(blockTop, 0.97f);
}

// Feeds flat images straight into the post chain. Without a rendered frame the targets don't
// exist, so a test calls EnsureTargets before its first Post.
class PostChainTest : public LitFrameTest {
 protected:
  // A picture of one colour as the frame's current image.
  uint32_t Image(float value) {
    const float texel[4] = {value, value, value, 1.0f};
    std::vector<float> pixels(16 * 16 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = texel[i % 4];
    // The texture is created first and then filled by specifying level 0 again with the same
    // format and size.
    uint32_t texture = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_FLOAT, {16, 16}, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, 16, 16, 0, GL_RGBA, GL_FLOAT, pixels.data());
    images.push_back(texture);
    return texture;
  }
  float Exposure() {
    float rg[2] = {};
    // The index names the exposure written last. The buffer holds a single two-channel texel, so
    // the texture must be 1 x 1; red is the exposure.
    glBindTexture(GL_TEXTURE_2D, renderer.m_startup.exposure_textures[static_cast<size_t>(renderer.m_exposureIndex)]);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_FLOAT, rg);
    return rg[0];
  }
  void Post(uint32_t image, float dt = 0.05f) {
    renderer.PostProcess(image, {kSize, kSize}, world, dt, 0.0f);
    Finish();
  }
  // The images go before the base class takes the renderer and the context down.
  void TearDown() override {
    for (uint32_t t : images) glDeleteTextures(1, &t);
    LitFrameTest::TearDown();
  }
  std::vector<uint32_t> images;
  WorldSettings world;
};

TEST_F(PostChainTest, ExposureHoldsTwoToTheBiasForEightFramesThenAdaptsFasterTowardsBrighterViews) {
  renderer.EnsureTargets({kSize, kSize}, {kSize, kSize});
  world.auto_exposure = true;
  world.exposure_bias = 1.0f;
  world.exposure_range = 4.0f;
  const uint32_t mid = Image(0.5f), bright = Image(4.0f), dark = Image(0.0625f);
  for (int f = 1; f <= 8; ++f) {
    // The exposure stays at 2^1 = 2 although bright frames go by. The eighth frame shows 0.5, and
    // that view, not the seven before it, becomes the reference.
    Post(f < 8 ? bright : mid);
    EXPECT_FLOAT_EQ(Exposure(), 2.0f) << "frame " << f;
  }
  // From the reference at 0.5: a view 8 times brighter wants 2^(1 - 3 x 0.75), 8 times darker 2^(1 + 3 x 0.75).
  Post(bright, 0.05f);
  // The share of the way to the goal covered in one step. 4.0 is three doublings above 0.5, so the
  // goal is 2^-1.25 = 0.42; the rate of 3 covers 1 - exp(-0.15) = 14 percent of it in 0.05 s.
  const float towardsBright = (2.0f - Exposure()) / (2.0f - std::exp2(1.0f - 2.25f));
  // Starts the eight-frame hold over, so that the dark view is measured from 2 again and not from
  // where the bright one left off.
  renderer.NewLevel();
  for (int f = 1; f <= 8; ++f) Post(mid);
  Post(dark, 0.05f);
  const float towardsDark = (Exposure() - 2.0f) / (std::exp2(1.0f + 2.25f) - 2.0f);
  EXPECT_NEAR(towardsBright, 1.0f - std::exp(-0.05f * 3.0f), 0.01f);
  // The goal is 2^3.25 = 9.51, and the slower rate of 1.2 covers only 1 - exp(-0.06) = 6 percent
  // of the way.
  EXPECT_NEAR(towardsDark, 1.0f - std::exp(-0.05f * 1.2f), 0.01f);

  renderer.NewLevel();
  world.exposure_bias = 0.0f;
  world.exposure_range = 0.0f;
  // Twelve frames run past the hold of eight, so the constant value is due to the range and not to
  // the hold.
  for (int f = 0; f < 12; ++f) Post(f % 2 ? bright : dark);
  EXPECT_FLOAT_EQ(Exposure(), 1.0f) << "a range of 0 pins the exposure";
  world.auto_exposure = false;
  Post(mid);
  // Turning the automatic off also resets the frame count.
  EXPECT_EQ(renderer.m_exposureFrames, 0);
}

TEST_F(PostChainTest, BloomRunsOnlyWithStrengthAndBindsBlackWithout) {
  renderer.EnsureTargets({kSize, kSize}, {kSize, kSize});
  const uint32_t image = Image(2.0f);
  // Reads what the post chain left bound on texture unit 1, so nothing may bind there between Post
  // and this call. Unit 0 is made active again for the fixture's own texture calls.
  auto boundBloom = [] {
    GLint name = 0;
    glActiveTexture(GL_TEXTURE1);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
    glActiveTexture(GL_TEXTURE0);
    return static_cast<uint32_t>(name);
  };
  world.bloom = 0.0f;
  Post(image);
  EXPECT_FALSE(renderer.m_bloomRan);
  // The unit gets a black texture instead of keeping an old bloom picture, so sampling it adds
  // nothing.
  EXPECT_EQ(boundBloom(), renderer.m_startup.black->gl_name);
  world.bloom = 0.6f;
  Post(image);
  EXPECT_TRUE(renderer.m_bloomRan);
  EXPECT_EQ(boundBloom(), renderer.m_targets.bloom_textures[0]);
  // The world still asks for 0.6 here: strength and setting must both allow bloom.
  renderer.Settings().bloom = false;
  Post(image);
  EXPECT_FALSE(renderer.m_bloomRan) << "the setting turns it off";
}

TEST_F(PostChainTest, GradingStripsOfAnySquareSizeLoadAndBadOnesAreLogged) {
  test::TempDir dir;
  const std::string eight = (dir / "eight.png").string();
  // A strip for size n is n slices of n x n side by side, n^2 wide and n high: 64 x 8 gives size
  // 8.
  std::vector<unsigned char> rgb(64 * 8 * 3, 200);
  ASSERT_NE(stbi_write_png(eight.c_str(), 64, 8, 3, rgb.data(), 64 * 3), 0);
  renderer.LoadGradingLut(eight);
  EXPECT_NE(renderer.m_gradingLut, 0u);
  EXPECT_EQ(renderer.m_gradingSize, 8);
  renderer.LoadGradingLut(eight);
  EXPECT_EQ(renderer.m_gradingSize, 8) << "the same path keeps its table";
  const std::string missing = (dir / "missing.png").string();
  renderer.LoadGradingLut(missing);
  // A failed load also drops the table that was in use, so the old grading doesn't linger under a
  // new path.
  EXPECT_EQ(renderer.m_gradingLut, 0u);
  // The file can't be opened, so its size stays 0 x 0 and fails the same shape check as a badly
  // sized strip.
  EXPECT_TRUE(log->Has("warn ", "Colour grading LUT " + missing + " must be a 0x0 strip"));
  renderer.LoadGradingLut("");
  EXPECT_EQ(renderer.m_gradingLut, 0u);
}

}  // namespace
}  // namespace qs
