// The distance joint's one row: unilateral at the maximum (pulls together) and at the minimum
// (pushes apart), nothing in between.
#include "physics/DistanceConstraint.h"

#include <BulletDynamics/Dynamics/btRigidBody.h>

namespace qs {

DistanceConstraint::DistanceConstraint(btRigidBody& a, btRigidBody& b, const btVector3& pivotInA,
                                       const btVector3& pivotInB, btScalar minimum, btScalar maximum)
    : btTypedConstraint(MAX_CONSTRAINT_TYPE, a, b),
      m_pivotInA(pivotInA),
      m_pivotInB(pivotInB),
      m_minimum(minimum),
      m_maximum(maximum) {}

void DistanceConstraint::Measure(btVector3& pa, btVector3& pb, btScalar& distance) const {
  pa = m_rbA.getCenterOfMassTransform() * m_pivotInA;
  pb = m_rbB.getCenterOfMassTransform() * m_pivotInB;
  distance = (pb - pa).length();
}

void DistanceConstraint::getInfo1(btConstraintInfo1* info) {
  btVector3 pa, pb;
  btScalar d;
  Measure(pa, pb, d);
  const bool active = d > m_maximum || d < m_minimum;
  // Two points on top of each other give no direction to push along.
  info->m_numConstraintRows = active && d > SIMD_EPSILON ? 1 : 0;
  info->nub = info->m_numConstraintRows ? 0 : 6;
}

void DistanceConstraint::getInfo2(btConstraintInfo2* info) {
  btVector3 pa, pb;
  btScalar d;
  Measure(pa, pb, d);
  if (d <= SIMD_EPSILON) return;
  const btVector3 n = (pb - pa) / d;
  const btVector3 ra = pa - m_rbA.getCenterOfMassPosition();
  const btVector3 rb = pb - m_rbB.getCenterOfMassPosition();
  // Row velocity: n.(vA + wA x ra) - n.(vB + wB x rb), the rate at which the gap closes.
  for (int i = 0; i < 3; ++i) {
    info->m_J1linearAxis[i] = n[i];
    if (info->m_J2linearAxis) info->m_J2linearAxis[i] = -n[i];
  }
  const btVector3 angularA = ra.cross(n), angularB = -rb.cross(n);
  for (int i = 0; i < 3; ++i) {
    info->m_J1angularAxis[i] = angularA[i];
    info->m_J2angularAxis[i] = angularB[i];
  }
  const btScalar erp = m_erp > 0.0f ? m_erp : info->erp;
  if (d > m_maximum) {
    info->m_constraintError[0] = info->fps * erp * (d - m_maximum);
    info->m_lowerLimit[0] = 0.0f;
    info->m_upperLimit[0] = SIMD_INFINITY;
  } else {
    info->m_constraintError[0] = info->fps * erp * (d - m_minimum);
    info->m_lowerLimit[0] = -SIMD_INFINITY;
    info->m_upperLimit[0] = 0.0f;
  }
  if (m_cfm > 0.0f) info->cfm[0] = m_cfm;
}

void DistanceConstraint::setParam(int num, btScalar value, int) {
  if (num == BT_CONSTRAINT_ERP || num == BT_CONSTRAINT_STOP_ERP) m_erp = value;
  if (num == BT_CONSTRAINT_CFM || num == BT_CONSTRAINT_STOP_CFM) m_cfm = value;
}

btScalar DistanceConstraint::getParam(int num, int) const {
  if (num == BT_CONSTRAINT_ERP || num == BT_CONSTRAINT_STOP_ERP) return m_erp;
  if (num == BT_CONSTRAINT_CFM || num == BT_CONSTRAINT_STOP_CFM) return m_cfm;
  return 0.0f;
}

}  // namespace qs
