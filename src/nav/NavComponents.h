// The navigation component record: an agent of the navigation crowd.
#pragma once

#include <cstdint>

#include <glm/vec3.hpp>

namespace qs {

struct NavAgent {
  float radius = 0.4f;
  float height = 1.8f;
  float max_speed = 3.0f;
  float max_acceleration = 10.0f;
  int32_t crowd_index = -1;  // -1 until the agent joins the crowd
  // run-time
  float foot_offset = 0.0f;
  bool has_target = false;
  glm::vec3 target{0.0f};
};

}  // namespace qs
