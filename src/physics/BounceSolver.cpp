// Each approaching contact's restitution, from the gap or overlap the step found it at: bounced
// from there with the restitution times the approach speed, and not at all when the body would not
// reach the surface within the step.
#include "physics/BounceSolver.h"

#include <algorithm>
#include <cmath>

#include <btBulletDynamicsCommon.h>

namespace qs {

namespace {

// m: a gap or overlap this small changes a bounce by under a percent of its speed.
constexpr float kTouching = 1e-4f;

// Null for what never moves (the level's static bodies), so their side costs nothing.
const btRigidBody* Moving(const btCollisionObject* object) {
  return object->isStaticObject() ? nullptr : btRigidBody::upcast(object);
}

btVector3 PointVelocity(const btRigidBody* body, const btVector3& point) {
  return body ? body->getVelocityInLocalPoint(point - body->getCenterOfMassPosition()) : btVector3(0, 0, 0);
}

btVector3 Gravity(const btRigidBody* body) {
  return body && body->getInvMass() > 0.0f ? body->getGravity() : btVector3(0, 0, 0);
}

// The restitution that makes Bullet's target speed `wanted` for this contact.
float Restitution(const btManifoldPoint& cp, const btRigidBody* a, const btRigidBody* b, float restitution,
                  const btContactSolverInfo& info) {
  // Touching (a resting contact, or one caught exactly): Bullet's bounce is already right.
  const float gap = cp.getDistance() + info.m_linearSlop;
  if (std::abs(gap) <= kTouching) return restitution;
  const btVector3& n = cp.m_normalWorldOnB;
  const float approach = -n.dot(PointVelocity(a, cp.getPositionWorldOnA()) - PointVelocity(b, cp.getPositionWorldOnB()));
  if (approach < info.m_restitutionVelocityThreshold) return restitution;  // no bounce: leave it be
  const float dt = info.m_timeStep;
  const float pull = -n.dot(Gravity(a) - Gravity(b));  // gravity closing the gap
  const float wanted = restitution * approach;
  if (gap > 0.0f) {
    // Short of the surface: Bullet takes gap / dt off the bounce; none unless the step gets there.
    if ((approach + std::max(0.0f, pull) * dt) * dt < gap) return 0.0f;
    return (wanted + gap / dt) / approach;
  }
  if (!info.m_splitImpulse || gap > info.m_splitImpulsePenetrationThreshold) {
    // A shallow overlap: Bullet adds its correction to the bounce.
    return std::max(0.0f, wanted - info.m_erp * -gap / dt) / approach;
  }
  return restitution;  // a deep one is pushed out apart from the velocities
}

// A stack carries its weight through one contact after another, twenty in a row for twenty
// boxes, which Bullet's ten passes warm-started at 85 % never settle: the stack bounces, walks
// sideways and topples. Where moving bodies rest on each other, impulses are carried whole from
// step to step and the passes go on until they stop changing. Groups with joints keep the
// joints' own tuning (rope holds, ragdoll friction), and a body alone on the floor Bullet's.
constexpr int kStackPasses = 100;
constexpr float kStackSettled = 1e-8f;  // (N s)^2: the largest squared change of a pass

bool HoldsAStack(btPersistentManifold** manifolds, int numManifolds, int numConstraints) {
  if (numConstraints > 0) return false;
  for (int m = 0; m < numManifolds; ++m) {
    const btPersistentManifold& manifold = *manifolds[m];
    if (manifold.getNumContacts() > 0 && !manifold.getBody0()->isStaticOrKinematicObject() &&
        !manifold.getBody1()->isStaticOrKinematicObject()) {
      return true;
    }
  }
  return false;
}

}  // namespace

float CombinedRestitution(const btCollisionObject& a, const btCollisionObject& b) {
  return std::max(a.getRestitution(), b.getRestitution());
}

btScalar BounceSolver::solveGroup(btCollisionObject** bodies, int numBodies, btPersistentManifold** manifolds,
                                  int numManifolds, btTypedConstraint** constraints, int numConstraints,
                                  const btContactSolverInfo& info, btIDebugDraw* debugDrawer, btDispatcher* dispatcher) {
  for (int m = 0; m < numManifolds; ++m) {
    btPersistentManifold& manifold = *manifolds[m];
    const btRigidBody* a = Moving(manifold.getBody0());
    const btRigidBody* b = Moving(manifold.getBody1());
    const float restitution = CombinedRestitution(*manifold.getBody0(), *manifold.getBody1());
    for (int i = 0; i < manifold.getNumContacts(); ++i) {
      btManifoldPoint& cp = manifold.getContactPoint(i);
      cp.m_combinedRestitution = restitution > 0.0f ? Restitution(cp, a, b, restitution, info) : 0.0f;
    }
  }
  if (HoldsAStack(manifolds, numManifolds, numConstraints)) {
    btContactSolverInfo stack = info;
    stack.m_numIterations = std::max(info.m_numIterations, kStackPasses);
    stack.m_leastSquaresResidualThreshold = kStackSettled;
    stack.m_warmstartingFactor = 1.0f;
    return btSequentialImpulseConstraintSolver::solveGroup(bodies, numBodies, manifolds, numManifolds, constraints,
                                                           numConstraints, stack, debugDrawer, dispatcher);
  }
  return btSequentialImpulseConstraintSolver::solveGroup(bodies, numBodies, manifolds, numManifolds, constraints,
                                                         numConstraints, info, debugDrawer, dispatcher);
}

}  // namespace qs
