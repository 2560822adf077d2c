// The frame conversions between the scripts' Z-up frame and the engine's Y-up frame.
#include "script/ScriptFrame.h"

#include <cmath>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>

namespace qs {

namespace {

constexpr float kDegToRad = 0.017453292f;
constexpr float kRadToDeg = 57.29578f;

// The turn of -90 degrees about X that takes Z-up to Y-up, made from its sine and cosine.
glm::quat FrameTurn() {
  const float half = -45.0f * kDegToRad;
  return glm::quat(std::cos(half), std::sin(half), 0.0f, 0.0f);  // glm takes (w, x, y, z)
}

// The inverse as the conjugate over the squared norm: the norm is 1 only up to rounding.
glm::quat Inverse(const glm::quat& q) {
  const float n = q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z;
  return glm::quat(q.w / n, -q.x / n, -q.y / n, -q.z / n);
}

}  // namespace

glm::vec3 ZUpToYUp(const glm::vec3& v) { return {v.x, v.z, -v.y}; }

glm::vec3 YUpToZUp(const glm::vec3& v) { return {v.x, -v.z, v.y}; }

glm::quat ZUpToYUpRotation(const glm::quat& q) {
  const glm::quat c = FrameTurn();
  return (c * q) * Inverse(c);
}

glm::quat EulerZUpToRotation(const glm::vec3& degrees) {
  const float x = degrees.x * kDegToRad, y = degrees.y * kDegToRad, z = degrees.z * kDegToRad;
  const float cx = std::cos(x), sx = std::sin(x), cy = std::cos(y), sy = std::sin(y);
  const float cz = std::cos(z), sz = std::sin(z);
  glm::mat3 r;  // Rz x Ry x Rx, by columns
  r[0] = glm::vec3(cy * cz, cy * sz, -sy);
  r[1] = glm::vec3(sy * cz * sx - cx * sz, sy * sz * sx + cx * cz, sx * cy);
  r[2] = glm::vec3(sx * sz + sy * cx * cz, sy * cx * sz - sx * cz, cx * cy);
  const glm::quat q = glm::quat_cast(r);
  const glm::quat c = FrameTurn();
  const glm::quat engine = (c * q) * Inverse(c);
  const float length = std::sqrt(engine.w * engine.w + engine.x * engine.x + engine.y * engine.y + engine.z * engine.z);
  if (!(length > 0.0f)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  return glm::quat(engine.w / length, engine.x / length, engine.y / length, engine.z / length);
}

glm::vec3 RotationToEulerZUp(const glm::quat& rotation) {
  const glm::quat c = FrameTurn();
  const glm::quat q = (Inverse(c) * rotation) * c;
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  const float yaw = std::atan2(2.0f * (w * z + x * y), 1.0f - 2.0f * (z * z + y * y));
  const float a = 1.0f - 2.0f * (x * x + y * y);
  const float b = 2.0f * (w * x + y * z);
  const float pitch = std::atan2(2.0f * (w * y - x * z), std::sqrt(a * a + b * b));
  const float s = std::sin(yaw), co = std::cos(yaw);
  const float roll = std::atan2(2.0f * (w * y + x * z) * s - 2.0f * (y * z - w * x) * co,
                                (1.0f - 2.0f * (x * x + z * z)) * co - 2.0f * (x * y - w * z) * s);
  return glm::vec3(roll, pitch, yaw) * kRadToDeg;
}

}  // namespace qs
