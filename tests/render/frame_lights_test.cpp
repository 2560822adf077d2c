// The frame's lights without a GPU: the light list and its records, the sun, ranges and their
// clamps, lights a level or script broke, the shadow requests, the face schedule with its 64-face
// budget and its fresh start after a failed allocation, the faces' cameras, and render sizes.
#include "render/FrameLights.h"
#include "render/Frustum.h"
#include "render/Halton.h"
#include "render/RendererCore.h"
#include "scene/LampLimits.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>

namespace qs {
namespace {

// Lights placed in a bare scene are gathered into one frame's sun, light records and shadow
// requests, and the tests read those back. Two tests pass the frame on to ScheduleShadowFaces,
// which takes the requests and writes each lamp's first tile into params.z of its record, so
// gathering has to come first. The renderer keeps its tiles from one schedule to the next, while
// each frame is gathered anew. Where several records come back, a lamp is found by its kind or
// distance, not by its place in the list. The last two tests need no scene and check face
// matrices, render sizes and the Halton sequence.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each test gets its own empty scene. World matrices are written directly, since no transform
// update runs here.
class FrameLightsTest : public testing::Test {
 protected:
  // A light at a position whose -Z axis is turned to direction.
  Entity AddLight(uint32_t kind, const glm::vec3& at, const glm::vec3& direction = {0, 0, -1}, float intensity = 100.0f,
                  float range = 0.0f) {
    const Entity e = scene.CreateEntity("Light");
    Light light;
    light.kind = kind;
    light.intensity = intensity;
    light.range = range;
    scene.registry.Emplace<Light>(e, light);
    const glm::vec3 z = -glm::normalize(direction);
    // The helper must not be parallel to z, or the cross product is zero and normalizing it gives
    // NaN. A light aimed at (0, -1, 0) has z = (0, 1, 0), so the helper becomes X, which gives x =
    // (0, 0, 1) and y = (1, 0, 0).
    const glm::vec3 helper = std::abs(z.y) > 0.99f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
    const glm::vec3 x = glm::normalize(glm::cross(helper, z));
    glm::mat4& world = scene.registry.EmplaceOrReplace<WorldTransform>(e).world;
    world = glm::mat4(glm::vec4(x, 0), glm::vec4(glm::cross(z, x), 0), glm::vec4(z, 0), glm::vec4(at, 1));
    return e;
  }
  // The frustum and the camera position both sit at the origin, so a lamp at (0, 0, -5) is 5 m
  // away. The 0.003 is the brightness at which a lamp without a range of its own is cut off.
  FrameLights Gather(bool shadows = true) {
    const glm::mat4 viewProjection = glm::perspectiveRH_NO(glm::radians(60.0f), 1.0f, 0.1f, 500.0f);  // looking along -Z
    return GatherFrameLights(scene, FrustumPlanes(viewProjection), glm::vec3(0.0f), shadows, 0.003f);
  }
  Scene scene;
};

TEST_F(FrameLightsTest, TheFirstDirectionalLightIsTheSunAndLaterOnesAreIgnored) {
  EXPECT_FALSE(Gather().sun.present) << "no sun without a directional light";
  AddLight(0, {0, 50, 0}, {0, -1, 0}, 3.0f);
  AddLight(0, {0, 50, 0}, {1, 0, 0}, 7.0f);
  Entity first{};
  bool found = false;
  // Registry order need not be creation order, so the test looks up which sun comes first and
  // takes its expectations from that one. The intensities 3 and 7 tell the two apart.
  scene.registry.View<Light, WorldTransform>().Each([&](Entity e, Light&, WorldTransform&) {
    if (!found) first = e;
    found = true;
  });
  const bool down = scene.registry.Get<Light>(first).intensity == 3.0f;
  const FrameLights frame = Gather();
  ASSERT_TRUE(frame.sun.present);
  EXPECT_NEAR(frame.sun.direction.y, down ? -1.0f : 0.0f, 1e-5f) << "the first one met in registry order";
  EXPECT_NEAR(frame.sun.color.r, down ? 3.0f : 7.0f, 1e-5f) << "colour x intensity, no division";
  EXPECT_TRUE(frame.lights.empty()) << "the second sun is neither a sun nor a lamp";
  EXPECT_TRUE(frame.requests.empty());
}

TEST_F(FrameLightsTest, RangesComeFromTheLampOrItsBrightnessWithinOneAnd150Metres) {
  struct Case {
    float intensity, range, expected;
  };
  const Case cases[] = {
      {100.0f, 0.0f, 51.5f},   // 100 / 4 pi = 7.96 per channel: sqrt(7.96 / 0.003)
      {0.001f, 0.0f, 1.0f},    // too dim: 1 m
      {1e6f, 0.0f, 150.0f},    // too bright: 150 m
      {100.0f, 12.0f, 12.0f},  // its own range
  };
  // The dim lamp works out at sqrt(0.00008 / 0.003), about 0.16 m, and is raised to 1 m. The
  // bright one would reach thousands of metres and is held to 150 m. Its colour of about 79577 per
  // channel is also more than a half float's 65504.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intensity);
    // The previous case's lamp has to go, or the frame would hold more than one record.
    scene.registry.Clear();
    AddLight(1, {0, 0, -5}, {0, 0, -1}, c.intensity, c.range);
    const FrameLights frame = Gather();
    ASSERT_EQ(frame.lights.size(), 1u);
    EXPECT_NEAR(frame.lights[0].posRange.w, c.expected, c.expected * 0.002f);
    // The record's colour is held to what a half float carries.
    EXPECT_NEAR(frame.lights[0].color.r, std::min(c.intensity / (4.0f * 3.14159265f), kMaxLampRadiance),
                c.intensity * 1e-6f);
  }
}

TEST_F(FrameLightsTest, RecordsHoldConesAreasAndShadowRequests) {
  const Entity spot = AddLight(2, {0, 0, -5}, {0, -1, 0});
  // Each reference is done with before the next AddLight, so nothing here relies on it staying
  // valid while components are added.
  Light& s = scene.registry.Get<Light>(spot);
  s.inner_cone = 0.2f;
  s.outer_cone = 0.5f;
  const Entity area = AddLight(3, {2, 0, -6}, {0, 0, 1});
  Light& a = scene.registry.Get<Light>(area);
  a.area_width = 2.0f;
  a.area_height = 0.0f;
  a.disk = true;
  a.cast_shadows = false;
  AddLight(1, {0, 0, 800}, {0, 0, -1}, 100.0f, 10.0f);  // behind the camera, out of reach
  const FrameLights frame = Gather();
  ASSERT_EQ(frame.lights.size(), 2u);
  EXPECT_TRUE(frame.area_lights);
  // params.w holds the kind as 0 for a point lamp, 1 for a spot and 2 for an area lamp. With
  // exactly two records, the other one is at 1 - spotAt.
  const size_t spotAt = frame.lights[0].params.w == 1.0f ? 0 : 1;
  const GpuLight& sp = frame.lights[spotAt];
  EXPECT_NEAR(sp.params.x, std::cos(0.5f), 1e-6f);
  EXPECT_NEAR(sp.params.y, std::cos(0.2f), 1e-6f);
  EXPECT_EQ(sp.params.z, -1.0f) << "no shadow tile before scheduling";
  EXPECT_EQ(sp.params.w, 1.0f);
  EXPECT_NEAR(sp.dir.y, -1.0f, 1e-5f);
  const GpuLight& ar = frame.lights[1 - spotAt];
  // Sides are stored as half lengths, so a width of 2 gives 1.
  EXPECT_EQ(ar.params.x, 1.0f);
  EXPECT_EQ(ar.params.y, 0.001f) << "a zero side is kept at 1 mm";
  EXPECT_EQ(ar.params.w, 2.0f);
  EXPECT_EQ(ar.axis.w, 1.0f) << "a disk";
  EXPECT_NEAR(ar.color.r, 100.0f / 3.14159265f, 1e-3f) << "area lamps divide by pi";
  ASSERT_EQ(frame.requests.size(), 1u) << "only the spot casts shadows; the far lamp is out of view";
  EXPECT_TRUE(frame.requests[0].spot);
  // A request points at its record by position in frame.lights, which is how the scheduler finds
  // the lamp whose params.z it sets.
  EXPECT_EQ(frame.requests[0].index, spotAt);
  EXPECT_NEAR(frame.requests[0].key, 5.0f - sp.posRange.w, 1e-4f) << "camera distance minus range";
  EXPECT_TRUE(Gather(false).requests.empty()) << "shadows off";
}

TEST_F(FrameLightsTest, LightsWithNumbersThatArentFiniteAreLeftOut) {
  struct Case {
    const char* name;
    void (*spoil)(Light&, glm::mat4&);
  };
  // Each case spoils one number in a lamp and in a sun. In the matrix, column 3 is the position
  // and column 2 the Z axis. A broken axis drops even a point lamp, though it shines all round.
  const Case cases[] = {
      {"colour", [](Light& l, glm::mat4&) { l.color.g = kNaN; }},
      {"intensity", [](Light& l, glm::mat4&) { l.intensity = kInf; }},
      {"range", [](Light& l, glm::mat4&) { l.range = kNaN; }},
      {"position", [](Light&, glm::mat4& w) { w[3].x = kInf; }},
      {"direction", [](Light&, glm::mat4& w) { w[2].z = kNaN; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.registry.Clear();
    const Entity bad = AddLight(1, {0, 0, -5});
    c.spoil(scene.registry.Get<Light>(bad), scene.registry.Get<WorldTransform>(bad).world);
    AddLight(1, {1, 0, -5});
    const Entity badSun = AddLight(0, {0, 10, 0}, {0, -1, 0});
    c.spoil(scene.registry.Get<Light>(badSun), scene.registry.Get<WorldTransform>(badSun).world);
    AddLight(0, {0, 10, 0}, {1, -1, 0}, 2.0f);
    const FrameLights frame = Gather();
    ASSERT_EQ(frame.lights.size(), 1u);
    EXPECT_EQ(frame.lights[0].posRange.x, 1.0f) << "the good lamp stays";
    ASSERT_EQ(frame.requests.size(), 1u);
    // The dropped lamp leaves no gap in the records, so the good one has index 0.
    EXPECT_EQ(frame.requests[0].index, 0u);
    // The position case makes no claim about the sun. In the others, the colour tells the suns
    // apart: the spoilt one keeps AddLight's default intensity of 100 unless that is what was
    // spoilt, and the good one has 2.
    if (std::string(c.name) != "position") {
      ASSERT_TRUE(frame.sun.present);
      EXPECT_NEAR(frame.sun.color.r, 2.0f, 1e-5f) << "the next finite sun is the sun";
    }
  }
}

// A point lamp takes six faces and a spot one, so all of them would need 66 + 10 = 76. Ten point
// lamps use 60, the eleventh finds only 4 left and goes without, and those 4 go to spots. A lamp
// that doesn't fit must therefore not stop the ones behind it.
TEST_F(FrameLightsTest, ElevenPointLampsAndTenSpotsShareSixtyFourFaces) {
  std::vector<Entity> points, spots;
  for (int i = 0; i < 11; ++i) points.push_back(AddLight(1, {0, 0, -5.0f - i}, {0, 0, -1}, 100.0f, 4.0f));
  for (int i = 0; i < 10; ++i) spots.push_back(AddLight(2, {0, 0, -30.0f - i}, {0, 0, -1}, 100.0f, 4.0f));
  FrameLights frame = Gather();
  ASSERT_EQ(frame.requests.size(), 21u);
  Renderer::Core renderer;
  Renderer::Core::ShadowFaces faces;
  const uint64_t before = renderer.m_frameCounter;
  renderer.ScheduleShadowFaces(frame, faces);
  EXPECT_EQ(renderer.m_frameCounter, before + 1);
  EXPECT_EQ(faces.scheduled.size(), 64u);
  // params.z holds the first tile of a lamp's run, so 14 different values mean that ten point
  // lamps and four spots each start somewhere else.
  std::set<float> tiles;
  size_t nearest = 0;
  for (size_t k = 0; k < frame.lights.size(); ++k) {
    const GpuLight& light = frame.lights[k];
    const float distance = -light.posRange.z;
    // the nearest ten point lamps, then the four nearest spots; the eleventh point lamp doesn't fit
    const bool shadowed = light.params.w == 0.0f ? distance < 14.5f : distance < 33.5f;
    EXPECT_EQ(light.params.z >= 0.0f, shadowed) << "lamp at " << distance << " m";
    if (shadowed) tiles.insert(light.params.z);
    if (distance == 5.0f) nearest = k;
  }
  EXPECT_EQ(tiles.size(), 14u) << "each shadowed lamp has its own run";
  const std::set<uint32_t> distinct(faces.scheduled.begin(), faces.scheduled.end());
  EXPECT_EQ(distinct.size(), 64u);
  const auto first = static_cast<uint32_t>(frame.lights[nearest].params.z);
  // A face's key is its entity times 8 plus the face number. Six faces fit within the step of 8,
  // so two lamps can't share a key. The fourth tile of the nearest lamp's run must hold its face
  // 3.
  EXPECT_EQ(faces.keys[first + 3], static_cast<uint64_t>(points[0]) * 8 + 3);
}

TEST_F(FrameLightsTest, AFailedAllocationStartsTheAtlasOverAndEveryLampFits) {
  Renderer::Core renderer;
  std::vector<Entity> spots;
  for (int i = 0; i < 64; ++i) spots.push_back(AddLight(2, {0, 0, -5.0f - i * 0.1f}, {0, 0, -1}, 100.0f, 4.0f));
  {
    // This first schedule fills all 64 tiles with one spot each. Only the renderer's own state is
    // carried out of the block.
    FrameLights frame = Gather();
    Renderer::Core::ShadowFaces faces;
    renderer.ScheduleShadowFaces(frame, faces);
    ASSERT_EQ(faces.scheduled.size(), 64u);
  }
  // Without this, the zeros checked at the end could simply be left from the start.
  renderer.m_shadowTileValid.fill(1);  // as if every face was drawn
  // Every other spot stays, each keeping its tile; five point lamps need runs of six that the kept
  // tiles have broken up.
  for (size_t i = 1; i < spots.size(); i += 2) scene.registry.Destroy(spots[i]);
  for (int i = 0; i < 5; ++i) AddLight(1, {0, 0, -20.0f - i}, {0, 0, -1}, 100.0f, 4.0f);
  FrameLights frame = Gather();
  // 32 spots and 5 point lamps remain, needing 32 + 30 = 62 faces. The 64 tiles have room for that
  // once the spots no longer hold their old places.
  ASSERT_EQ(frame.requests.size(), 37u);
  Renderer::Core::ShadowFaces faces;
  renderer.ScheduleShadowFaces(frame, faces);
  EXPECT_EQ(faces.scheduled.size(), 62u);
  const std::set<uint32_t> distinct(faces.scheduled.begin(), faces.scheduled.end());
  EXPECT_EQ(distinct.size(), 62u) << "no tile given twice";
  for (const GpuLight& light : frame.lights) EXPECT_GE(light.params.z, 0.0f);
  for (uint8_t valid : renderer.m_shadowTileValid) EXPECT_EQ(valid, 0) << "every cached face is forgotten";
  // One allocation for each lamp in the frame, so those of the 32 destroyed spots are gone.
  EXPECT_EQ(renderer.m_shadowAllocations.size(), 37u);
}

TEST(FrameLightFaces, ASpotPointingDownLooksWithXUpAndCubeFacesCoverEveryDirection) {
  const glm::vec3 lamp(1, 5, 2);
  // Straight down is the awkward direction: a Y up vector would be parallel to the view, and the
  // matrix would fill with NaN.
  const glm::mat4 down = SpotFaceMatrix(lamp, {0, -1, 0}, 0.5f, 10.0f);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) ASSERT_TRUE(std::isfinite(down[c][r]));
  const glm::vec4 ahead = down * glm::vec4(lamp + glm::vec3(0.3f, -3.0f, 0.0f), 1.0f);
  EXPECT_GT(ahead.y / ahead.w, 0.1f) << "+X is up in the face";
  EXPECT_NEAR(ahead.x / ahead.w, 0.0f, 1e-4f);
  // The usual cube map order: +X, -X, +Y, -Y, +Z, -Z. A point on a face's own axis must land in
  // the middle of that face.
  const glm::vec3 axes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (int f = 0; f < 6; ++f) {
    const glm::vec4 p = CubeFaceMatrix(lamp, f, 10.0f) * glm::vec4(lamp + axes[f] * 3.0f, 1.0f);
    EXPECT_NEAR(p.x / p.w, 0.0f, 1e-4f) << f;
    EXPECT_NEAR(p.y / p.w, 0.0f, 1e-4f) << f;
    EXPECT_LT(std::abs(p.z / p.w), 1.0f) << f;
    // the field is a little over 90 degrees, so neighbouring faces overlap at the edges
    const glm::vec4 edge = CubeFaceMatrix(lamp, f, 10.0f) * glm::vec4(lamp + axes[f] * 3.0f + axes[(f + 2) % 6] * 3.0f, 1.0f);
    // (f + 2) % 6 is always an axis at right angles to face f, for example +Y for +X and +X for
    // +Z. The point is thus 45 degrees off the middle, where a field of exactly 90 degrees would
    // put it at 1.
    EXPECT_LT(std::max(std::abs(edge.x / edge.w), std::abs(edge.y / edge.w)), 1.0f) << f;
  }
}

TEST(FrameSizes, OnlyTaaScalesTheRenderSize) {
  struct Case {
    glm::ivec2 display;
    int aa;
    float scale;
    glm::ivec2 expected;
  };
  // The odd sizes pin the rounding: 1.5 becomes 2 and 2.5 becomes 3, where rounding to even would
  // give 2 for both. It would also turn the 0.5 of a 1 x 1 display into an empty target.
  const Case cases[] = {
      {{320, 240}, kAaTaa, 0.3f, {160, 120}},  // clamped to half
      {{320, 240}, kAaTaa, 0.75f, {240, 180}},
      {{320, 240}, kAaTaa, 2.0f, {320, 240}},  // never above the display
      {{320, 240}, kAaMsaa, 0.3f, {320, 240}},
      {{320, 240}, kAaOff, 0.5f, {320, 240}},
      {{1, 1}, kAaTaa, 0.5f, {1, 1}},
      {{3, 5}, kAaTaa, 0.5f, {2, 3}},  // halves away from zero
  };
  for (const Case& c : cases) {
    const glm::ivec2 size = Renderer::Core::RenderSize(c.display, c.aa, c.scale);
    EXPECT_EQ(size, c.expected) << c.display.x << "x" << c.display.y << " aa " << c.aa << " scale " << c.scale;
  }
  EXPECT_FLOAT_EQ(Halton(1, 2), 0.5f);
  // Halton mirrors the index's digits behind the point: 3 is 10 in base 3, which becomes 0.01, or
  // 1/9.
  EXPECT_FLOAT_EQ(Halton(3, 3), 1.0f / 9.0f);
  EXPECT_FLOAT_EQ(Halton(0, 2), 0.0f);
}

}  // namespace
}  // namespace qs
