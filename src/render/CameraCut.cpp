/*
 * Detects a new shot by testing the cut flag, then distance, then turn.
 */
#include "render/CameraCut.h"

#include <glm/geometric.hpp>

#include "app/core/Camera.h"

namespace qs {

bool IsCameraCut(const Camera& camera, const glm::vec3& previousPosition, const glm::vec3& previousForward) {
  if (camera.cut) return true;
  if (glm::length(camera.position - previousPosition) > 4.0f) return true;
  // With unit vectors, 0.766 is about 40 degrees.
  return glm::dot(camera.Forward(), previousForward) < 0.766f;
}

}  // namespace qs
