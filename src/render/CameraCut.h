// Whether a frame starts a new shot, so temporal histories must not carry over. Pure; any thread.
#pragma once

#include <glm/vec3.hpp>

namespace qs {

struct Camera;

// True when the camera's cut flag is set, it moved more than 4 m from the stored position, or its
// forward vector turned so the dot product with the stored one falls below 0.766.
bool IsCameraCut(const Camera& camera, const glm::vec3& previousPosition, const glm::vec3& previousForward);

}  // namespace qs
