// The camera's derived axes and matrices, written out so they don't depend on glm's handedness or
// clip-range configuration.
#include "app/core/Camera.h"

#include <glm/geometric.hpp>

#include <cmath>

namespace qs {
namespace {

// Derives the view axes from yaw, pitch and roll, and the matrices from those axes and the lens,
// anew on each call with nothing cached. Forward comes first, RolledRight builds on it, Up is
// their cross product, and View combines them with the position. The axes and both matrices return
// or use the stored override when it is on; HalfExtents and ViewHeightAt read the lens fields in
// either case.
constexpr float kDegreesToRadians = 0.017453292f;

// The right axis before roll, then turned by roll about the view direction.
glm::vec3 RolledRight(float yaw, float roll, const glm::vec3& forward) {
  float y = yaw * kDegreesToRadians;
  glm::vec3 right(-std::sin(y), 0.0f, std::cos(y));
  if (roll != 0.0f) {  // a NaN roll takes this path too and poisons the result visibly
    float r = roll * kDegreesToRadians;
    // Positive roll tips the right axis downwards: at yaw -90 and pitch 0, a roll of 90 turns (1,
    // 0, 0) into (0, -1, 0).
    right = std::cos(r) * right - std::sin(r) * glm::cross(right, forward);
  }
  return right;
}

}  // namespace

glm::vec3 Camera::Forward() const {
  if (override_on) return override_forward;
  float y = yaw * kDegreesToRadians;
  float p = pitch * kDegreesToRadians;
  float cp = std::cos(p);
  return glm::normalize(glm::vec3(std::cos(y) * cp, std::sin(p), std::sin(y) * cp));
}

glm::vec3 Camera::Right() const {
  if (override_on) return glm::normalize(glm::cross(override_forward, override_up));
  return RolledRight(yaw, roll, Forward());
}

glm::vec3 Camera::Up() const {
  if (override_on) return override_up;
  glm::vec3 forward = Forward();
  return glm::cross(RolledRight(yaw, roll, forward), forward);
}

glm::mat4 Camera::View() const {
  if (override_on) return override_view;
  glm::vec3 f = glm::normalize(Forward());  // target - eye is forward itself
  glm::vec3 s = glm::normalize(glm::cross(f, Up()));
  glm::vec3 u = glm::cross(s, f);
  glm::mat4 m(1.0f);  // m[column][row]
  m[0][0] = s.x; m[1][0] = s.y; m[2][0] = s.z;
  m[0][1] = u.x; m[1][1] = u.y; m[2][1] = u.z;
  // Forward is negated because view space looks along -Z: from the default position and angles,
  // the world's origin lands at z -5.
  m[0][2] = -f.x; m[1][2] = -f.y; m[2][2] = -f.z;
  m[3][0] = -glm::dot(s, position);
  m[3][1] = -glm::dot(u, position);
  m[3][2] = glm::dot(f, position);
  return m;
}

glm::mat4 Camera::Projection(float aspect) const {
  if (override_on) return override_projection;
  // Both projections divide by this, so the two planes must differ.
  float depth = far_plane - near_plane;
  glm::mat4 m(0.0f);
  if (ortho) {
    float h = ortho_size / 2.0f;
    float w = h * aspect;
    m[0][0] = 1.0f / w;
    m[1][1] = 1.0f / h;
    m[2][2] = -2.0f / depth;
    m[3][2] = -(far_plane + near_plane) / depth;
    m[3][3] = 1.0f;
    return m;
  }
  float t = std::tan((fov + fov_offset) * kDegreesToRadians / 2.0f);
  m[0][0] = 1.0f / (aspect * t);
  m[1][1] = 1.0f / t;
  m[2][2] = -(far_plane + near_plane) / depth;
  // Puts the distance ahead of the camera into w, so the later divide shrinks far things and maps
  // the near plane to -1 and the far plane to 1.
  m[2][3] = -1.0f;
  m[3][2] = -2.0f * far_plane * near_plane / depth;
  return m;
}

glm::vec2 Camera::HalfExtents(float distance, float aspect) const {
  // With a field of view of 90 degrees, distance 10 and aspect 1.5, this gives 10 and the result
  // is (15, 10).
  float h = ortho ? ortho_size / 2.0f : std::tan((fov + fov_offset) * kDegreesToRadians / 2.0f) * distance;
  return glm::vec2(h * aspect, h);
}

float Camera::ViewHeightAt(float distance) const {
  if (ortho) return ortho_size;
  return 2.0f * std::tan((fov + fov_offset) * kDegreesToRadians / 2.0f) * distance;
}

}  // namespace qs
