// The benchmark's procedural scenes: the building functions every scene uses, the six standard
// scenes and the three ray-tracing scenes. Each builder takes the scene the runner just cleared and
// fills it reproducibly (fixed seeds, draws in a fixed order). Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

class Scene;
struct Mesh;
struct Material;
struct Light;

namespace bench {

// The seeded generator of the scenes and hooks: each draw is (output >> 8) x 2^-24, in [0, 1).
class Draws {
 public:
  explicit Draws(uint32_t seed) : m_generator(seed) {}
  float operator()() { return static_cast<float>(m_generator() >> 8) * (1.0f / 16777216.0f); }

 private:
  std::mt19937 m_generator;
};

// A bright colour from a hue; no channel falls below 0.2 (0 is red).
glm::vec3 HueColor(float hue);
// A new default material with that colour (alpha 1), metallic and roughness.
std::shared_ptr<Material> MakeMaterial(glm::vec3 colour, float metallic, float roughness);
// An entity with one mesh part, casting shadows and visible; no physics body.
Entity AddMeshEntity(Scene& scene, const std::string& name, glm::vec3 position, std::shared_ptr<Mesh> mesh,
                     std::shared_ptr<Material> material, glm::quat rotation = glm::quat(1, 0, 0, 0));
// A box entity with a body of that kind (0 static, 1 dynamic) at 400 kg per cubic metre (at least
// 1 kg); makes its own box mesh when none is given.
Entity AddBox(Scene& scene, const std::string& name, glm::vec3 position, glm::vec3 half,
              std::shared_ptr<Material> material, uint32_t kind, glm::quat rotation = glm::quat(1, 0, 0, 0),
              std::shared_ptr<Mesh> mesh = nullptr);
// A static 2s x 2s slab "Floor" whose top is at y = 0.
Entity AddFloor(Scene& scene, float size, std::shared_ptr<Material> material);
// The "Sun" light shining along the direction; returned so a caller can change it.
Light& AddSun(Scene& scene, glm::vec3 direction, float intensity);
// The "PlayerStart" where the level start places the player.
Entity AddPlayerStart(Scene& scene, glm::vec3 position);
// A rotation about Y by the angle in radians.
glm::quat YRotation(float radians);

// The six standard scenes (BenchmarkScenes.cpp).
void BuildInstancing(Scene& scene);
void BuildDrawCalls(Scene& scene);
void BuildLights(Scene& scene);
void BuildPhysics(Scene& scene);
void BuildAi(Scene& scene);
void BuildParticles(Scene& scene);

// The three ray-tracing scenes (RtScenes.cpp).
void BuildGiHall(Scene& scene);
void BuildShadowField(Scene& scene);
void BuildReflectionHall(Scene& scene);

}  // namespace bench
}  // namespace qs
