// Friction in a joint: the two bodies' relative turning is resisted by up to a torque, as a
// joint's maximum friction torque asks. Bullet's cone-twist constraint has no such setting, so a
// ragdoll's hands and feet would roll to and fro inside their twist limits for ever and the
// ragdoll never sleep.
#pragma once

#include <BulletDynamics/ConstraintSolver/btTypedConstraint.h>

namespace qs {

class JointFriction : public btTypedConstraint {
 public:
  // Resists the turning of b relative to a with at most `torque` N m over steps of `step` seconds.
  JointFriction(btRigidBody& a, btRigidBody& b, btScalar torque, btScalar step);
  void getInfo1(btConstraintInfo1* info) override;
  void getInfo2(btConstraintInfo2* info) override;
  void setParam(int, btScalar, int) override {}
  btScalar getParam(int, int) const override { return 0.0f; }

 private:
  btScalar m_impulse;  // the most a step may carry, N m s
};

}  // namespace qs
