// View frustums as six planes and the box tests the culling, the mirror list and the sprites share.
// Pure; any thread.
#pragma once

#include <array>
#include <cmath>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {

// The six normalised planes (inward normal, distance) of a view-projection that maps column
// vectors: left, right, bottom, top, near, far.
std::array<glm::vec4, 6> FrustumPlanes(const glm::mat4& viewProjection);

// True when the box lies wholly on the outer side of the plane.
inline bool BoxOutsidePlane(const glm::vec4& plane, const glm::vec3& centre, const glm::vec3& half) {
  const float reach = std::abs(plane.x) * half.x + std::abs(plane.y) * half.y + std::abs(plane.z) * half.z;
  return plane.x * centre.x + plane.y * centre.y + plane.z * centre.z + plane.w < -reach;
}

// False when the box is outside any of the six planes.
inline bool BoxInFrustum(const glm::vec4* planes, const glm::vec3& centre, const glm::vec3& half) {
  for (int i = 0; i < 6; ++i) {
    if (BoxOutsidePlane(planes[i], centre, half)) return false;
  }
  return true;
}

}  // namespace qs
