// The scripts' Z-up frame and the engine's Y-up frame. Scripts (and the authoring tool) think Z-up
// with Euler angles in degrees; the engine and glTF are Y-up with quaternions. These conversions
// are the only place the two meet, so every script-facing vector goes through them.
//
// A script vector (x, y, z) is the engine vector (x, z, -y). A script rotation (x, y, z) in degrees
// is Rz(z) x Ry(y) x Rx(x) about the fixed Z-up axes. Any thread; no state.
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace qs {

// The engine vector of a Z-up vector: (x, y, z) becomes (x, z, -y).
glm::vec3 ZUpToYUp(const glm::vec3& v);
// The Z-up vector of an engine vector: (X, Y, Z) becomes (X, -Z, Y).
glm::vec3 YUpToZUp(const glm::vec3& v);
// A Z-up rotation as an engine rotation (C x q x C^-1), not normalised.
glm::quat ZUpToYUpRotation(const glm::quat& q);
// Script Euler angles in degrees as a normalised engine rotation; the identity when degenerate.
glm::quat EulerZUpToRotation(const glm::vec3& degrees);
// An engine rotation as script Euler angles in degrees (pitch in -90..90, the others -180..180).
glm::vec3 RotationToEulerZUp(const glm::quat& rotation);

}  // namespace qs
