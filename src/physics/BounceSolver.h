// Bullet's contact solver with bounces that keep their height. Bullet adds two terms to a bounce's
// target speed: a contact found a little short of the surface takes the gap off it (the bounce
// loses height) and one found a little inside adds the push that corrects the overlap (it gains),
// so a ball of restitution 1 rose higher or lower from bounce to bounce by where the step caught
// it. Before each solve, every approaching contact's restitution is set so that the body leaves
// where it is with the restitution's own share of its approach speed.
#pragma once

#include <BulletDynamics/ConstraintSolver/btSequentialImpulseConstraintSolver.h>

namespace qs {

// The restitution of a contact between two objects: the larger of theirs.
float CombinedRestitution(const btCollisionObject& a, const btCollisionObject& b);

class BounceSolver : public btSequentialImpulseConstraintSolver {
 public:
  btScalar solveGroup(btCollisionObject** bodies, int numBodies, btPersistentManifold** manifolds, int numManifolds,
                      btTypedConstraint** constraints, int numConstraints, const btContactSolverInfo& info,
                      btIDebugDraw* debugDrawer, btDispatcher* dispatcher) override;
};

}  // namespace qs
