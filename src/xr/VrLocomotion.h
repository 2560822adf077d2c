// Moving with the hands in the headset: a hand that touches a wall or ledge holds on to it and
// the body is pulled so the hand stays where it grabbed; letting go throws the body with the
// hand's recent speed, and a falling player with both arms spread glides. The application hands
// one frame of the world in (with the ray and the ledge test as callbacks) and applies what comes
// back. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace qs {

struct VrClimbHand {
  bool climbing = false;
  bool touching = false;
  bool rearmed = false;  // away from every surface since it last let go
  float previous_squeeze = 0.0f;
  glm::vec3 hold_point{0.0f};
  glm::vec3 hold_normal{0.0f};
  glm::vec3 anchor{0.0f};  // where the hand was when it grabbed
  bool grapple_by_grip = false;
};

struct VrClimbState {
  VrClimbHand hands[2];
  int climbing_hand = -1;
  bool gliding = false;
  glm::vec3 smoothed_velocity{0.0f};
  glm::vec3 best_velocity{0.0f};
  glm::vec3 last_target{0.0f};
  float velocity_timer = 0.0f;
};

// One ray's answer: the hit, and whether the body hit is dynamic.
struct VrReachHit {
  glm::vec3 point{0.0f};
  glm::vec3 normal{0.0f, 1.0f, 0.0f};
  float distance = 0.0f;
  bool dynamic = false;
};
using VrReachRay = std::function<std::optional<VrReachHit>(glm::vec3 origin, glm::vec3 direction, float length)>;

constexpr float kVrReach = 0.2f;
// The nearest hit that can be held of ten 0.2 m rays from p (a dynamic body never holds), its
// normal made unit; none when nothing holds or it is a floor under a player standing on ground.
std::optional<VrReachHit> FindVrHold(glm::vec3 p, const VrReachRay& ray, bool onGround);

// The release throw: the hand's speed raised (x1.2 to x1.9 with speed) and capped at 22 m/s.
glm::vec3 VrClimbThrow(glm::vec3 velocity);
// At most 22 m/s.
glm::vec3 CapVrLaunch(glm::vec3 velocity);
// The glide's velocity for a view direction: 11 m/s forward sinking 2.5, more and steeper looking down.
glm::vec3 VrGlideVelocity(glm::vec3 forward);
// A tracked grip more than 0.4 m from the head horizontally and between 0.65 below and 0.3 above it.
bool VrArmSpread(bool gripValid, glm::vec3 grip, glm::vec3 head);

// One hand's frame.
struct VrClimbHandFrame {
  float squeeze = 0.0f;
  bool grip_valid = false;
  bool holds_item = false;
  glm::vec3 position{0.0f};  // feet + the hand's offset from the head
};

// What a frame's climbing asks the application to do.
struct VrClimbResult {
  std::vector<int> grabbed;  // hands that grabbed (a pulse each)
  bool release_grapple = false;  // a grab lets go of a hook
  std::optional<std::pair<int, glm::vec3>> launch;  // hand and velocity (before the cap)
  std::optional<glm::vec3> climb_target;
  int fire_grapple = -1;  // the hand whose grip press fires the grapple
  int release_grip_grapple = -1;
};

struct VrClimbFrame {
  float dt = 0.0f;
  bool climb_allowed = false;
  bool on_ground = false;
  bool grapple_attached = false;
  bool grapple_idle = true;
  int grapple_hand = -1;
  bool grip_fires_grapple = false;  // the grapple is on and its VR button is "grip"
  glm::vec3 feet{0.0f};
  glm::vec3 character_velocity{0.0f};
  VrClimbHandFrame hands[2];
  VrReachRay ray;
};
// Grabs, lets go, passes the climbing hand on and moves the body toward the holding hand.
VrClimbResult StepVrClimbing(VrClimbState& state, const VrClimbFrame& frame);
// A climbing hand laid on its hold: the fingers along the surface, the palm 4 mm off it facing it,
// from the hand's world rotation q; s = +1 right, -1 left. Gives the hand entity's position and
// rotation.
std::pair<glm::vec3, glm::quat> PoseVrClimbingHand(glm::vec3 holdPoint, glm::vec3 holdNormal, glm::quat q, float s);
// The grip fired the grapple with that hand.
void VrGrappleFiredByGrip(VrClimbState& state, int hand);

}  // namespace qs
