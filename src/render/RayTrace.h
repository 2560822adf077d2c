// The tracers' walk on the CPU: the same two-level traversal, triangle test and opacity rules as the
// shader library, for tests of the ray scene and of the GPU tracers, and for CPU-side rays.
#pragma once

#include <cstdint>

#include <glm/vec3.hpp>

namespace qs {

class RayScene;

struct RayQuery {
  glm::vec3 origin{0.0f};
  glm::vec3 direction{0.0f, 0.0f, -1.0f};  // need not be unit length; t is in its units
  float maxDistance = 1e30f;
  bool anyHit = false;   // shadow rays: the first opaque hit ends the walk, glass lets light through
  bool eyeRay = false;   // rays from the eye pass through camera-cutout materials near it
  glm::vec3 eye{0.0f};
};

struct RayHit {
  bool hit = false;
  float t = 1e30f;
  uint32_t instance = 0;
  uint32_t triangle = 0;  // index into the scene's triangle arrays
  float b1 = 0.0f, b2 = 0.0f;
};

// The nearest (or, with anyHit, some) opaque hit; no hit in a scene without instances. A non-finite
// triangle is never hit, and neither stack grows past 32 entries.
RayHit TraceRay(const RayScene& scene, const RayQuery& query);

}  // namespace qs
