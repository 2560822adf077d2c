// Moving with the hands in the headset (see VrLocomotion.h).
#include "xr/VrLocomotion.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include "xr/VrHandMeshes.h"

namespace qs {
namespace {

// Turns hand positions and grip squeezes into climbing grabs, release throws, grapple requests and
// glide speeds. Once a frame StepVrClimbing updates the VrClimbState its caller keeps, asks
// FindVrHold for a surface near a free hand and reports the outcome in a VrClimbResult.
// climbing_hand names the hand that carries the climb, -1 for none, and a launch is given only
// when that hand lets go with no other hand holding. The other functions are plain calculations on
// their arguments.
const glm::vec3 kReachDirections[10] = {
    {1, 0, 0},          {-1, 0, 0},          {0, 1, 0},          {0, -1, 0},          {0, 0, 1}, {0, 0, -1},
    {0.707f, 0, 0.707f}, {-0.707f, 0, 0.707f}, {0.707f, 0, -0.707f}, {-0.707f, 0, -0.707f},
};

constexpr float kMaxLaunch = 22.0f;

}  // namespace

std::optional<VrReachHit> FindVrHold(glm::vec3 p, const VrReachRay& ray, bool onGround) {
  std::optional<VrReachHit> best;
  for (const glm::vec3& d : kReachDirections) {
    const std::optional<VrReachHit> hit = ray(p, d, kVrReach);
    // Skipped before distances are compared, so a dynamic body close by does not hide a wall
    // further off in another direction.
    if (!hit || hit->dynamic) continue;
    if (!best || hit->distance < best->distance) best = hit;
  }
  if (!best) return std::nullopt;
  const float length = glm::length(best->normal);
  // A normal too short to divide by counts as pointing up, which makes the hit a floor for the
  // test below.
  best->normal = length < 1e-4f ? glm::vec3(0.0f, 1.0f, 0.0f) : best->normal / length;
  // A floor is not a hold while the player stands on it.
  if (best->normal.y >= 0.7f && onGround) return std::nullopt;
  return best;
}

// The factor stops growing at 7 m/s: 5 m/s gives 1.7 and so 8.5 m/s, 10 m/s gives 1.9 and so 19
// m/s.
glm::vec3 VrClimbThrow(glm::vec3 v) { return v * std::min(1.9f, 1.2f + 0.1f * glm::length(v)); }

glm::vec3 CapVrLaunch(glm::vec3 v) {
  const float speed = glm::length(v);
  return speed > kMaxLaunch ? v * (kMaxLaunch / speed) : v;
}

glm::vec3 VrGlideVelocity(glm::vec3 f) {
  glm::vec3 h(f.x, 0.0f, f.z);
  const float length = glm::length(h);
  h = length > 0.001f ? h / length : glm::vec3(0.0f, 0.0f, -1.0f);
  // Looking up counts as level. With f.y = -0.5 the forward speed is 15.5 and the sinking 8.5.
  const float down = std::max(0.0f, -f.y);
  const float speed = 11.0f + 9.0f * down;
  return {h.x * speed, -(2.5f + 12.0f * down), h.z * speed};
}

bool VrArmSpread(bool gripValid, glm::vec3 grip, glm::vec3 head) {
  if (!gripValid) return false;
  const float dy = grip.y - head.y;
  return std::hypot(grip.x - head.x, grip.z - head.z) > 0.4f && dy > -0.65f && dy < 0.3f;
}

std::pair<glm::vec3, glm::quat> PoseVrClimbingHand(glm::vec3 c, glm::vec3 n, glm::quat q, float s) {
  const glm::quat g = GripRotation(s);
  const glm::vec3 u = q * g * glm::vec3(0.0f, 1.0f, 0.0f);  // where the fingers point
  glm::vec3 p = u - n * glm::dot(n, u);
  // Fingers pointing straight into or out of the surface leave no direction along it, so world up
  // is tried, then the hand's own -Z. If both fail too, n is vertical and the X axis lies in the
  // surface.
  if (glm::length(p) < 0.001f) p = glm::vec3(0.0f, 1.0f, 0.0f) - n * n.y;
  if (glm::length(p) < 0.001f) {
    const glm::vec3 w = q * glm::vec3(0.0f, 0.0f, -1.0f);
    p = w - n * glm::dot(n, w);
  }
  if (glm::length(p) < 0.001f) p = glm::vec3(1.0f, 0.0f, 0.0f);
  p = glm::normalize(p);
  // The columns are the hand's axes in the world: Y along the fingers, Z into the surface. They
  // form a rotation only while n is a unit vector, as FindVrHold returns it.
  const glm::quat w = glm::quat_cast(glm::mat3(glm::cross(p, -n), p, -n));
  // Taking g back out means that the returned rotation times g gives w again.
  return {c + 0.004f * n - w * glm::vec3(0.0f, -0.035f, -0.019f), w * glm::inverse(g)};
}

void VrGrappleFiredByGrip(VrClimbState& state, int hand) { state.hands[hand].grapple_by_grip = true; }

VrClimbResult StepVrClimbing(VrClimbState& s, const VrClimbFrame& frame) {
  VrClimbResult result;
  auto letGo = [&](int i) {
    VrClimbHand& hand = s.hands[i];
    hand.climbing = false;
    // The hand must find no hold for a frame before it can grab again; otherwise it would catch
    // the same wall on the next frame.
    hand.rearmed = false;
    if (s.climbing_hand != i) return;
    const int other = 1 - i;
    if (s.hands[other].climbing) {
      // The other hand takes over from where it is now, so the body does not jump.
      s.climbing_hand = other;
      s.hands[other].anchor = frame.hands[other].position;
      return;
    }
    s.climbing_hand = -1;
    const glm::vec3 v = s.velocity_timer >= 0.15f ? s.smoothed_velocity : s.best_velocity;
    result.launch = std::make_pair(i, VrClimbThrow(v));
  };

  for (int i = 0; i < 2; ++i) {
    VrClimbHand& hand = s.hands[i];
    const VrClimbHandFrame& x = frame.hands[i];
    // The gap between 0.6 and 0.35 keeps a squeeze wavering around one threshold from giving a
    // press and a release in turn.
    const bool press = x.squeeze > 0.6f && hand.previous_squeeze <= 0.6f;
    const bool release = x.squeeze < 0.35f && hand.previous_squeeze >= 0.35f;
    hand.previous_squeeze = x.squeeze;
    hand.touching = false;
    if (!frame.climb_allowed) continue;
    if (hand.climbing) {
      if (!x.grip_valid || x.holds_item || glm::length(hand.anchor - x.position) > 0.25f) letGo(i);
      continue;
    }
    std::optional<VrReachHit> hold;
    if (x.grip_valid && !x.holds_item && !frame.grapple_attached)
      hold = FindVrHold(x.position, frame.ray, frame.on_ground);
    if (!hold) {
      hand.rearmed = true;
    } else {
      hand.touching = true;
      if (hand.rearmed) {
        hand.hold_point = hold->point;
        hand.hold_normal = hold->normal;
        // Only the first hand on the wall seeds the velocities; a second one joining must not wipe
        // those of the climb under way.
        if (s.climbing_hand < 0 && !s.hands[1 - i].climbing) {
          s.best_velocity = s.smoothed_velocity = frame.character_velocity;
          s.last_target = frame.feet;
          s.velocity_timer = 0.0f;
        }
        hand.climbing = true;
        hand.anchor = x.position;
        s.climbing_hand = i;
        if (!frame.grapple_idle) result.release_grapple = true;
        s.hands[0].grapple_by_grip = s.hands[1].grapple_by_grip = false;
        result.grabbed.push_back(i);
        continue;
      }
    }
    if (press && !hand.touching && x.grip_valid && !x.holds_item && frame.grip_fires_grapple) {
      result.fire_grapple = i;
    } else if (release) {
      // Only a hook fired by this hand's grip is let go here; a grab has already cleared both
      // marks.
      if (hand.grapple_by_grip && !frame.grapple_idle && frame.grapple_hand == i) result.release_grip_grapple = i;
      hand.grapple_by_grip = false;
    }
  }
  // Losing permission to climb drops both holds without a launch.
  if (!frame.climb_allowed) {
    s.hands[0].climbing = s.hands[1].climbing = false;
    s.climbing_hand = -1;
  }
  return result;
}

}  // namespace qs
