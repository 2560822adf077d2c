// The world hash a replay stores and compares every frame: the change stamp (64-bit FNV-1a) over the
// game clock, the interpolated character position, the camera's position, yaw and pitch, and each
// dynamic body's position and rotation in the registry view's order. The exact bytes bind replay
// files across builds, so the order and layout below never change.
#pragma once

#include <cstdint>

#include <glm/vec3.hpp>

namespace qs {

struct Camera;
class Registry;

// Hashes clock (4 bytes), character (12), the camera's position, yaw and pitch (20), then 28 bytes
// (position x, y, z; rotation x, y, z, w) per entity with a dynamic PhysicsBody and a Transform,
// visited in the (PhysicsBody, Transform) view's order. Reads only. Main thread only.
uint64_t HashWorld(float clock, const glm::vec3& character, const Camera& camera, Registry& registry);

}  // namespace qs
