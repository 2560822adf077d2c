// Three angular rows along the world axes that aim at no relative turning, each bounded by the
// friction's impulse per step.
#include "physics/JointFriction.h"

#include <BulletDynamics/Dynamics/btRigidBody.h>

namespace qs {

JointFriction::JointFriction(btRigidBody& a, btRigidBody& b, btScalar torque, btScalar step)
    : btTypedConstraint(D6_CONSTRAINT_TYPE, a, b), m_impulse(torque * step) {}

void JointFriction::getInfo1(btConstraintInfo1* info) {
  info->m_numConstraintRows = 3;
  info->nub = 3;
}

void JointFriction::getInfo2(btConstraintInfo2* info) {
  const int s = info->rowskip;
  for (int i = 0; i < 3; ++i) {
    btScalar* a = info->m_J1angularAxis + i * s;
    btScalar* b = info->m_J2angularAxis + i * s;
    a[0] = a[1] = a[2] = b[0] = b[1] = b[2] = 0.0f;
    a[i] = 1.0f;
    b[i] = -1.0f;
    info->m_constraintError[i * s] = 0.0f;
    info->m_lowerLimit[i * s] = -m_impulse;
    info->m_upperLimit[i * s] = m_impulse;
  }
}

}  // namespace qs
