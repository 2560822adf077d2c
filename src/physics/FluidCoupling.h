// Coupling of the particle fluids with physics: bodies float and drift in the fluid, and the fluid
// flows around bodies and the level's static geometry.
//
// Not built yet: fluids and bodies don't meet. Main thread only.
#pragma once

namespace qs {

class Scene;
class PhysicsWorld;

// Couples the scene's fluid emitters with the physics world; once a frame in the world stage.
void UpdateFluidCoupling(Scene& scene, PhysicsWorld& physics);

}  // namespace qs
