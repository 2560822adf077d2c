// The velocity caps and the sleep rule. Bullet decides sleep from a body's linear and angular
// speed separately; the rule is about the speed of its points, so a body counts as still while
// |v| / linear threshold + |w| / angular threshold < 1, the angular threshold being the point
// speed over the body's radius (|v| + |w| r below the point speed).
#include "physics/BodyMotionRules.h"

#include <algorithm>

namespace qs {

namespace {

// The standing world a fast body is cast against: static and kinematic bodies that push back.
struct StandingWorldCast : btCollisionWorld::ClosestConvexResultCallback {
  StandingWorldCast(const btRigidBody& self, const btVector3& from, const btVector3& to)
      : ClosestConvexResultCallback(from, to), m_self(self) {
    m_collisionFilterGroup = self.getBroadphaseHandle()->m_collisionFilterGroup;
    m_collisionFilterMask = self.getBroadphaseHandle()->m_collisionFilterMask;
  }
  bool needsCollision(btBroadphaseProxy* proxy) const override {
    if (!ClosestConvexResultCallback::needsCollision(proxy)) return false;
    const auto* other = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    return other != &m_self && other->isStaticOrKinematicObject() && other->hasContactResponse();
  }
  const btRigidBody& m_self;
};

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
  m_casts.clear();
  for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
    btRigidBody& body = *m_nonStaticRigidBodies[i];
    if (body.isActive() && !body.isStaticOrKinematicObject()) {
      CapVelocities(body);
      const btScalar reach = body.getCcdMotionThreshold();
      if (reach > 0.0f && body.getCollisionShape()->isConvex() && body.getBroadphaseHandle() &&
          (body.getLinearVelocity() * timeStep).length2() > reach * reach) {
        m_casts.push_back({&body, body.getWorldTransform().getOrigin()});
      }
    }
  }
  btSoftRigidDynamicsWorld::integrateTransforms(timeStep);
  for (const LinearCast& c : m_casts) StopAtStandingWorld(*c.body, c.from);
}

// A body that moved further than its own thickness in the step is cast, its own shape along its
// path, against the standing world, and stops where it first touches it (Bullet's own sweep uses
// a sphere of half that thickness, which lets a capsule or a long box end up inside or beyond a
// floor); what the step left of its velocity into that surface goes.
void CappedDynamicsWorld::StopAtStandingWorld(btRigidBody& body, const btVector3& from) {
  btTransform end = body.getWorldTransform();
  const btVector3 motion = end.getOrigin() - from;
  btTransform start = end;
  start.setOrigin(from);
  StandingWorldCast cast(body, from, end.getOrigin());
  convexSweepTest(static_cast<const btConvexShape*>(body.getCollisionShape()), start, end, cast, getDispatchInfo().m_allowedCcdPenetration);
  if (!cast.hasHit()) return;
  const btVector3 n = cast.m_hitNormalWorld.normalized();
  const btScalar into = -motion.dot(n);
  // Shallow approaches are the contact solver's; only a step that would bury the body is stopped.
  if (into <= body.getCcdMotionThreshold() * 0.5f) return;
  const btVector3 along = motion + n * into;  // the rest of the motion, slid along the surface
  end.setOrigin(from + motion * cast.m_closestHitFraction + along * (1.0f - cast.m_closestHitFraction));
  body.setWorldTransform(end);
  body.setInterpolationWorldTransform(end);
  const btVector3 v = body.getLinearVelocity();
  const btScalar vn = v.dot(n);
  if (vn < 0.0f) body.setLinearVelocity(v - n * vn);
}

// Bullet's own pass with the point rule for its velocity test. It runs after the actions, so a
// parked vehicle's wheels have already taken back what gravity gave it this step.
void CappedDynamicsWorld::updateActivationState(btScalar timeStep) {
  for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
    btRigidBody& body = *m_nonStaticRigidBodies[i];
    const int state = body.getActivationState();
    if (state != ISLAND_SLEEPING && state != DISABLE_DEACTIVATION) {
      body.setDeactivationTime(MovesSlowerThanItsThresholds(body) ? body.getDeactivationTime() + timeStep : 0.0f);
    }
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
