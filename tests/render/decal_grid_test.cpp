// The clustered decal grid: which decals become records, which clusters list them, the caps, the
// age fade and the placeholder of an empty frame.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <glm/gtc/matrix_transform.hpp>

#include "render/DecalGrid.h"
#include "render/Material.h"
#include "scene/Scene.h"
#include "scene/Texture.h"

namespace qs {
namespace {

// A camera at the origin looking down -Z with a 90-degree view both ways (slopes 1).
struct GridScene {
  Scene scene;
  DecalGrid grid;
  std::shared_ptr<Material> material = std::make_shared<Material>();

  Entity Add(glm::vec3 at, float scale = 0.1f) {
    const Entity e = scene.CreateEntity("Decal", Transform{.position = at, .scale = glm::vec3(scale)});
    Decal decal;
    decal.material = material;
    scene.registry.Emplace<Decal>(e, decal);
    return e;
  }
  Decal& Of(Entity e) { return scene.registry.Get<Decal>(e); }
  void Build(float near = 0.1f, float far = 100.0f, bool normalMaps = true) {
    grid.Build(scene, glm::mat4(1.0f), {1, 1}, {0, 0}, near, far, [](const std::shared_ptr<Texture>&) { return 7; },
               normalMaps);
  }
  uint32_t CountOf(uint32_t cluster) const { return grid.Lists()[2 * cluster + 1]; }
  std::vector<uint32_t> Listed(uint32_t cluster) const {
    const uint32_t first = grid.Lists()[2 * cluster];
    return {grid.Lists().begin() + first, grid.Lists().begin() + first + CountOf(cluster)};
  }
};

TEST(DecalGrid, AnEmptyFrameHasOnePlaceholderAndEmptyClusters) {
  GridScene s;
  s.Build(0.01f, 0.05f);
  EXPECT_FLOAT_EQ(s.grid.Near(), 0.05f);
  EXPECT_FLOAT_EQ(s.grid.SliceScale(), 24.0f / std::log(2.0f)) << "far becomes twice the near";
  EXPECT_EQ(s.grid.DecalsInView(), 0.0f);
  ASSERT_EQ(s.grid.Count(), 1u);
  const GpuDecal& placeholder = s.grid.Records()[0];
  EXPECT_EQ(placeholder.toLocal, glm::mat4(1.0f));
  EXPECT_EQ(placeholder.tex, glm::ivec4(-1, -1, -1, 0));
  EXPECT_EQ(placeholder.color, glm::vec4(0.0f));
  ASSERT_EQ(s.grid.Lists().size(), 6913u);
  for (uint32_t c = 0; c < 3456; ++c) ASSERT_EQ(s.CountOf(c), 0u) << c;

  // Decals that add nothing: hidden, without a material, faded out, singular or not finite.
  s.Of(s.Add({0, 0, -5})).visible = false;
  s.Of(s.Add({0, 0, -5})).material = nullptr;
  s.Of(s.Add({0, 0, -5})).color.a = 0.0f;
  s.Add({0, 0, -5}, 0.0f);
  const Entity nan = s.Add({0, 0, -5});
  s.scene.registry.Get<WorldTransform>(nan).world[0][0] = std::numeric_limits<float>::quiet_NaN();
  const Entity flat = s.Add({0, 0, -5});
  s.scene.registry.Get<WorldTransform>(flat).world[1] = glm::vec4(0.0f);  // no depth: can't be inverted
  const Entity behind = s.Add({0, 0, 5});
  s.Build();
  EXPECT_EQ(s.grid.DecalsInView(), 0.0f);
  EXPECT_EQ(s.grid.Count(), 1u);
  EXPECT_TRUE(s.scene.registry.Valid(behind));
}

TEST(DecalGrid, ClustersRunLeftToRightBottomToTopNearToFar) {
  EXPECT_EQ(DecalGrid::ClusterIndex(0, 0, 23), 3312u);
  EXPECT_EQ(DecalGrid::ClusterIndex(15, 8, 0), 143u);
  GridScene s;
  s.Add({-900, -900, -950});  // bottom left, far
  s.Add({1.1f, 1.1f, -1.2f}, 0.01f);  // top right, near
  s.Build(1.0f, 1000.0f);
  ASSERT_EQ(s.grid.DecalsInView(), 2.0f);
  // Records follow the walk, so find each by its box's centre.
  auto centreOf = [&](uint32_t record) { return glm::vec3(glm::inverse(s.grid.Records()[record].toLocal)[3]); };
  ASSERT_EQ(s.CountOf(3312), 1u);
  ASSERT_EQ(s.CountOf(143), 1u);
  EXPECT_NEAR(centreOf(s.Listed(3312)[0]).z, -950.0f, 1e-2f);
  EXPECT_NEAR(centreOf(s.Listed(143)[0]).z, -1.2f, 1e-4f);
  size_t listed = 0;
  for (uint32_t c = 0; c < 3456; ++c) listed += s.CountOf(c);
  EXPECT_EQ(listed, 2u) << "each small decal in one cluster only";

  // One straddling the near plane starts at slice 0 and spans the slices its ball reaches.
  GridScene t;
  t.Add({0, 0, -1.0f}, 0.5f);
  t.Build(1.0f, 1000.0f);
  EXPECT_GT(t.CountOf(DecalGrid::ClusterIndex(8, 4, 0)), 0u);
  const float reach = 1.0f + 0.5f * std::sqrt(3.0f);
  const int lastSlice = static_cast<int>(std::floor(std::log(reach) * t.grid.SliceScale()));
  EXPECT_GT(t.CountOf(DecalGrid::ClusterIndex(8, 4, lastSlice)), 0u);
  EXPECT_EQ(t.CountOf(DecalGrid::ClusterIndex(8, 4, lastSlice + 1)), 0u);
}

TEST(DecalGrid, ACrowdedClusterListsTheFirst32AndTheRecordsStopAt2048) {
  GridScene s;
  for (int i = 0; i < 40; ++i) s.Add({0.3f, 0.3f, -12.0f}, 0.01f);
  s.Build();
  EXPECT_EQ(s.grid.Count(), 40u);
  const float slice = std::floor(std::log(12.0f / 0.1f) * s.grid.SliceScale());
  const uint32_t cluster = DecalGrid::ClusterIndex(8, 4, static_cast<int>(slice));
  std::vector<uint32_t> first32(32);
  for (uint32_t i = 0; i < 32; ++i) first32[i] = i;
  EXPECT_EQ(s.Listed(cluster), first32) << "the earliest added win";
  EXPECT_EQ(s.grid.Lists().size(), 6912u + 32u + 1u);
  EXPECT_EQ(s.grid.Lists().back(), 0u) << "the spare word";

  GridScene many;
  for (int i = 0; i < 2100; ++i) many.Add({0, 0, -10.0f}, 0.01f);
  many.Build();
  EXPECT_EQ(many.grid.Count(), 2048u);
  EXPECT_EQ(many.grid.DecalsInView(), 2048.0f);
}

TEST(DecalGrid, RecordsCarryTheDecalsFadeAxesAndSlots) {
  struct Case {
    float age, lifetime, fade, alpha;  // alpha: < 0 for a decal left out
  };
  const Case cases[] = {
      {100.0f, 0.0f, 1.0f, 1.0f},    // no lifetime: never fades
      {9.5f, 10.0f, 1.0f, 0.5f},     // half way through its fade
      {5.0f, 10.0f, 1.0f, 1.0f},     // before its fade
      {10.0f, 10.0f, 1.0f, -1.0f},   // at its lifetime
      {9.9995f, 10.0f, 0.0f, 0.5f},  // a fade time of 0 counts as 1 ms
  };
  for (const Case& c : cases) {
    GridScene s;
    s.material->base_color = {0.5f, 1.0f, 1.0f, 0.8f};
    const Entity e = s.Add({0, 0, -5});
    s.Of(e).age = c.age;
    s.Of(e).lifetime = c.lifetime;
    s.Of(e).fade = c.fade;
    s.Of(e).color = {1.0f, 0.5f, 1.0f, 0.5f};
    s.Build();
    if (c.alpha < 0.0f) {
      EXPECT_EQ(s.grid.DecalsInView(), 0.0f) << c.age << " of " << c.lifetime;
      continue;
    }
    ASSERT_EQ(s.grid.DecalsInView(), 1.0f) << c.age << " of " << c.lifetime;
    const GpuDecal& d = s.grid.Records()[0];
    EXPECT_NEAR(d.color.a, 0.5f * 0.8f * c.alpha, 1e-3f) << c.age << " of " << c.lifetime;
    EXPECT_EQ(glm::vec3(d.color), glm::vec3(0.5f, 0.5f, 1.0f));
  }

  GridScene s;
  s.material->base_color_texture = std::make_shared<Texture>();
  s.material->normal_texture = std::make_shared<Texture>();
  s.material->metallic_roughness_texture = std::make_shared<Texture>();
  s.material->roughness = 0.3f;
  s.material->metallic = 0.6f;
  s.material->normal_scale = 0.7f;
  // A wall decal facing +Z: its +X is the picture's u, its +Z the picture's v, negated.
  const Entity e = s.Add({0, 0, -5});
  Transform& t = s.scene.registry.Get<Transform>(e);
  t.rotation = glm::angleAxis(1.5707964f, glm::vec3(1, 0, 0));
  s.scene.UpdateWorldTransforms();
  s.Of(e).angle = 0.4f;
  s.Build();
  GpuDecal d = s.grid.Records()[0];
  const glm::vec3 inBox = glm::vec3(d.toLocal * glm::vec4(0.0f, 0.0f, -5.0f + 0.1f, 1.0f));
  EXPECT_NEAR(inBox.y, 1.0f, 1e-5f) << "a point on the normal a box depth out";
  EXPECT_NEAR(glm::distance(glm::vec3(d.tangent), glm::vec3(1, 0, 0)), 0.0f, 1e-5f);
  EXPECT_NEAR(glm::distance(glm::vec3(d.bitangent), glm::vec3(0, 1, 0)), 0.0f, 1e-5f);
  EXPECT_FLOAT_EQ(d.tangent.w, 0.7f);
  EXPECT_FLOAT_EQ(d.bitangent.w, 0.3f);
  EXPECT_EQ(d.tex, glm::ivec4(7, 7, 7, 0));
  EXPECT_EQ(d.params, glm::vec4(0.4f, 0.6f, 0.0f, 0.0f));

  // Without surface it keeps the surface's roughness, metallic and metallic-roughness picture;
  // without normal maps no normal slot is asked for.
  s.Of(e).surface = false;
  s.Build(0.1f, 100.0f, false);
  d = s.grid.Records()[0];
  EXPECT_EQ(d.tex, glm::ivec4(7, -1, -1, 0));
  EXPECT_EQ(d.bitangent.w, -1.0f);
  EXPECT_EQ(d.params.y, -1.0f);
}

}  // namespace
}  // namespace qs
