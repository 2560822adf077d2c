// The Bullet constraint of one joint: its frame turned into each body's frame, the type's limits,
// clamps and motor. Kept apart from the joints' bookkeeping (Joints.cpp), which only decides when a
// joint is made and broken.
#pragma once

#include <memory>

#include <glm/vec3.hpp>

class btRigidBody;
class btTypedConstraint;

namespace qs {

struct Joint;

// The world frame a constraint is built around: the anchor and three orthonormal axes.
struct JointFrame {
  glm::vec3 position{0.0f};
  glm::vec3 axis{1.0f, 0.0f, 0.0f};
  glm::vec3 normal{0.0f, 0.0f, -1.0f};
  glm::vec3 binormal{0.0f, 1.0f, 0.0f};
};

// The joint's frame made orthonormal (a zero or parallel axis is replaced by a perpendicular one).
JointFrame OrthonormalFrame(const Joint& joint);

// True when every number a constraint is built from is finite.
bool JointIsFinite(const Joint& joint);

// True when end A is Bullet's second body: a world end comes first (so angles and positions count
// A's motion against the world, with the signs the level's ranges mean), except for the distance
// joint, which is symmetric.
bool EndAIsSecond(const Joint& joint, bool bIsWorld);

// The constraint between end A and end B (btTypedConstraint::getFixedBody() for the world), in the
// order EndAIsSecond gives; null for a type outside 0..8.
std::unique_ptr<btTypedConstraint> MakeJointConstraint(const Joint& joint, const JointFrame& frame, btRigidBody& a,
                                                       btRigidBody& b, bool bIsWorld);

// Writes `enabled` and the motor of the hinge, motor and slider joints into the constraint.
void ApplyJointState(const Joint& joint, btTypedConstraint& constraint);

}  // namespace qs
