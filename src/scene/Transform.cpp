// Transform matrices and their decomposition.
#include "scene/Transform.h"

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtx/matrix_decompose.hpp>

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

Transform Transform::FromMatrix(const glm::mat4& m) {
  Transform t;
  glm::vec3 skew;
  glm::vec4 perspective;
  if (!glm::decompose(m, t.scale, t.rotation, t.position, skew, perspective)) return Transform{};
  t.rotation = NormalisedOrIdentity(t.rotation);
  return t;
}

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
