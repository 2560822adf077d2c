// A point joint solved as one block: Bullet's point constraint gives the solver one row per world
// axis, and when a body hangs far from its centre of mass those rows are tightly coupled, so ten
// iterations leave a 2 m pendulum swinging 9 % slow and losing 2.5 % of its swing a second. Rows
// along the eigenvectors of the point's effective mass are independent: each iteration solves the
// point exactly, as a block solver would.
#pragma once

#include <BulletDynamics/ConstraintSolver/btPoint2PointConstraint.h>

namespace qs {

class PointConstraint : public btPoint2PointConstraint {
 public:
  using btPoint2PointConstraint::btPoint2PointConstraint;
  void getInfo2(btConstraintInfo2* info) override;
};

}  // namespace qs
