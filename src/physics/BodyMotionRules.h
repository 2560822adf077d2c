// How fast a body may move and when it may sleep, shared by every maker of dynamic bodies: the
// velocity caps and the sleep rule of the body settings, which Bullet's own defaults (no cap, sleep
// below 0.8 m/s and 1 rad/s after 2 s) would otherwise decide. Main thread, like the world.
#pragma once

#include <vector>

#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>

namespace qs {

inline constexpr float kMaxLinearVelocity = 500.0f;     // m/s
inline constexpr float kMaxAngularVelocity = 47.12389f;  // rad/s (15 pi)
inline constexpr float kSleepPointSpeed = 0.03f;         // m/s, every point of the body
inline constexpr float kTimeBeforeSleep = 0.5f;          // s

// Sets the body's sleep thresholds so that it may sleep only while no point of it (out to its
// bounding sphere) moves faster than kSleepPointSpeed; call once its shape is set.
void ApplySleepRule(btRigidBody& body);

// Scales the body's velocities down to the caps; true when it changed them.
bool CapVelocities(btRigidBody& body);

// The soft-rigid world that caps its moving bodies after the solver, right before their motion is
// integrated, so that no contact, joint or push moves them faster than the caps; and that times
// their rest by the point rule once the actions (the vehicles' wheels) have run. Bodies with a motion threshold (linear cast) that move
// further than it in a step are cast along their path and stop at the first static or kinematic
// surface, so that no push sends them through a floor.
class CappedDynamicsWorld : public btSoftRigidDynamicsWorld {
 public:
  using btSoftRigidDynamicsWorld::btSoftRigidDynamicsWorld;

 protected:
  void integrateTransforms(btScalar timeStep) override;
  void updateActivationState(btScalar timeStep) override;

 private:
  struct LinearCast {
    btRigidBody* body;
    btVector3 from;  // its centre of mass before the step's move
  };
  void StopAtStandingWorld(btRigidBody& body, const btVector3& from);
  std::vector<LinearCast> m_casts;
};

}  // namespace qs
