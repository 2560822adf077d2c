// Cloth in motion and its system: wind, pins, the gravity factor, levels of detail with their
// hysteresis, freezing and thawing, dropping stale cloth and the write-back.
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "cloth_fixture.h"

namespace qs {
namespace {

using test::ClothLevel;

TEST(SoftBodies, GpuHairSwitch) {
  struct Case {
    const char* value;  // null: unset
    bool allowed;
  };
  const char* saved = std::getenv("QS_GPU_HAIR");
  const std::string keep = saved ? saved : "";
  for (const Case& c : {Case{nullptr, true}, Case{"1", true}, Case{"00", true}, Case{"", true}, Case{"0", false}}) {
    if (c.value) {
      setenv("QS_GPU_HAIR", c.value, 1);
    } else {
      unsetenv("QS_GPU_HAIR");
    }
    ClothLevel level;
    level.Start();
    EXPECT_EQ(level.Soft().gpuHairAllowed, c.allowed) << (c.value ? c.value : "unset");
  }
  if (saved) {
    setenv("QS_GPU_HAIR", keep.c_str(), 1);
  } else {
    unsetenv("QS_GPU_HAIR");
  }
}

TEST(SoftBodies, LevelOfDetailChoice) {
  ClothLevel level;
  level.Start();
  SoftBodies::Impl& s = level.Soft();
  s.tanHalfFov = 0.5f;  // 2 m away, half the view height is 1 m: the share is the radius itself
  const glm::vec3 camera(0, 0, 2);
  struct Case {
    const char* what;
    float radius;
    int current;
    int expected;
  };
  const Case cases[] = {
      {"12 % stays full", 0.12f, 0, 0},
      {"a reduced cloth at 12 % stays reduced", 0.12f, 1, 1},
      {"a reduced cloth at 15 % is full again", 0.15f, 1, 0},
      {"a frozen cloth at 15 % is full again", 0.15f, 2, 0},
      {"a frozen cloth at 4.5 % stays frozen", 0.045f, 2, 2},
      {"a full cloth at 4.5 % is reduced", 0.045f, 0, 1},
      {"a frozen cloth at 5 % wakes", 0.05f, 2, 1},
      {"a full cloth below 4 % freezes", 0.039f, 0, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(s.ChooseLod(glm::vec3(0), c.radius, c.current, camera), c.expected) << c.what;

  s.orthoHalfHeight = 2.0f;
  for (float distance : {1.0f, 1000.0f}) {
    EXPECT_EQ(s.ChooseLod(glm::vec3(0), 0.3f, 0, glm::vec3(0, 0, distance)), 0) << "orthographic: 0.3 of 2 m";
    EXPECT_EQ(s.ChooseLod(glm::vec3(0), 0.07f, 0, glm::vec3(0, 0, distance)), 2) << "orthographic: 0.07 of 2 m";
  }
  s.lodsOn = false;
  EXPECT_EQ(s.ChooseLod(glm::vec3(0), 0.001f, 2, glm::vec3(0, 0, 1e6f)), 0);
}

// A cloth far from the camera freezes: it leaves the simulation, its mesh stops changing, it does
// no work; levels of detail off bring it back where the entity now draws it.
TEST(SoftBodies, FreezingAndThawing) {
  ClothLevel level;
  Cloth settings;
  settings.wind = glm::vec3(5, 0, 0);
  const Entity e = level.AddSheet("Far", glm::vec3(0, 5, 0), 6, 1.0f, settings);
  level.Start();
  level.world.viewPosition = glm::vec3(0, 5, 2);
  level.world.SetLodView(0.7f, 0.0f, true);
  level.Frames(10);
  ClothInstance& cloth = *level.Instance(e);
  EXPECT_EQ(cloth.lod, 0);
  EXPECT_EQ(level.world.stats.cloth_full, 1);

  level.world.viewPosition = glm::vec3(0, 5, 500);
  level.Frames(1);
  EXPECT_EQ(cloth.lod, 2);
  EXPECT_EQ(level.world.stats.cloth_frozen, 1);
  EXPECT_EQ(cloth.body->getActivationState(), DISABLE_SIMULATION);
  const uint32_t revision = cloth.meshes[0]->revision;
  const glm::vec3 node = ClothLevel::Node(cloth, 7);
  const glm::vec3 velocity = ClothLevel::Velocity(cloth, 7);
  level.Frames(20);
  EXPECT_EQ(cloth.meshes[0]->revision, revision) << "no write-back";
  EXPECT_EQ(ClothLevel::Node(cloth, 7), node) << "no simulation";
  EXPECT_EQ(ClothLevel::Velocity(cloth, 7), velocity) << "no wind";

  // Moved while frozen, then levels of detail off: it thaws where the entity draws it.
  level.scene.registry.Get<Transform>(e).position += glm::vec3(3, 0, 0);
  level.scene.UpdateWorldTransforms();
  const glm::vec3 drawn = glm::vec3(level.scene.WorldMatrix(e) * glm::vec4(cloth.meshes[0]->vertices[7].position, 1.0f));
  level.world.SetLodView(0.7f, 0.0f, false);
  level.Frames(1, 0.0f);
  EXPECT_EQ(cloth.lod, 0);
  EXPECT_NE(cloth.body->getActivationState(), DISABLE_SIMULATION);
  EXPECT_NEAR(glm::distance(ClothLevel::Node(cloth, 7), drawn), 0.0f, 1e-5f);
  EXPECT_EQ(ClothLevel::Velocity(cloth, 7), glm::vec3(0.0f));
}

TEST(SoftBodies, ReducedClothHalvesItsIterations) {
  ClothLevel level;
  Cloth settings;
  settings.iterations = 7;
  const Entity e = level.AddSheet("Mid", glm::vec3(0), 4, 1.0f, settings);
  level.Start();
  level.world.SetLodView(0.5f, 0.0f, true);
  level.world.viewPosition = glm::vec3(0, 0, 10);  // radius about 0.7 of 5 m: 14 %
  level.Frames(1);
  ClothInstance& cloth = *level.Instance(e);
  EXPECT_EQ(cloth.lod, 0);
  EXPECT_EQ(cloth.body->m_cfg.piterations, 7);
  level.world.viewPosition = glm::vec3(0, 0, 20);  // 7 %
  level.Frames(1);
  EXPECT_EQ(cloth.lod, 1);
  EXPECT_EQ(cloth.body->m_cfg.piterations, 3);
}

TEST(SoftBodies, AGoneClothOrComponentDropsItsBodyNextFrame) {
  for (bool wholeEntity : {true, false}) {
    ClothLevel level;
    const Entity gone = level.AddSheet("Gone", glm::vec3(0), 4, 1.0f);
    level.AddSheet("Kept", glm::vec3(3, 0, 0), 4, 1.0f);
    level.Start();
    ASSERT_EQ(level.Soft().cloths.size(), 2u);
    ASSERT_EQ(level.world.System()->getSoftBodyArray().size(), 2);
    if (wholeEntity) {
      level.scene.registry.Destroy(gone);
    } else {
      level.scene.registry.Remove<Cloth>(gone);
    }
    level.Frames(1);
    EXPECT_EQ(level.Soft().cloths.size(), 1u);
    EXPECT_EQ(level.world.System()->getSoftBodyArray().size(), 1);
    EXPECT_EQ(level.world.stats.cloths, 1);
  }
}

// Without wind and gravity a cloth stays put, whatever the gusts.
TEST(ClothStep, GustsWithoutWindAndNoGravityDoNothing) {
  ClothLevel level;
  Cloth settings;
  settings.gusts = 1.0f;
  settings.gravity_factor = 0.0f;
  const Entity e = level.AddSheet("Still", glm::vec3(0, 3, 0), 5, 1.0f, settings);
  level.Start();
  level.Frames(60);
  const ClothInstance& cloth = *level.Instance(e);
  for (uint32_t i = 0; i < 25; ++i) {
    EXPECT_NEAR(ClothLevel::Velocity(cloth, i).y, 0.0f, 1e-6f);
    EXPECT_NEAR(ClothLevel::Node(cloth, i).y, 3.0f, 1e-5f);
  }
}

TEST(ClothStep, GravityFactorScalesTheFall) {
  float fell[2];
  for (int k = 0; k < 2; ++k) {
    ClothLevel level;
    Cloth settings;
    settings.gravity_factor = k == 0 ? 1.0f : 0.5f;
    const Entity e = level.AddSheet("Falling", glm::vec3(0, 10, 0), 4, 1.0f, settings);
    level.Start();
    level.Frames(30);
    fell[k] = 10.0f - ClothLevel::Node(*level.Instance(e), 5).y;
  }
  EXPECT_GT(fell[0], 1.0f);
  EXPECT_NEAR(fell[1] / fell[0], 0.5f, 0.03f);
}

TEST(ClothStep, WindChangesAreCappedAtTwoMetresASecondPerStep) {
  ClothLevel level;
  Cloth settings;
  settings.density = 0.01f;
  settings.wind = glm::vec3(0, -100, 0);  // straight into the sheet's face
  settings.gusts = 0.0f;
  const Entity e = level.AddSheet("Light", glm::vec3(0, 3, 0), 4, 1.0f, settings);
  level.Start();
  ClothInstance& cloth = *level.Instance(e);
  level.world.Internals().softBodies->Step(level.scene, 1.0f / 60.0f);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_NEAR(glm::length(ClothLevel::Velocity(cloth, i)), 2.0f, 1e-4f) << i;
}

// Wind straight up or down has no horizontal direction: the flutter still has finite, sideways axes.
TEST(ClothStep, VerticalWindFlutters) {
  for (float up : {1.0f, -1.0f}) {
    ClothLevel level;
    Cloth settings;
    settings.wind = glm::vec3(0, 3.0f * up, 0);
    settings.gusts = 1.0f;
    const Entity e = level.AddSheet("Up", glm::vec3(0, 3, 0), 4, 1.0f, settings, true);
    level.Start();
    ClothInstance& cloth = *level.Instance(e);
    level.world.Internals().softBodies->Step(level.scene, 1.0f / 60.0f);
    float sideways = 0.0f;
    for (uint32_t i = 0; i < 16; ++i) {
      const glm::vec3 v = ClothLevel::Velocity(cloth, i);
      ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
      sideways += std::abs(v.z);  // the upright sheet faces +Z: the flutter pushes through it
    }
    EXPECT_GT(sideways, 0.0f);
  }
}

TEST(ClothStep, PinsFollowAMovedEntityWithinAStep) {
  ClothLevel level;
  const Entity e = level.AddBanner("Banner", glm::vec3(0, 3, 0), 5, 1.0f, 1.0f);
  level.Start();
  const Mesh& mesh = level.Loaded(e);
  level.Frames(30);
  level.scene.registry.Get<Transform>(e).position = glm::vec3(1, 3, 0);
  level.Frames(1);
  const ClothInstance& cloth = *level.Instance(e);
  ASSERT_EQ(cloth.pinned.size(), 5u);
  for (uint32_t k = 0; k < 5; ++k) {
    EXPECT_NEAR(glm::distance(ClothLevel::Node(cloth, cloth.pinned[k]), mesh.vertices[k].position + glm::vec3(1, 3, 0)), 0.0f, 1e-4f);
  }
  level.Frames(120);
  // The tethers and links bring the rest along.
  const glm::vec3 bottom = ClothLevel::Node(cloth, 22);
  EXPECT_NEAR(bottom.x, 1.0f, 0.15f);
}

// A skinned cloth follows its bone every step: the vertex pinned fully stays on the skin, the
// others within the 0.2 m reach of their skinned places.
TEST(ClothStep, ASkinnedClothFollowsItsBone) {
  ClothLevel level;
  Transform boneAt;
  boneAt.position = glm::vec3(0, 2, 0);
  const Entity bone = level.scene.CreateEntity("Bone", boneAt);
  const std::shared_ptr<Mesh> mesh = test::GridMesh(4, 4, 1.0f, true);
  Cloth settings;
  settings.pins = {{mesh->vertices[0].position, 1.0f}};
  const Entity e = level.AddCloth("Cape", glm::vec3(0), {mesh}, settings);
  Skin skin;
  skin.joints = {bone};
  skin.inverse_bind_matrices = {glm::mat4(1.0f)};
  level.scene.registry.Emplace<Skin>(e, skin);
  level.Start();
  level.Frames(10);
  level.scene.registry.Get<Transform>(bone).position = glm::vec3(1, 2, 0);
  level.Frames(1);
  const ClothInstance& cloth = *level.Instance(e);
  const glm::vec3 moved(1, 2, 0);
  EXPECT_NEAR(glm::distance(ClothLevel::Node(cloth, 0), mesh->vertices[0].position + moved), 0.0f, 1e-4f);
  for (uint32_t i = 1; i < 16; ++i) {
    EXPECT_LE(glm::distance(ClothLevel::Node(cloth, i), mesh->vertices[i].position + moved), 0.2f + 1e-4f) << i;
  }
}

// Two primitives that share an edge: their seam moves as one, and a frame without a step still
// writes the current shape back.
TEST(ClothStep, WriteBack) {
  ClothLevel level;
  const std::shared_ptr<Mesh> left = test::GridMesh(3, 3, 1.0f);
  std::vector<Vertex> shifted = left->vertices;
  for (Vertex& v : shifted) v.position.x += 1.0f;
  const auto right = std::make_shared<Mesh>(shifted, left->indices);
  const Entity e = level.AddCloth("Two", glm::vec3(0, 4, 0), {left, right});
  level.scene.registry.Get<Transform>(e).rotation = glm::angleAxis(0.5f, glm::vec3(0, 1, 0));
  level.Start();
  level.Frames(20);
  ClothInstance& cloth = *level.Instance(e);
  EXPECT_EQ(cloth.body->m_nodes.size(), 15);
  ASSERT_EQ(cloth.meshes.size(), 2u);
  // Vertex 2 of the left is vertex 0 of the right.
  EXPECT_EQ(cloth.meshes[0]->vertices[2].position, cloth.meshes[1]->vertices[0].position);
  EXPECT_LT(cloth.meshes[0]->vertices[2].position.y, -0.05f) << "it fell, in the entity's space";

  for (const auto& mesh : cloth.meshes) {
    std::vector<Vertex> scribbled = mesh->vertices;
    for (Vertex& v : scribbled) v.position = glm::vec3(9.0f);
    mesh->UpdateVertices(scribbled);
  }
  const uint32_t revision = cloth.meshes[0]->revision;
  level.Frames(1, 0.0f);
  EXPECT_GT(cloth.meshes[0]->revision, revision);
  const glm::mat4 world = level.scene.WorldMatrix(e);
  for (size_t i = 0; i < 9; ++i) {
    const glm::vec3 p = glm::vec3(world * glm::vec4(cloth.meshes[0]->vertices[i].position, 1.0f));
    EXPECT_NEAR(glm::distance(p, ClothLevel::Node(cloth, cloth.vertexMap[i])), 0.0f, 1e-4f);
  }
  // Normals in the entity's space: a flat falling sheet still faces up.
  EXPECT_GT(cloth.meshes[0]->vertices[4].normal.y, 0.9f);
  EXPECT_GT(cloth.radius, 0.5f);
}

TEST(ClothStep, VertexNormals) {
  ClothPoints normals;
  ComputeVertexNormals({{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {5, 5, 5}}, {{0, 1, 2}}, normals);
  ASSERT_EQ(normals.size(), 4u);
  EXPECT_EQ(normals[0], glm::vec3(0, 1, 0));
  EXPECT_EQ(normals[3], glm::vec3(0, 1, 0)) << "a vertex without faces";
  ComputeVertexNormals({{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, -1, 0}}, {{0, 1, 2}, {0, 3, 1}}, normals);
  // Two faces of equal area, one facing +Y and one -X: their shared corner's normal lies between.
  EXPECT_NEAR(normals[0].x, -std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(normals[0].y, std::sqrt(0.5f), 1e-6f);
}

}  // namespace
}  // namespace qs
