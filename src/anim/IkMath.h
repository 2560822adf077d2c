// The rotation maths the IK solvers share: shortest-arc turns, the spherical blend with its linear
// fall-back, turn angles, and world reads fresh from the Transforms. Internal to src/anim.
#pragma once

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/Scene.h"

namespace qs::anim {

inline const glm::quat kIdentity(1.0f, 0.0f, 0.0f, 0.0f);

inline glm::quat NormalisedOrIdentity(const glm::quat& q) {
  const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return len > 0.0f ? q / len : kIdentity;
}

// The shortest-arc turn of unit vector u onto unit vector v.
inline glm::quat UnitRotation(glm::vec3 u, glm::vec3 v) {
  const float d = glm::dot(u, v);
  if (d >= 0.9999999f) return kIdentity;
  if (d < -0.9999999f) {
    glm::vec3 axis = glm::cross(glm::vec3(0.0f, 0.0f, 1.0f), u);
    if (glm::dot(axis, axis) < 1.1920929e-7f) axis = glm::cross(glm::vec3(1.0f, 0.0f, 0.0f), u);
    axis = glm::normalize(axis);
    return glm::quat(0.0f, axis.x, axis.y, axis.z);
  }
  const float s = std::sqrt(2.0f * (1.0f + d));
  const glm::vec3 c = glm::cross(u, v) / s;
  return glm::quat(s * 0.5f, c.x, c.y, c.z);
}

// Spherical blend along the shorter arc; linear above a cosine of 0.9999999. Not normalised.
inline glm::quat Slerp(const glm::quat& a, glm::quat b, float t) {
  float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  if (d < 0.0f) {
    b = -b;
    d = -d;
  }
  if (d > 0.9999999f) return a * (1.0f - t) + b * t;
  const float theta = std::acos(std::min(d, 1.0f));
  const float s = std::sin(theta);
  return a * (std::sin((1.0f - t) * theta) / s) + b * (std::sin(t * theta) / s);
}

// The angle of a unit turn, precise both near 0 and near a half turn.
inline float TurnAngle(const glm::quat& q) {
  if (std::fabs(q.w) > 0.87758255f) {
    const float a = 2.0f * std::asin(std::min(glm::length(glm::vec3(q.x, q.y, q.z)), 1.0f));
    return q.w < 0.0f ? 6.28318531f - a : a;
  }
  return 2.0f * std::acos(std::clamp(q.w, -1.0f, 1.0f));
}

inline glm::vec3 WorldPosition(const Scene& scene, Entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }
inline glm::quat WorldRotation(const Scene& scene, Entity e) { return RotationOf(scene.WorldMatrix(e)); }

}  // namespace qs::anim
