// The velocity caps and the sleep rule. Bullet decides sleep from a body's linear and angular
// speed separately; the rule is about the speed of its points, so a body counts as still while
// |v| / linear threshold + |w| / angular threshold < 1, the angular threshold being the point
// speed over the body's radius (|v| + |w| r below the point speed).
#include "physics/BodyMotionRules.h"

#include <algorithm>

namespace qs {

namespace {

bool MovesSlowerThanItsThresholds(const btRigidBody& body) {
  const btScalar lin = std::max(body.getLinearSleepingThreshold(), btScalar(1e-6f));
  const btScalar ang = std::max(body.getAngularSleepingThreshold(), btScalar(1e-6f));
  return body.getLinearVelocity().length() / lin + body.getAngularVelocity().length() / ang < 1.0f;
}

}  // namespace

void ApplySleepRule(btRigidBody& body) {
  // Bullet's time before sleep is one global for every world; all of ours share this rule.
  gDeactivationTime = kTimeBeforeSleep;
  btVector3 centre;
  btScalar radius = 0.0f;
  if (const btCollisionShape* shape = body.getCollisionShape()) shape->getBoundingSphere(centre, radius);
  body.setSleepingThresholds(kSleepPointSpeed, kSleepPointSpeed / std::max(radius, btScalar(0.01f)));
}

bool CapVelocities(btRigidBody& body) {
  const btVector3 lin = body.getLinearVelocity();
  const btVector3 ang = body.getAngularVelocity();
  bool capped = false;
  if (lin.length2() > kMaxLinearVelocity * kMaxLinearVelocity) {
    body.setLinearVelocity(lin * (kMaxLinearVelocity / lin.length()));
    capped = true;
  }
  if (ang.length2() > kMaxAngularVelocity * kMaxAngularVelocity) {
    body.setAngularVelocity(ang * (kMaxAngularVelocity / ang.length()));
    capped = true;
  }
  return capped;
}

void CappedDynamicsWorld::integrateTransforms(btScalar timeStep) {
  for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
    btRigidBody& body = *m_nonStaticRigidBodies[i];
    const int state = body.getActivationState();
    if (body.isActive() && !body.isStaticOrKinematicObject()) CapVelocities(body);
    if (state == ISLAND_SLEEPING || state == DISABLE_DEACTIVATION) continue;
    body.setDeactivationTime(MovesSlowerThanItsThresholds(body) ? body.getDeactivationTime() + timeStep : 0.0f);
  }
  btSoftRigidDynamicsWorld::integrateTransforms(timeStep);
}

// Bullet's own pass, less its velocity test: the rest was timed in integrateTransforms.
void CappedDynamicsWorld::updateActivationState(btScalar) {
  for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
    btRigidBody& body = *m_nonStaticRigidBodies[i];
    if (!body.wantsSleeping()) {
      if (body.getActivationState() != DISABLE_DEACTIVATION) body.setActivationState(ACTIVE_TAG);
    } else if (body.isStaticOrKinematicObject()) {
      body.setActivationState(ISLAND_SLEEPING);
    } else {
      if (body.getActivationState() == ACTIVE_TAG) body.setActivationState(WANTS_DEACTIVATION);
      if (body.getActivationState() == ISLAND_SLEEPING) {
        body.setAngularVelocity(btVector3(0, 0, 0));
        body.setLinearVelocity(btVector3(0, 0, 0));
      }
    }
  }
}

}  // namespace qs
