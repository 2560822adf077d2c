// Bullet fills the three axis rows (limits, softness, the position error); they are then turned
// onto the effective mass's principal axes.
#include "physics/PointConstraint.h"

#include <BulletDynamics/Dynamics/btRigidBody.h>

namespace qs {

namespace {

btMatrix3x3 Cross(const btVector3& a) {
  return btMatrix3x3(0.0f, -a.z(), a.y(), a.z(), 0.0f, -a.x(), -a.y(), a.x(), 0.0f);
}

void WriteRow(btScalar* row, const btVector3& v) {
  row[0] = v.x();
  row[1] = v.y();
  row[2] = v.z();
}

}  // namespace

void PointConstraint::getInfo2(btConstraintInfo2* info) {
  btPoint2PointConstraint::getInfo2(info);
  const btRigidBody& a = getRigidBodyA();
  const btRigidBody& b = getRigidBodyB();
  const btVector3 ra = a.getCenterOfMassTransform().getBasis() * getPivotInA();
  const btVector3 rb = b.getCenterOfMassTransform().getBasis() * getPivotInB();
  const btMatrix3x3 ca = Cross(ra), cb = Cross(rb);
  btMatrix3x3 k = ca.transpose() * a.getInvInertiaTensorWorld() * ca + cb.transpose() * b.getInvInertiaTensorWorld() * cb;
  const btScalar invMass = a.getInvMass() + b.getInvMass();
  for (int i = 0; i < 3; ++i) k[i][i] += invMass;
  btMatrix3x3 axes;
  k.diagonalize(axes, 1e-9f, 16);  // the columns of axes are the principal directions

  const int s = info->rowskip;
  const btVector3 error(info->m_constraintError[0], info->m_constraintError[s], info->m_constraintError[2 * s]);
  for (int i = 0; i < 3; ++i) {
    const btVector3 n = axes.getColumn(i);
    WriteRow(info->m_J1linearAxis + i * s, n);
    WriteRow(info->m_J1angularAxis + i * s, ra.cross(n));
    if (info->m_J2linearAxis) WriteRow(info->m_J2linearAxis + i * s, -n);
    WriteRow(info->m_J2angularAxis + i * s, -rb.cross(n));
    info->m_constraintError[i * s] = error.dot(n);
  }
}

}  // namespace qs
