// The 80-byte light record of the lights' shader-storage buffer (std430), shared by the OpenGL
// frame, the light clusters and the lit shaders.
#pragma once

#include <glm/vec4.hpp>

namespace qs {

struct GpuLight {
  glm::vec4 posRange{0.0f};  // position, reach
  glm::vec4 color{0.0f};
  glm::vec4 dir{0.0f};
  glm::vec4 params{0.0f};
  glm::vec4 axis{0.0f};
};

static_assert(sizeof(GpuLight) == 80, "the record is read by the shaders");

}  // namespace qs
