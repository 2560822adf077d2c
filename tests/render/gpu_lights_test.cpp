// The ray tracers' lamp list: intensity to radiant intensity, the reach from the range or from the
// intensity, the spot's cone cosines, area lights' 1/pi, and no suns.
#include "render/GpuLights.h"

#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#include <gtest/gtest.h>

#include <glm/ext/matrix_transform.hpp>

namespace qs {
namespace {

// Checks the conversion of a scene's lamps into the GpuLight records that the ray tracers read.
// Each test fills a Scene through Lamp and AddLight, calls BuildGpuLights and compares the records
// with values worked out by hand. The world matrix is stored directly on the entity, so position
// and direction come from it without any transform update in between.
Entity AddLight(Scene& scene, const Light& light, const glm::mat4& world) {
  const Entity e = scene.CreateEntity("Lamp");
  scene.registry.Emplace<Light>(e, light);
  // EmplaceOrReplace works whether or not the new entity already has a WorldTransform.
  scene.registry.EmplaceOrReplace<WorldTransform>(e).world = world;
  return e;
}

// Kind 0 is a sun, 1 a point, 2 a spot and 3 an area light. A range of 0 means none was given, so
// the reach is derived from the intensity.
Light Lamp(uint32_t kind, float intensity, float range = 0.0f) {
  Light light;
  light.kind = kind;
  light.intensity = intensity;
  light.range = range;
  return light;
}

TEST(GpuLights, EachKindGetsItsScaleReachAndCone) {
  struct Case {
    const char* what;
    Light light;
    float color;  // each channel of a white light
    float radius;
    // The cosine of the outer cone, the cosine of the inner cone, -1, and the kind less one: 0 for
    // a point, 1 for a spot, 2 for an area light.
    glm::vec4 params;
  };
  Light spot = Lamp(2, 100.0f, 12.0f);
  // cos(0.785) = 0.7074 and cos(0) = 1 are the first two params expected of the spot.
  spot.outer_cone = 0.785f;
  spot.inner_cone = 0.0f;
  // A point of 100 gives 100 / (4 pi) = 7.9577 and reaches sqrt(7.9577 / 0.003) = 51.50. An area
  // light divides by pi alone: 31.831, reaching 103.0. A derived reach stays within 1 to 150: the
  // faint lamp's 0.16 rises to 1 and the bright one's 4673 falls to 150. A given range replaces
  // the derived reach.
  const Case cases[] = {
      {"point of 100", Lamp(1, 100.0f), 7.9577f, 51.50f, {0.7074f, 1.0f, -1.0f, 0.0f}},
      {"point of 1", Lamp(1, 1.0f), 0.079577f, 5.150f, {0.7074f, 1.0f, -1.0f, 0.0f}},
      {"a very faint one", Lamp(1, 0.001f), 7.9577e-5f, 1.0f, {0.7074f, 1.0f, -1.0f, 0.0f}},
      {"a very bright one, held to what a half float carries", Lamp(1, 1.0e6f), 65504.0f, 150.0f,
       {0.7074f, 1.0f, -1.0f, 0.0f}},
      {"a range", Lamp(1, 100.0f, 3.0f), 7.9577f, 3.0f, {0.7074f, 1.0f, -1.0f, 0.0f}},
      {"spot", spot, 7.9577f, 12.0f, {0.7074f, 1.0f, -1.0f, 1.0f}},
      {"area", Lamp(3, 100.0f), 31.831f, 103.0f, {0.7074f, 1.0f, -1.0f, 2.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    AddLight(scene, c.light, glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)));
    const std::vector<GpuLight> lights = BuildGpuLights(scene);
    ASSERT_EQ(lights.size(), 1u);
    const GpuLight& g = lights[0];
    // The tolerance scales with the value, since the colours run from 7.9577e-5 to 65504.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(g.color[i], c.color, c.color * 1e-4f);
    EXPECT_EQ(g.color.w, 0.0f);
    EXPECT_NEAR(g.posRange.w, c.radius, c.radius * 1e-3f);
    EXPECT_EQ(glm::vec3(g.posRange), glm::vec3(1, 2, 3));
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(g.params[i], c.params[i], 1e-4f) << i;
    EXPECT_EQ(g.axis, glm::vec4(0.0f));
    EXPECT_EQ(g.dir, glm::vec4(0, 0, -1, 0)) << "the light's -Z axis";
  }
}

TEST(GpuLights, SunsAreLeftOutAndTheRestKeepTheirDirectionAndBrightestChannel) {
  Scene scene;
  AddLight(scene, Lamp(1, 10.0f), glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, 0)));
  AddLight(scene, Lamp(0, 5.0f), glm::translate(glm::mat4(1.0f), glm::vec3(2, 0, 0)));
  // turned so its -Z looks down -Y
  AddLight(scene, Lamp(2, 20.0f),
           glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(3, 0, 0)), glm::radians(-90.0f), glm::vec3(1, 0, 0)));
  // An intensity of 4 pi cancels the division by 4 pi, so the record's colour equals the light's
  // own.
  Light coloured = Lamp(1, 4.0f * 3.1415927f);
  coloured.color = {1.0f, 0.5f, 0.0f};
  AddLight(scene, coloured, glm::translate(glm::mat4(1.0f), glm::vec3(4, 0, 0)));
  const std::vector<GpuLight> lights = BuildGpuLights(scene);
  ASSERT_EQ(lights.size(), 3u) << "no sun";
  // Finds a lamp by its x, which differs for each one, so the test doesn't depend on the order of
  // the list. ADD_FAILURE doesn't return, hence the fallback to lights[0], which exists because
  // the size was asserted above.
  auto at = [&](float x) -> const GpuLight& {
    for (const GpuLight& g : lights)
      if (g.posRange.x == x) return g;
    ADD_FAILURE() << "no lamp at x = " << x;
    return lights[0];
  };
  EXPECT_EQ(at(1).params.w, 0.0f);
  EXPECT_EQ(at(3).params.w, 1.0f);
  EXPECT_NEAR(at(3).dir.y, -1.0f, 1e-6f);
  EXPECT_NEAR(at(4).color.r, 1.0f, 1e-6f);
  EXPECT_NEAR(at(4).color.g, 0.5f, 1e-6f);
  // The brightest channel is 1, so the reach is sqrt(1 / 0.003) = 18.26; an average of the
  // channels would give less.
  EXPECT_NEAR(at(4).posRange.w, std::sqrt(1.0f / 0.003f), 1e-3f) << "the reach follows the brightest channel";
  // No lamps give an empty list, not a placeholder record.
  Scene empty;
  EXPECT_TRUE(BuildGpuLights(empty).empty());
}

}  // namespace
}  // namespace qs
