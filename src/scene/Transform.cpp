// Transform matrices and their decomposition.
#include "scene/Transform.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

namespace qs {

namespace {

glm::quat NormalisedOrIdentity(const glm::quat& q) {
  const float len = glm::length(q);
  if (!(len > 0.0f)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  return q / len;
}

}  // namespace

glm::mat4 Transform::Matrix() const {
  glm::mat4 m = glm::mat4_cast(rotation);
  m[0] *= scale.x;
  m[1] *= scale.y;
  m[2] *= scale.z;
  m[3] = glm::vec4(position, 1.0f);
  return m;
}

std::optional<Transform> Transform::Split(const glm::mat4& m) {
  // In doubles, so a scale of 1e-20 (its square below a float's least) still has a length; glm's
  // decompose refuses any determinant under a float's epsilon, a scale below about 0.005.
  if (m[0][3] != 0.0f || m[1][3] != 0.0f || m[2][3] != 0.0f || !(m[3][3] != 0.0f)) return std::nullopt;
  const double w = m[3][3];
  glm::dvec3 axis[3];
  for (int c = 0; c < 3; ++c) axis[c] = glm::dvec3(glm::vec3(m[c])) / w;
  // Gram-Schmidt: skew goes, each axis keeps its length along the one before.
  glm::dvec3 scale;
  for (int c = 0; c < 3; ++c) {
    const double given = glm::length(axis[c]);
    for (int k = 0; k < c; ++k) axis[c] -= glm::dot(axis[k], axis[c]) * axis[k];
    const double len = glm::length(axis[c]);
    // What is left of an axis parallel to those before is rounding, not a direction.
    if (!(len > 1e-6 * given) || !std::isfinite(len)) return std::nullopt;
    scale[c] = len;
    axis[c] /= len;
  }
  if (glm::dot(axis[0], glm::cross(axis[1], axis[2])) < 0.0) {  // a mirror: every axis negated, as glm does
    scale = -scale;
    for (glm::dvec3& a : axis) a = -a;
  }
  Transform t;
  t.position = glm::vec3(glm::dvec3(glm::vec3(m[3])) / w);
  t.scale = glm::vec3(scale);
  t.rotation = NormalisedOrIdentity(glm::quat(glm::quat_cast(glm::dmat3(axis[0], axis[1], axis[2]))));
  const bool finite = std::isfinite(t.position.x) && std::isfinite(t.position.y) && std::isfinite(t.position.z) &&
                      std::isfinite(t.scale.x) && std::isfinite(t.scale.y) && std::isfinite(t.scale.z) &&
                      t.scale.x != 0.0f && t.scale.y != 0.0f && t.scale.z != 0.0f;
  if (!finite) return std::nullopt;
  return t;
}

Transform Transform::FromMatrix(const glm::mat4& m) { return Split(m).value_or(Transform{}); }

glm::quat RotationOf(const glm::mat4& m) {
  glm::mat3 r;
  for (int c = 0; c < 3; ++c) {
    glm::vec3 axis(m[c]);
    const float len = glm::length(axis);
    r[c] = len > 1e-8f ? axis / len : axis;
  }
  return NormalisedOrIdentity(glm::quat_cast(r));
}

glm::vec3 ScaleOf(const glm::mat4& m) {
  return glm::vec3(glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])),
                   glm::length(glm::vec3(m[2])));
}

}  // namespace qs
