// Coupling of the GPU particle fluids with the rigid bodies, once a frame on the main thread:
// - the fluid's reports from the last frame's read-back push bodies and float them (fluid contact
//   records, which the fixed step turns into buoyancy);
// - for a fluid that collides and has a container, the moving bodies near it become its collider
//   list, and the static level around it a signed distance field (FluidField.h), baked at once the
//   first time and again in the background whenever the static geometry there changes, the old
//   field staying in use until the new one is handed over.
//
//   UpdateFluidCoupling(scene, physics);   // after the step and the script events, before the renderer
//
// Switches, read once per process: QS_FLUID_REBAKE ("0": no background rebakes), QS_FLUID_COLLIDERS
// (0..64 colliders a fluid, else 64), QS_FLUID_TILT (0 or not a number: surfaces count as flat).
// Main thread only, but for the background bake, which runs on a thread of its own on a copy of
// its inputs and is never waited for: an emitter that goes mid-bake simply drops the result.
#pragma once

#include <functional>

#include <glm/vec3.hpp>

namespace qs {

class Scene;
class PhysicsWorld;

// Couples the scene's fluid emitters with the physics world; once a frame. A report with values
// that are not finite is skipped; a container with extents that are not finite and above zero
// gets no field and no colliders.
void UpdateFluidCoupling(Scene& scene, PhysicsWorld& physics);

// The switches as read from the process's environment (the first call reads them).
bool FluidRebakeOn();
int FluidColliderCap();
bool FluidTiltOn();

// The switches' readings of one value (null: unset).
bool FluidRebakeFrom(const char* value);
int FluidColliderCapFrom(const char* value);
bool FluidTiltFrom(const char* value);

// The cell of the field about a container spanning `size` with particles `spacing` apart: the
// spacing (at least 0.005 m), grown so that the field has about 200,000 samples at most.
float FluidFieldCell(glm::vec3 size, float spacing);

// For tests: when set, every background bake calls it on its own thread before baking (a test
// holds bakes on a latch with it). Set it only while no bake runs.
extern std::function<void()> fluidBakeHold;

}  // namespace qs
