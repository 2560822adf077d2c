// Collider shapes made from an entity's geometry, its sprite or a primitive kind, with the centre
// of mass the body turns about and the simple volume that buoyancy measures. Internal to physics.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "physics/PhysicsComponents.h"

class btCollisionShape;
class btTriangleIndexVertexArray;
struct btTriangleInfoMap;

namespace qs {

struct ColliderGeometry;
struct Sprite;

// A made collider. The library's shape sits in the body's own frame, whose origin is the centre
// of mass; centerOfMass says where that origin lies in the entity's space.
struct BodyShape {
  BodyShape();
  ~BodyShape();
  BodyShape(const BodyShape&) = delete;
  BodyShape& operator=(const BodyShape&) = delete;

  btCollisionShape* collision = nullptr;
  ColliderShape kind = ColliderShape::Box;  // what was made: a failed hull says Box
  glm::vec3 centerOfMass{0.0f};             // entity space
  glm::vec3 boundsMin{-0.5f}, boundsMax{0.5f};  // entity space, scale applied
  float convexRadius = 0.0f;

  // The closed surface buoyancy measures, in the body's frame, outward wound (three corners a
  // triangle); empty for a sphere, which is measured exactly.
  std::vector<glm::vec3> volumeTriangles;
  glm::vec3 sphereCenter{0.0f};
  float sphereRadius = 0.0f;
  float volume = 0.0f;  // of the measured surface, m^3

  // Mesh colliders only: the baked triangles (scale applied, winding outward).
  std::vector<glm::vec3> meshPoints;
  std::vector<int> meshIndices;

  std::vector<std::unique_ptr<btCollisionShape>> owned;  // the shape and any wrapper
  std::shared_ptr<btCollisionShape> shared;  // a box shape used by every body of its size and margin
  std::unique_ptr<btTriangleIndexVertexArray> meshArrays;
  // Which mesh edges are inner ones, so contacts sliding over them keep the face's normal.
  std::unique_ptr<btTriangleInfoMap> meshEdges;
};

// A shape, or the text of why it could not be made.
struct ShapeResult {
  std::unique_ptr<BodyShape> shape;
  std::string error;
};

// The collider of the given kind from the entity's geometry (or, without one, its sprite's box;
// without either, a unit cube), scale baked in; an error text for a mesh without valid triangles.
ShapeResult MakeShape(const ColliderGeometry* geometry, const Sprite* sprite, glm::vec3 scale,
                      ColliderShape kind);

// A box of half extents h around centre c (entity space) with the given convex radius.
ShapeResult MakeBoxShape(glm::vec3 h, glm::vec3 c, float convexRadius);

// Moves the centre of mass to com (entity space) while the collider stays where it is.
void MoveCenterOfMass(BodyShape& shape, glm::vec3 com);

}  // namespace qs
