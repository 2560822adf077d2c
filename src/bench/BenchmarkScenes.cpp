// The building functions of every benchmark scene and the six standard scenes: instancing, draw
// calls, lights, physics, the AI maze and the particles. The draws of each seeded generator are
// taken in the listed order, so every run builds the same scene.
#include "bench/BenchmarkScenes.h"

#include "anim/AnimComponents.h"
#include "nav/NavComponents.h"
#include "physics/PhysicsComponents.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/RenderComponents.h"
#include "scene/Scene.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

namespace qs::bench {

// Each channel is the same trapezoid wave of period 6, shifted by 0, 4 or 2: full for m in 0 to 1
// and 5 to 6, zero for m in 2 to 4, with ramps between. Hue 0 gives m = 0, 4 and 2, so the colour
// is (1.0, 0.2, 0.2).
glm::vec3 HueColor(float hue) {
  auto channel = [hue](float k) {
    const float x = 6.0f * hue + k;
    // The floor wraps x into one period, so hues beyond 1 are fine; BuildLights passes up to 999 x
    // 0.137, about 136.9.
    const float m = x - 6.0f * std::floor(x / 6.0f);
    const float c = std::clamp(std::fabs(m - 3.0f) - 1.0f, 0.0f, 1.0f);
    return c * 0.8f + 0.2f;
  };
  return {channel(0.0f), channel(4.0f), channel(2.0f)};
}

std::shared_ptr<Material> MakeMaterial(glm::vec3 colour, float metallic, float roughness) {
  auto material = std::make_shared<Material>();
  material->base_color = glm::vec4(colour, 1.0f);
  material->metallic = metallic;
  material->roughness = roughness;
  return material;
}

// The quaternion is written w, x, y, z and takes the half angle: a quarter turn of 1.571 gives
// about (0.707, 0, 0.707, 0).
glm::quat YRotation(float radians) { return glm::quat(std::cos(radians * 0.5f), 0.0f, std::sin(radians * 0.5f), 0.0f); }

Entity AddMeshEntity(Scene& scene, const std::string& name, glm::vec3 position, std::shared_ptr<Mesh> mesh,
                     std::shared_ptr<Material> material, glm::quat rotation) {
  Transform transform;
  transform.position = position;
  transform.rotation = rotation;
  const Entity entity = scene.CreateEntity(name, transform);
  MeshRenderer renderer;
  // The mesh and material are shared pointers, so entities given the same ones refer to a single
  // mesh, which is what the instancing scene relies on.
  renderer.primitives.push_back({std::move(mesh), std::move(material)});
  renderer.cast_shadows = true;
  renderer.visible = true;
  scene.registry.Emplace<MeshRenderer>(entity, std::move(renderer));
  return entity;
}

// When a mesh is passed in, half no longer shapes it and only sets the mass, so the two must
// describe the same box. BuildPhysics does this to give its 2,000 crates one mesh.
Entity AddBox(Scene& scene, const std::string& name, glm::vec3 position, glm::vec3 half,
              std::shared_ptr<Material> material, uint32_t kind, glm::quat rotation, std::shared_ptr<Mesh> mesh) {
  if (!mesh) mesh = MakeBoxMesh(half, 0.5f);
  const Entity entity = AddMeshEntity(scene, name, position, std::move(mesh), std::move(material), rotation);
  PhysicsBody body;
  body.kind = kind;
  body.shape = kind == 1 ? 2u : 0u;  // a dynamic box is a box shape, anything else its triangles
  // The product of 8 and the half extents is the full volume: a crate of half 0.35 is 0.343 cubic
  // metres, so 137.2 kg.
  body.mass = std::max(1.0f, 8.0f * half.x * half.y * half.z * 400.0f);
  scene.registry.Emplace<PhysicsBody>(entity, body);
  return entity;
}

Entity AddFloor(Scene& scene, float size, std::shared_ptr<Material> material) {
  return AddBox(scene, "Floor", {0.0f, -0.5f, 0.0f}, {size, 0.5f, size}, std::move(material), 0);
}

Light& AddSun(Scene& scene, glm::vec3 direction, float intensity) {
  Transform transform;
  // The light's local -Z is turned onto the direction. The direction must have a length and must
  // not be vertical, as its cross product with the Y up vector would then vanish.
  transform.rotation = glm::quatLookAtRH(glm::normalize(direction), glm::vec3(0.0f, 1.0f, 0.0f));
  const Entity entity = scene.CreateEntity("Sun", transform);
  Light light;
  light.kind = 0;
  light.color = {1.0f, 0.95f, 0.88f};
  light.intensity = intensity;
  light.range = 0.0f;
  light.inner_cone = 0.0f;
  light.outer_cone = 0.785f;
  light.area_width = light.area_height = light.sun_angle = 0.0f;
  light.disk = false;
  light.cast_shadows = true;
  return scene.registry.Emplace<Light>(entity, light);
}

Entity AddPlayerStart(Scene& scene, glm::vec3 position) {
  Transform transform;
  transform.position = position;
  const Entity entity = scene.CreateEntity("PlayerStart", transform);
  scene.registry.Emplace<PlayerStart>(entity);
  return entity;
}

namespace {

// The floor every standard scene starts with, in a material of its own.
void AddGround(Scene& scene, float size, glm::vec3 colour, float roughness) {
  AddFloor(scene, size, MakeMaterial(colour, 0.0f, roughness));
}

// The shadows flag does more than lighting here: MoveLamps moves exactly the lights that cast
// shadows, so in the lights scene it also separates the lamps from the fixed lights.
Light MakePointLight(glm::vec3 colour, float intensity, float range, bool shadows) {
  Light light;
  light.kind = 1;
  light.color = colour;
  light.intensity = intensity;
  light.range = range;
  light.inner_cone = 0.0f;
  light.outer_cone = 0.785f;
  light.cast_shadows = shadows;
  return light;
}

Entity AddLight(Scene& scene, const char* name, glm::vec3 position, const Light& light) {
  Transform transform;
  transform.position = position;
  const Entity entity = scene.CreateEntity(name, transform);
  scene.registry.Emplace<Light>(entity, light);
  return entity;
}

}  // namespace

void BuildInstancing(Scene& scene) {
  scene.settings.fog = 0.006f;
  AddGround(scene, 90.0f, {0.45f, 0.46f, 0.48f}, 0.9f);
  AddSun(scene, {-0.4f, -0.8f, -0.3f}, 4.0f);
  const std::shared_ptr<Mesh> box = MakeBoxMesh({0.4f, 0.4f, 0.4f}, 0.5f);
  std::shared_ptr<Material> materials[8];
  for (int i = 0; i < 8; ++i) materials[i] = MakeMaterial(HueColor(i * 0.125f), i % 3 == 0 ? 1.0f : 0.0f, 0.5f);
  Draws u(1);
  for (int r = 0; r < 142; ++r) {
    // 142 x 142 would be 20,164 boxes, so the second condition cuts the grid at 20,000: row 140
    // starts at 19,880 and gets 120 boxes, and row 141 starts at 20,022 and gets none.
    for (int c = 0; c < 142 && r * 142 + c < 20000; ++c) {
      // One draw picks one of three heights, 0.4, 1.2 or 2.0. With a half size of 0.4 the lowest
      // boxes rest exactly on the floor.
      const float lift = std::floor(3.0f * u()) * 0.8f + 0.4f;
      // 7 and 3 are both odd, so stepping one column or one row always changes the index modulo 8
      // and direct neighbours differ in material.
      AddMeshEntity(scene, "Box", {(c - 71) * 1.2f, lift, (r - 71) * 1.2f}, box, materials[(7 * c + 3 * r) % 8]);
    }
  }
  AddPlayerStart(scene, {0.0f, 0.0f, 100.0f});
}

void BuildDrawCalls(Scene& scene) {
  AddGround(scene, 70.0f, {0.4f, 0.42f, 0.45f}, 0.9f);
  AddSun(scene, {0.3f, -0.85f, -0.4f}, 4.0f);
  Draws u(2);
  std::shared_ptr<Material> materials[64];
  for (auto& material : materials) {
    // Three draws are taken for each material before one is used, in separate initialisers that
    // run left to right. As arguments of the call below their order would be up to the compiler.
    const float u1 = u(), u2 = u(), u3 = u();
    material = MakeMaterial(HueColor(u3), u1 < 0.3f ? 1.0f : 0.0f, u2 * 0.7f + 0.2f);
  }
  for (int j = 0; j < 3000; ++j) {
    // Each object takes exactly six draws in this order: hz, hy, hx, z, x and the angle. Adding,
    // dropping or moving one changes every object after it.
    const float hz = u() * 0.6f + 0.2f;
    const float hy = u() * 1.5f + 0.2f;
    const float hx = u() * 0.6f + 0.2f;
    const float z = (u() - 0.5f) * 120.0f;
    const float x = (u() - 0.5f) * 120.0f;
    // Every fourth object is a sphere of radius hx, 750 in all. It still draws hy and hz, which
    // keeps the sequence in step with the boxes.
    const bool sphere = j % 4 == 0;
    std::shared_ptr<Mesh> mesh = sphere ? MakeSphereMesh(hx, 24, 12) : MakeBoxMesh({hx, hy, hz}, 0.5f);
    // This is already the half angle that the quaternion below needs, from a full turn of up to
    // 6.283 radians.
    const float a = u() * 6.283f * 0.5f;
    const glm::quat rotation(std::cos(a), 0.0f, std::sin(a), 0.0f);
    // The height is the sphere's radius or the box's half height, so everything stands on y = 0.
    AddMeshEntity(scene, "Unique", {x, sphere ? hx : hy, z}, std::move(mesh), materials[j % 64], rotation);
  }
  AddPlayerStart(scene, {0.0f, 0.0f, 80.0f});
}

// There is no sun here, and must be none that casts shadows: MoveLamps would take it for a lamp
// and move it.
void BuildLights(Scene& scene) {
  scene.settings.sky_zenith = {0.01f, 0.01f, 0.03f};
  scene.settings.sky_horizon = {0.03f, 0.03f, 0.06f};
  scene.settings.ground = {0.02f, 0.02f, 0.02f};
  scene.settings.ambient = 0.05f;
  AddGround(scene, 60.0f, {0.5f, 0.5f, 0.52f}, 0.6f);
  const std::shared_ptr<Material> pillarMaterial = MakeMaterial({0.7f, 0.68f, 0.65f}, 0.0f, 0.7f);
  const std::shared_ptr<Mesh> pillar = MakeBoxMesh({0.35f, 1.5f, 0.35f}, 0.5f);
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 20; ++c)
      AddMeshEntity(scene, "Pillar", {(c - 9.5f) * 5.0f, 1.5f, (r - 9.5f) * 5.0f}, pillar, pillarMaterial);
  // The lights form 25 rows of 40, the row coming from the integer division. Light 0 is at x =
  // -48.75, z = -48 and light 999 at x = 48.75, z = 48.
  for (int i = 0; i < 1000; ++i)
    AddLight(scene, "Light", {(i % 40 - 19.5f) * 2.5f, 0.35f, (i / 40 - 12) * 4.0f},
             MakePointLight(HueColor(i * 0.137f), 25.0f, 4.0f, false));
  // The lamps all start at the origin because MoveLamps sets their positions from the stage time.
  for (int i = 0; i < 8; ++i) AddLight(scene, "Lamp", {0, 0, 0}, MakePointLight({1.0f, 0.8f, 0.6f}, 600.0f, 16.0f, true));
  AddPlayerStart(scene, {0.0f, 0.0f, 70.0f});
}

void BuildPhysics(Scene& scene) {
  AddGround(scene, 40.0f, {0.45f, 0.46f, 0.48f}, 0.9f);
  AddSun(scene, {-0.3f, -0.85f, -0.4f}, 4.0f);
  const std::shared_ptr<Material> wall = MakeMaterial({0.6f, 0.58f, 0.55f}, 0.0f, 0.8f);
  // The four walls close a square pit with inner faces at 11.5 from the centre and tops at y = 4.
  AddBox(scene, "Wall", {0, 2, -12}, {12, 2, 0.5f}, wall, 0);
  AddBox(scene, "Wall", {0, 2, 12}, {12, 2, 0.5f}, wall, 0);
  AddBox(scene, "Wall", {-12, 2, 0}, {0.5f, 2, 12}, wall, 0);
  AddBox(scene, "Wall", {12, 2, 0}, {0.5f, 2, 12}, wall, 0);
  const glm::vec3 half(0.35f);
  const std::shared_ptr<Mesh> crate = MakeBoxMesh(half, 0.5f);
  std::shared_ptr<Material> materials[6];
  for (int i = 0; i < 6; ++i) materials[i] = MakeMaterial(HueColor(i / 6.0f), 0.0f, 0.5f);
  // The length of (1, 2, 3) is the square root of 14, so this is a unit axis, as the quaternions
  // below require.
  const glm::vec3 axis = glm::vec3(1.0f, 2.0f, 3.0f) / std::sqrt(14.0f);
  for (int j = 0; j < 2000; ++j) {
    const int layer = j / 100;
    // Crates stack in 20 layers of 10 x 10, odd layers moved 0.3 sideways. Crate 1234 is layer 12,
    // column 4, row 3, so it starts at (-0.45, 13.2, -1.35).
    const float x = (j % 10 - 4.5f) * 0.9f + (layer % 2 == 1 ? 0.3f : 0.0f);
    const glm::vec3 position(x, layer * 0.85f + 3.0f, ((j / 10) % 10 - 4.5f) * 0.9f);
    // A half angle that grows with the index, so each crate is turned 0.37 radians further than
    // the one before and no generator is needed.
    const float a = j * 0.185f;
    const glm::quat rotation(std::cos(a), axis.x * std::sin(a), axis.y * std::sin(a), axis.z * std::sin(a));
    AddBox(scene, "Crate", position, half, materials[j % 6], 1, rotation, crate);
  }
  AddPlayerStart(scene, {0.0f, 0.0f, 30.0f});
}

void BuildAi(Scene& scene) {
  AddGround(scene, 40.0f, {0.42f, 0.44f, 0.4f}, 0.9f);
  AddSun(scene, {0.4f, -0.8f, -0.3f}, 4.0f);
  const std::shared_ptr<Material> wall = MakeMaterial({0.62f, 0.6f, 0.56f}, 0.0f, 0.8f);
  Draws u(5);
  for (int i = 0; i < 90; ++i) {
    // The first draw of each wall chooses whether its 5 m length runs along X or Z; x and z
    // follow. The agents continue the same generator, so changing the number of walls also changes
    // every agent.
    const glm::vec3 half = u() < 0.5f ? glm::vec3(2.5f, 1.0f, 0.3f) : glm::vec3(0.3f, 1.0f, 2.5f);
    const float x = (u() - 0.5f) * 70.0f;
    const float z = (u() - 0.5f) * 70.0f;
    AddBox(scene, "Wall", {x, 1.0f, z}, half, wall, 0);
  }
  const std::shared_ptr<Mesh> body = MakeBoxMesh({0.3f, 0.85f, 0.3f}, 0.5f);
  const std::shared_ptr<Material> skin = MakeMaterial({0.9f, 0.4f, 0.15f}, 0.0f, 0.5f);
  // All 300 agents share this one material, so the glow is set once, before the loop.
  skin->emissive = {0.3f, 0.08f, 0.0f};
  for (int i = 0; i < 300; ++i) {
    const float z = (u() - 0.5f) * 70.0f;
    const float x = (u() - 0.5f) * 70.0f;
    const Entity agent = AddMeshEntity(scene, "Agent", {x, 0.85f, z}, body, skin);
    NavAgent nav;
    nav.radius = 0.35f;
    nav.height = 1.8f;
    // Speeds range from 2.5 up to just under 4.0. This is the third draw of each agent, after z
    // and x.
    nav.max_speed = u() * 1.5f + 2.5f;
    nav.max_acceleration = 10.0f;
    nav.crowd_index = -1;
    nav.foot_offset = 0.0f;
    // Starting without a target is what makes RetargetAgents choose a first destination for the
    // agent.
    nav.has_target = false;
    scene.registry.Emplace<NavAgent>(agent, nav);
  }
  AddPlayerStart(scene, {0.0f, 0.0f, 45.0f});
}

void BuildParticles(Scene& scene) {
  scene.settings.ambient = 0.25f;
  AddGround(scene, 40.0f, {0.3f, 0.3f, 0.32f}, 0.9f);
  AddSun(scene, {0.2f, -0.9f, -0.3f}, 1.5f);
  for (int a = 0; a < 30; ++a) {
    // b runs from 0 to 29/30 and never reaches 1, so the last emitter doesn't land on the first.
    // The same fraction serves as the hue.
    const float b = a / 30.0f;
    Transform transform;
    transform.position = {std::cos(b * 6.283f) * 14.0f, 0.2f, std::sin(b * 6.283f) * 14.0f};
    const Entity entity = scene.CreateEntity("Emitter", transform);
    ParticleEmitter emitter;
    // 2,000 particles a second living 1.5 s settle at 3,000 per emitter, below the maximum of
    // 4,000, and at 90,000 over the 30 emitters.
    emitter.rate = 2000.0f;
    emitter.life = 1.5f;
    emitter.speed = 6.0f;
    emitter.spread = 20.0f;
    emitter.gravity_factor = 0.4f;
    emitter.maximum = 4000;
    const glm::vec3 colour = HueColor(b);
    emitter.start_color = glm::vec4(colour, 1.0f);
    emitter.end_color = glm::vec4(colour * 0.3f, 0.0f);
    emitter.start_size = 0.15f;
    emitter.end_size = 0.5f;
    // Emitters alternate between additive and alpha blending, 15 of each, so both paths carry the
    // same number of particles.
    emitter.additive = a % 2 == 0;
    emitter.brightness = a % 2 == 0 ? 2.0f : 1.0f;
    scene.registry.Emplace<ParticleEmitter>(entity, std::move(emitter));
  }
  AddPlayerStart(scene, {0.0f, 0.0f, 40.0f});
}

}  // namespace qs::bench
