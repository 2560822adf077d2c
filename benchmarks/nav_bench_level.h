// The navigation benchmarks' level: a 256 x 256 m floor with 300 boxes of random sizes, the same
// in every run (MT19937 seeded 7, which the caller may go on drawing from).
#pragma once

#include "physics/PhysicsComponents.h"
#include "render/GlObjects.h"
#include "render/Mesh.h"
#include "scene/Scene.h"

#include <random>

namespace qs::bench {

inline void AddStaticBox(Scene& scene, glm::vec3 centre, glm::vec3 half) {
  Transform t;
  t.position = centre;
  const Entity e = scene.CreateEntity("Box", t);
  scene.registry.Emplace<PhysicsBody>(e, PhysicsBody{});
  MeshRenderer renderer;
  renderer.primitives.push_back({MakeBoxMesh(half, 1.0f), nullptr});
  scene.registry.Emplace<MeshRenderer>(e, renderer);
}

// Fills the scene and returns the generator after the boxes.
inline std::mt19937 MakeNavBenchLevel(Scene& scene) {
  glObjectsEnabled = false;
  AddStaticBox(scene, glm::vec3(0, -0.25f, 0), glm::vec3(128, 0.25f, 128));
  std::mt19937 random(7);
  std::uniform_real_distribution<float> place(-120.0f, 120.0f), size(0.5f, 3.0f);
  for (int i = 0; i < 300; ++i) {
    const float h = size(random);
    AddStaticBox(scene, glm::vec3(place(random), h, place(random)), glm::vec3(size(random), h, size(random)));
  }
  return random;
}

}  // namespace qs::bench
