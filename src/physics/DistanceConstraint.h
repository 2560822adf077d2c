// A distance joint on Bullet, which has none of its own: one row along the line between a point
// on body A and a point on body B (or in the world), pushing only when the distance leaves
// [minimum, maximum]. Main thread only, as every constraint.
#pragma once

#include <BulletDynamics/ConstraintSolver/btTypedConstraint.h>

namespace qs {

class DistanceConstraint : public btTypedConstraint {
 public:
  // Between pivotInA on A and pivotInB on B, each in its body's centre-of-mass frame.
  DistanceConstraint(btRigidBody& a, btRigidBody& b, const btVector3& pivotInA, const btVector3& pivotInB,
                     btScalar minimum, btScalar maximum);

  btScalar Minimum() const { return m_minimum; }
  btScalar Maximum() const { return m_maximum; }

  void getInfo1(btConstraintInfo1* info) override;
  void getInfo2(btConstraintInfo2* info) override;
  void setParam(int num, btScalar value, int axis = -1) override;
  btScalar getParam(int num, int axis = -1) const override;

 private:
  // The two world points and their distance, from the bodies' present poses.
  void Measure(btVector3& pa, btVector3& pb, btScalar& distance) const;

  btVector3 m_pivotInA;
  btVector3 m_pivotInB;
  btScalar m_minimum;
  btScalar m_maximum;
  btScalar m_erp = 0.0f;  // 0: the solver's own
  btScalar m_cfm = 0.0f;
  btScalar m_step = 1.0f / 60.0f;  // the fixed step, for how far the points get in one
};

}  // namespace qs
