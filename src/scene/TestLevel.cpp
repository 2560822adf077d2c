// The built-in test level, laid out in metres with Y up.
#include "scene/TestLevel.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include "anim/AnimComponents.h"
#include "physics/PhysicsComponents.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/Texture.h"

namespace qs {

namespace {

// These numbers go straight into PhysicsBody's kind and shape fields, so they must keep matching
// the values the physics code gives those fields.
constexpr uint32_t kStatic = 0;
constexpr uint32_t kDynamic = 1;
constexpr uint32_t kShapeMesh = 0;
constexpr uint32_t kShapeBox = 2;
constexpr uint32_t kShapeSphere = 3;

Transform Placed(const glm::vec3& position, const glm::quat& rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) {
  Transform t;
  t.position = position;
  t.rotation = rotation;
  return t;
}

// The rotation whose local Z is the sun direction d.
glm::quat SunRotation() {
  // The squares 0.2025, 0.64 and 0.1225 add up to 0.965, so dividing by its root gives d length 1.
  // A changed direction needs its own sum here.
  const glm::vec3 d = glm::vec3(0.45f, 0.8f, 0.35f) / std::sqrt(0.965f);
  // Crossing up with d gives a horizontal side axis. It shrinks to zero as d nears vertical; the
  // floor below then prevents a division by zero but yields no usable axis, so d must stay tilted.
  const glm::vec3 side = glm::cross(glm::vec3(0.0f, 1.0f, 0.0f), d);
  const glm::vec3 x = side / std::sqrt(std::max(glm::dot(side, side), 1e-5f));
  // Taking d first keeps the three axes right-handed, which quat_cast needs to return a pure
  // rotation.
  const glm::vec3 y = glm::cross(d, x);
  return glm::quat_cast(glm::mat3(x, y, d));
}

void AddBall(Scene& scene, int i, const std::shared_ptr<Material>& material) {
  // The balls start in a rising diagonal row, from (-2, 3, 4) for i = 0 to (2.8, 7, 4) for i = 4,
  // so they don't overlap and land one after another.
  const Entity e = scene.CreateEntity("Ball", Placed({1.2f * i - 2.0f, i + 3.0f, 4.0f}));
  MeshRenderer renderer;
  renderer.primitives.emplace_back(MakeSphereMesh(0.4f, 32, 16), material);
  scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
  PhysicsBody body;
  body.kind = kDynamic;
  body.shape = kShapeSphere;
  body.mass = 10.0f;
  body.friction = 0.6f;
  body.restitution = 0.5f;
  body.grabbable = true;
  body.body_id = -1;
  scene.registry.Emplace<PhysicsBody>(e, body);
}

void AddLight(Scene& scene, const char* name, const Transform& transform, const Light& light) {
  const Entity e = scene.CreateEntity(name, transform);
  scene.registry.Emplace<Light>(e, light);
}

}  // namespace

std::shared_ptr<Material> MakeTestMaterial(const glm::vec3& color, float roughness, float metallic, bool grid) {
  auto material = std::make_shared<Material>();
  material->roughness = roughness;
  material->metallic = metallic;
  if (grid) {
    // The colour is already in the grid texture, so the base colour stays white; otherwise a
    // shader multiplying the two would tint twice.
    material->base_color = glm::vec4(1.0f);
    material->base_color_texture = MakeGridTexture(color, 0.55f * color);
  } else {
    material->base_color = glm::vec4(color, 1.0f);
  }
  return material;
}

Entity AddTestBox(Scene& scene, const std::string& name, const glm::vec3& position, const glm::vec3& halfExtents,
                  const std::shared_ptr<Material>& material, uint32_t bodyKind, const glm::quat& rotation) {
  const Entity e = scene.CreateEntity(name, Placed(position, rotation));
  MeshRenderer renderer;
  renderer.primitives.emplace_back(MakeBoxMesh(halfExtents, 0.5f), material);
  scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
  PhysicsBody body;
  body.kind = bodyKind;
  // Every kind other than dynamic gets the mesh shape.
  body.shape = bodyKind == kDynamic ? kShapeBox : kShapeMesh;
  // Eight times the product of the half extents is the full volume: a crate with halves of 0.5 is
  // 1 cubic metre and weighs 50.
  body.mass = 8.0f * halfExtents.x * halfExtents.y * halfExtents.z * 50.0f;
  body.friction = 0.6f;
  body.restitution = 0.1f;
  body.grabbable = true;
  body.body_id = -1;
  scene.registry.Emplace<PhysicsBody>(e, body);
  return e;
}

void BuildTestLevel(Scene& scene) {
  scene.Clear();
  scene.name = "Built-in test level";

  // Each material is made once and shared by pointer, so changing one later changes every object
  // that uses it.
  const auto ground = MakeTestMaterial({0.55f, 0.56f, 0.58f}, 0.85f, 0.0f, true);
  const auto wall = MakeTestMaterial({0.78f, 0.74f, 0.68f}, 0.8f, 0.0f, true);
  const auto accent = MakeTestMaterial({0.95f, 0.45f, 0.12f}, 0.45f, 0.0f, true);
  const auto metal = MakeTestMaterial({0.95f, 0.93f, 0.88f}, 0.25f, 1.0f, false);
  const auto blue = MakeTestMaterial({0.15f, 0.35f, 0.85f}, 0.35f, 0.0f, false);

  // Centred half a metre down with a half height of 0.5, the floor has its top at y = 0, the level
  // that the other heights count from.
  AddTestBox(scene, "Floor", {0, -0.5f, 0}, {30, 0.5f, 30}, ground, kStatic);
  // Walls span y = -0.5 to 4.5, so their feet are sunk into the floor and leave no gap.
  AddTestBox(scene, "Wall_N", {0, 2, -30}, {30, 2.5f, 0.5f}, wall, kStatic);
  AddTestBox(scene, "Wall_S", {0, 2, 30}, {30, 2.5f, 0.5f}, wall, kStatic);
  AddTestBox(scene, "Wall_E", {30, 2, 0}, {0.5f, 2.5f, 30}, wall, kStatic);
  AddTestBox(scene, "Wall_W", {-30, 2, 0}, {0.5f, 2.5f, 30}, wall, kStatic);
  // Steps rise to 2 m, the platform's top.
  for (int i = 0; i < 10; ++i) {
    // h serves as both centre height and half height, so every step is solid from the ground up:
    // the first tops out at 0.2 m, the last at 2 m.
    const float h = 0.1f * (i + 1);
    AddTestBox(scene, "Stair", {-8, h, -4 - 0.4f * i}, {1.5f, h, 0.2f}, accent, kStatic);
  }
  AddTestBox(scene, "Platform", {-8, 1, -12}, {4, 1, 4}, wall, kStatic);
  // A quaternion takes half the turn, here -8 degrees. The tilt raises the ramp's +Z end to about
  // 2 m at the platform's edge, z = -16, and brings the other end down to the ground near z = -23.
  const float halfAngle = -0.1396263f;  // -16 degrees about X
  AddTestBox(scene, "Ramp", {-8, 0.9f, -19.5f}, {1.5f, 0.1f, 3.7f}, accent, kStatic,
             glm::quat(std::cos(halfAngle), std::sin(halfAngle), 0.0f, 0.0f));
  for (int i = 0; i < 6; ++i) AddTestBox(scene, "Pillar", {10, 2, 6.0f * i - 14}, {0.6f, 2.5f, 0.6f}, wall, kStatic);
  for (int r = 0; r < 4; ++r) {
    // Rows hold 4, 3, 2 and 1 crates. Each row shifts by 0.52, about half the 1.05 spacing, so a
    // crate rests across the two below it.
    for (int j = 0; j <= 3 - r; ++j) {
      AddTestBox(scene, "Crate", {2 + 1.05f * j + 0.52f * r, r + 0.5f, -6}, {0.5f, 0.5f, 0.5f}, accent, kDynamic);
    }
  }

  for (int i = 0; i < 5; ++i) AddBall(scene, i, i % 2 == 0 ? blue : metal);

  Light sun;
  sun.kind = 0;
  sun.color = {1.0f, 0.95f, 0.88f};
  sun.intensity = 4.0f;
  sun.cast_shadows = true;
  // The sun is placed at the origin because its rotation carries the direction.
  AddLight(scene, "Sun", Placed({0, 0, 0}, SunRotation()), sun);

  const glm::vec3 lampColors[3] = {{1.0f, 0.55f, 0.25f}, {0.3f, 0.6f, 1.0f}, {0.5f, 1.0f, 0.5f}};
  for (int j = 0; j < 3; ++j) {
    Light lamp;
    lamp.kind = 1;
    lamp.color = lampColors[j];
    lamp.intensity = 400.0f;
    lamp.range = 20.0f;
    lamp.outer_cone = 0.785f;
    lamp.cast_shadows = true;
    AddLight(scene, "Lamp", Placed({14, 1.5f, 8.0f * j - 10}), lamp);
  }

  // The start lies at floor height, on open ground between the balls and the south wall.
  const Entity start = scene.CreateEntity("PlayerStart", Placed({0, 0, 10}));
  scene.registry.Emplace<PlayerStart>(start);
}

}  // namespace qs
