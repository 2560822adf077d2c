// The frame's light list, its sun and its shadow requests, taken from the level's Light components;
// and the cameras of the lamp shadow faces. Pure apart from reading the registry; main thread.
#pragma once

#include "render/GpuLight.h"

#include <array>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {

class Scene;

struct FrameSun {
  bool present = false;
  glm::vec3 direction{0.0f, -1.0f, 0.0f};  // the way its light travels
  glm::vec3 color{0.0f};                   // colour x intensity
  float angular_size = 0.0f;
  bool casts_shadows = false;
};

struct ShadowRequest {
  uint32_t entity = 0;
  uint64_t index = 0;  // the light's record in the list
  bool spot = false;
  float key = 0.0f;  // camera distance minus range: lamps whose sphere comes closest win
  float outer = 0.0f;
};

struct FrameLights {
  std::vector<GpuLight> lights;
  FrameSun sun;
  bool area_lights = false;
  std::vector<ShadowRequest> requests;
};

// A lamp's reach: its own range when above 0, else where its brightest channel (colour already
// divided by pi or 4 pi) falls to the cutoff, kept to 1..150 m.
float LightRange(float range, const glm::vec3& color, float cutoff);

// Every finite light of the scene in registry order: the first directional light is the sun (later
// ones are ignored), local lights within the frustum enter the list, and with shadows on each
// shadow-casting one asks for a shadow.
FrameLights GatherFrameLights(Scene& scene, const std::array<glm::vec4, 6>& frustum, const glm::vec3& cameraPosition,
                              bool shadows, float cutoff);

// The view-projection of a spot lamp's one face and of a point or area lamp's six (face 0..5).
glm::mat4 SpotFaceMatrix(const glm::vec3& position, const glm::vec3& direction, float outer, float range);
glm::mat4 CubeFaceMatrix(const glm::vec3& position, int face, float range);

}  // namespace qs
