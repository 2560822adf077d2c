// Buoyancy and drag of a body in water with a flat local surface: the submerged volume of the
// body's measured surface and the impulses that follow from it. Internal to physics.
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

class btRigidBody;

namespace qs {

struct BodyShape;

struct SubmergedVolume {
  float total = 0.0f;      // m^3
  float submerged = 0.0f;  // m^3
  glm::vec3 center{0.0f};  // centre of buoyancy, world space
};

// How much of the shape, at centre of mass com turned by rot, lies below the plane through
// surfacePoint with the upward normal; zero submerged above the water.
SubmergedVolume MeasureSubmerged(const BodyShape& shape, glm::vec3 com, glm::quat rot,
                                 glm::vec3 surfacePoint, glm::vec3 normal);

// Applies the buoyancy impulse and the linear and angular drag of one step of dt to the body;
// false when nothing of it is under water.
bool ApplyBuoyancyImpulse(btRigidBody& body, const BodyShape& shape, glm::vec3 surfacePoint,
                          glm::vec3 normal, float buoyancy, float linearDrag, float angularDrag,
                          glm::vec3 fluidVelocity, glm::vec3 gravity, float dt);

}  // namespace qs
