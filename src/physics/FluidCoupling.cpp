// Fluid coupling before there are bodies to couple with.
#include "physics/FluidCoupling.h"

namespace qs {

void UpdateFluidCoupling(Scene& scene, PhysicsWorld& physics) {}

}  // namespace qs
