// The distance joint's one row: unilateral at the maximum (pulls together) and at the minimum
// (pushes apart), nothing in between; a limit within a step's reach is held speculatively.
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

namespace {

// How far the two points may move apart or together within one step: their relative speed now and
// what gravity adds in the step, with room to spare.
btScalar Reach(const btRigidBody& a, const btRigidBody& b, const btVector3& pa, const btVector3& pb, btScalar dt) {
  const btVector3 va = a.getVelocityInLocalPoint(pa - a.getCenterOfMassPosition());
  const btVector3 vb = b.getVelocityInLocalPoint(pb - b.getCenterOfMassPosition());
  const btScalar fall = (a.getGravity() - b.getGravity()).length() * dt;
  return ((vb - va).length() + fall) * dt * 2.0f + 1e-4f;
}

}  // namespace

void DistanceConstraint::getInfo1(btConstraintInfo1* info) {
  btVector3 pa, pb;
  btScalar d;
  Measure(pa, pb, d);
  // A limit the points can reach within this step is held already, so a body hanging at its full
  // reach never falls a step before it is caught (which doubles the load it reports).
  const btScalar reach = Reach(m_rbA, m_rbB, pa, pb, m_step);
  // (A minimum of zero holds nothing: no distance is shorter.)
  const bool active = d >= m_maximum - reach || (m_minimum > 0.0f && d <= m_minimum + reach);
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
  // Past a limit the error is pulled back at the solver's rate; short of it, the gap left may be
  // closed in this step but no more.
  const bool towardsMaximum =
      d >= m_maximum || m_minimum <= 0.0f || (d > m_minimum && m_maximum - d < d - m_minimum);
  const btScalar limit = towardsMaximum ? m_maximum : m_minimum;
  const bool past = towardsMaximum ? d > m_maximum : d < m_minimum;
  info->m_constraintError[0] = info->fps * (past ? erp : 1.0f) * (d - limit);
  info->m_lowerLimit[0] = towardsMaximum ? 0.0f : -SIMD_INFINITY;
  info->m_upperLimit[0] = towardsMaximum ? SIMD_INFINITY : 0.0f;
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
