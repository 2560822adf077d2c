// The records the fluid coupling trades with the GPU fluid: the collider shapes it hands over each
// frame and the reports the read-back gives back. Plain data, light enough for the emitter
// component's header.
#pragma once

#include <cstdint>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

// One moving body as the fluid sees it.
struct FluidCollider {
  Entity entity = NullEntity;
  uint32_t kind = 0;  // 0 sphere, 1 box, 2 capsule (its axis the local Y)
  glm::vec3 centre{0.0f};  // world
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 size{0.0f};  // sphere: the radius thrice; box: half extents; capsule: radius, half height, 0
};

// What the fluid did to one collider in the last frame.
struct FluidReport {
  Entity entity = NullEntity;
  glm::vec3 impulse{0.0f};  // N s
  glm::vec3 angular_impulse{0.0f};  // N m s
  uint32_t count = 0;  // particles about the body; 0 when too few to float it
  float surface_height = 0.0f;  // world y; height, normal and flow only mean something with a count
  glm::vec3 normal{0.0f, 1.0f, 0.0f};
  glm::vec3 flow{0.0f};  // m/s
  float density = 1000.0f;  // kg/m^3
};

}  // namespace qs
