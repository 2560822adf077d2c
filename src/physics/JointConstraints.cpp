// Each joint type on Bullet's constraints. Frames are built in world space around the joint's
// anchor and axes, then carried into each body's centre-of-mass frame. The six-axis constraint's
// convention differs from the joint's: there lower = upper locks an axis and lower > upper frees it.
#include "physics/JointConstraints.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include <btBulletDynamicsCommon.h>

#include "physics/DistanceConstraint.h"
#include "physics/PhysicsComponents.h"
#include "physics/PointConstraint.h"

namespace qs {

namespace {

constexpr float kDegrees = 3.14159265358979f / 180.0f;
constexpr float kPi = 3.14159265358979f;
constexpr float kFixedStepRate = 60.0f;
constexpr float kUnlimited = 1e30f;

btVector3 Bt(glm::vec3 v) { return btVector3(v.x, v.y, v.z); }

bool Finite(float f) { return std::isfinite(f); }
bool Finite(glm::vec3 v) { return Finite(v.x) && Finite(v.y) && Finite(v.z); }

// A world frame whose X, Y and Z axes are the three given columns.
btTransform WorldFrame(glm::vec3 origin, glm::vec3 x, glm::vec3 y, glm::vec3 z) {
  return btTransform(btMatrix3x3(x.x, y.x, z.x, x.y, y.y, z.y, x.z, y.z, z.z), Bt(origin));
}

btTransform InBody(const btRigidBody& body, const btTransform& world) {
  return body.getCenterOfMassTransform().inverse() * world;
}

glm::vec3 AnyPerpendicular(glm::vec3 v) {
  const glm::vec3 other = std::abs(v.x) < 0.9f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
  return glm::normalize(glm::cross(v, other));
}

// The six-axis constraint's two states besides a range.
void Lock(btGeneric6DofSpring2Constraint& c, int axis) { c.setLimit(axis, 0.0f, 0.0f); }
void Free(btGeneric6DofSpring2Constraint& c, int axis) { c.setLimit(axis, 1.0f, -1.0f); }

// A rotation range in degrees, kept where the six-axis constraint can hold it: its middle axis
// (Y, rotation order XYZ) stops at plus and minus 90 degrees.
void AngularRange(btGeneric6DofSpring2Constraint& c, int axis, float lo, float hi) {
  const float reach = axis == 4 ? kPi / 2.0f : kPi;
  c.setLimit(axis, std::clamp(lo * kDegrees, -reach, reach), std::clamp(hi * kDegrees, -reach, reach));
}

std::unique_ptr<btTypedConstraint> Piston(const Joint& j, btRigidBody& a, btRigidBody& b, const btTransform& fa,
                                          const btTransform& fb) {
  auto c = std::make_unique<btGeneric6DofSpring2Constraint>(a, b, fa, fb, RO_XYZ);
  if (j.has_linear_range) {
    c->setLimit(0, std::min(j.linear_low, j.linear_high), std::max(j.linear_low, j.linear_high));
  } else {
    Free(*c, 0);
  }
  if (j.has_angular_range) {
    AngularRange(*c, 3, std::min(j.angular_low, j.angular_high), std::max(j.angular_low, j.angular_high));
  } else {
    Free(*c, 3);
  }
  for (int axis : {1, 2, 4, 5}) Lock(*c, axis);
  return c;
}

std::unique_ptr<btTypedConstraint> Generic(const Joint& j, btRigidBody& a, btRigidBody& b, const btTransform& fa,
                                           const btTransform& fb) {
  auto c = std::make_unique<btGeneric6DofSpring2Constraint>(a, b, fa, fb, RO_XYZ);
  for (int i = 0; i < 3; ++i) {
    const float lo = j.linear_lower[i], hi = j.linear_upper[i];
    if (lo > hi) {
      Free(*c, i);
    } else {
      c->setLimit(i, lo, hi);
    }
    if (j.spring_stiffness[i] > 0.0f && lo < hi) {
      // A soft stop: the error reduction and mixing of a spring k with damper c over one step.
      const float h = 1.0f / kFixedStepRate;
      const float k = j.spring_stiffness[i], d = std::max(0.0f, j.spring_damping[i]);
      c->setParam(BT_CONSTRAINT_STOP_ERP, h * k / (h * k + d), i);
      c->setParam(BT_CONSTRAINT_STOP_CFM, 1.0f / (h * k + d), i);
    }
    const float alo = j.angular_lower[i], ahi = j.angular_upper[i];
    if (alo > ahi) {
      Free(*c, 3 + i);
    } else {
      AngularRange(*c, 3 + i, alo, ahi);
    }
  }
  return c;
}

}  // namespace

JointFrame OrthonormalFrame(const Joint& joint) {
  JointFrame f;
  f.position = joint.position;
  const float axisLength = glm::length(joint.axis);
  f.axis = axisLength > 1e-6f ? joint.axis / axisLength : glm::vec3(1, 0, 0);
  const glm::vec3 normal = joint.normal - f.axis * glm::dot(joint.normal, f.axis);
  const float normalLength = glm::length(normal);
  f.normal = normalLength > 1e-6f ? normal / normalLength : AnyPerpendicular(f.axis);
  f.binormal = glm::cross(f.axis, f.normal);
  return f;
}

bool JointIsFinite(const Joint& j) {
  return Finite(j.position) && Finite(j.axis) && Finite(j.normal) && Finite(j.binormal) && Finite(j.angular_low) &&
         Finite(j.angular_high) && Finite(j.linear_low) && Finite(j.linear_high) && Finite(j.swing) &&
         Finite(j.twist) && Finite(j.linear_lower) && Finite(j.linear_upper) && Finite(j.angular_lower) &&
         Finite(j.angular_upper) && Finite(j.spring_stiffness) && Finite(j.spring_damping) &&
         Finite(j.motor_target) && Finite(j.motor_max);
}

bool EndAIsSecond(const Joint& joint, bool bIsWorld) {
  return bIsWorld && joint.type != static_cast<uint32_t>(JointType::Distance);
}

std::unique_ptr<btTypedConstraint> MakeJointConstraint(const Joint& j, const JointFrame& f, btRigidBody& endA,
                                                       btRigidBody& endB, bool bIsWorld) {
  const bool swap = EndAIsSecond(j, bIsWorld);
  btRigidBody& a = swap ? endB : endA;
  btRigidBody& b = swap ? endA : endB;
  const btTransform world = WorldFrame(f.position, f.axis, f.normal, f.binormal);
  const btTransform fa = InBody(a, world), fb = InBody(b, world);

  switch (static_cast<JointType>(j.type)) {
    case JointType::Fixed:
      return std::make_unique<btFixedConstraint>(a, b, fa, fb);
    case JointType::Point:
      return std::make_unique<PointConstraint>(a, b, fa.getOrigin(), fb.getOrigin());
    case JointType::Hinge:
    case JointType::Motor: {
      // Bullet turns about the frame's Z and measures from its X: the hinge turns about binormal
      // from axis, the motor about axis from normal.
      const bool motor = j.type == static_cast<uint32_t>(JointType::Motor);
      const btTransform frame =
          motor ? WorldFrame(f.position, f.normal, f.binormal, f.axis) : world;
      auto c = std::make_unique<btHingeConstraint>(a, b, InBody(a, frame), InBody(b, frame), false);
      if (!motor && j.has_angular_range) {
        const float lo = std::clamp(std::min(j.angular_low, j.angular_high) * kDegrees, -kPi, 0.0f);
        const float hi = std::clamp(std::max(j.angular_low, j.angular_high) * kDegrees, 0.0f, kPi);
        // Bullet's angle is its first body's turn against its second: the other way round.
        c->setLimit(-hi, -lo);
      }
      return c;
    }
    case JointType::Slider: {
      auto c = std::make_unique<btSliderConstraint>(a, b, fa, fb, true);
      if (j.has_linear_range) {
        c->setLowerLinLimit(std::min({0.0f, j.linear_low, j.linear_high}));
        c->setUpperLinLimit(std::max({0.0f, j.linear_low, j.linear_high}));
      } else {
        c->setLowerLinLimit(1.0f);  // lower above upper: free
        c->setUpperLinLimit(-1.0f);
      }
      return c;
    }
    case JointType::Piston:
      return Piston(j, a, b, fa, fb);
    case JointType::Cone: {
      auto c = std::make_unique<btConeTwistConstraint>(a, b, fa, fb);
      const float swing = std::clamp(j.swing, 0.0f, 179.0f) * kDegrees;
      const float twist = std::clamp(j.twist, 0.0f, 179.0f) * kDegrees;
      c->setLimit(swing, swing, twist);
      return c;
    }
    case JointType::Generic:
      return Generic(j, a, b, fa, fb);
    case JointType::Distance: {
      // Between A's centre of mass and the anchor, fixed on B (or in the world).
      const btVector3 com = a.getCenterOfMassPosition();
      float lo = 0.0f, hi = (Bt(f.position) - com).length();
      if (j.linear_low > 0.0f || j.linear_high > 0.0f) {
        lo = std::max(0.0f, std::min(j.linear_low, j.linear_high));
        hi = std::max(j.linear_low, j.linear_high);
      }
      return std::make_unique<DistanceConstraint>(a, b, btVector3(0, 0, 0), fb.getOrigin(), lo, hi);
    }
  }
  return nullptr;
}

void ApplyJointState(const Joint& j, btTypedConstraint& constraint) {
  constraint.setEnabled(j.enabled != 0);
  const bool on = j.motor_target != 0.0f;
  switch (static_cast<JointType>(j.type)) {
    case JointType::Hinge:
    case JointType::Motor: {
      auto& hinge = static_cast<btHingeConstraint&>(constraint);
      // The motor's torque limit over one fixed step is the impulse Bullet caps.
      const float impulse = j.motor_max > 0.0f ? j.motor_max / kFixedStepRate : kUnlimited;
      // Bullet drives its first body against its second; the joint's speed is the second's.
      hinge.enableAngularMotor(on, -j.motor_target * kDegrees, impulse);
      break;
    }
    case JointType::Slider: {
      auto& slider = static_cast<btSliderConstraint&>(constraint);
      slider.setPoweredLinMotor(on);
      slider.setTargetLinMotorVelocity(j.motor_target);
      slider.setMaxLinMotorForce(j.motor_max > 0.0f ? j.motor_max : kUnlimited);
      break;
    }
    default:
      break;
  }
}

}  // namespace qs
