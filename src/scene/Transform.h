// Local and world placement of an entity, and the small matrix helpers the engine shares.
// Matrices are glm's column-major 4 x 4 floats; a transform's matrix is T x R x S.
#pragma once

#include <cstdint>
#include <optional>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

// Position, rotation (quaternion stored x, y, z, w) and scale relative to the parent.
struct Transform {
  glm::vec3 position{0.0f, 0.0f, 0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // glm takes (w, x, y, z): this is the identity
  glm::vec3 scale{1.0f, 1.0f, 1.0f};

  // T x R x S; the quaternion is used as stored, not normalised.
  glm::mat4 Matrix() const;
  // Splits a matrix into translation, rotation and scale (skew and perspective dropped);
  // the identity transform when the matrix can't be decomposed.
  static Transform FromMatrix(const glm::mat4& m);
  // The same split, or nothing when the matrix has no such parts: a projective row, a zero or
  // collapsed axis, or a part a float can't hold. Any scale a float holds is kept, however small.
  static std::optional<Transform> Split(const glm::mat4& m);

  // Exact comparison of all ten floats (-0 equals +0, NaN never equals).
  bool operator==(const Transform& o) const {
    return position.x == o.position.x && position.y == o.position.y && position.z == o.position.z &&
           rotation.x == o.rotation.x && rotation.y == o.rotation.y && rotation.z == o.rotation.z &&
           rotation.w == o.rotation.w && scale.x == o.scale.x && scale.y == o.scale.y &&
           scale.z == o.scale.z;
  }
  bool operator!=(const Transform& o) const { return !(*this == o); }
};

// The world matrix and what it was last computed from; refreshed by qs::Scene::UpdateWorldTransforms.
// What the update compares comes first, so an unchanged entity costs one cache line of it.
struct WorldTransform {
  uint32_t visited_frame = 0;  // transform frame of the last visit
  uint32_t changed_frame = 0;  // transform frame of the last recompute; 0: never
  Transform cached_local;
  Entity cached_parent = NullEntity;
  glm::mat4 world{1.0f};
};

// The rotation of a matrix's first three columns, each normalised when longer than 1e-8.
glm::quat RotationOf(const glm::mat4& m);
// The lengths of the first three columns.
glm::vec3 ScaleOf(const glm::mat4& m);

}  // namespace qs
