// Fire and release from the desktop key and the VR triggers (up past 0.5, down below 0.3).
#include "anim/GrappleControls.h"

#include <algorithm>

#include <glm/geometric.hpp>

#include "anim/Grapple.h"

namespace qs {

// fired_by_input marks a shot made by key or trigger, so that letting go does not drop a rope
// attached by other means. A press is handled before a release, and a held body blocks the shot.
void GrappleControls::Desktop(Grapple& grapple, bool pressed, bool down, bool bodyHeld, glm::vec3 origin,
                              glm::vec3 direction) {
  if (pressed && !bodyHeld) {
    fired_by_input = true;
    grapple.Fire(origin, direction, -1);
  } else if (!down && fired_by_input && grapple.state != Grapple::kIdle) {
    grapple.Release(false);
    fired_by_input = false;
  }
}

// Returns the hands whose shot hit something, for the caller to pulse.
std::vector<int> GrappleControls::Hands(Grapple& grapple, float dt, const GrappleHandView hands[2], bool bodyHeld,
                                        int aimHand, bool aimedUsable, bool climbEnabled) {
  std::vector<int> pulses;
  for (int h = 0; h < 2; ++h) {
    const GrappleHandView& hand = hands[h];
    const bool press = hand.trigger > 0.5f && m_last[h] <= 0.5f;
    const bool letGo = hand.trigger < 0.3f && m_last[h] >= 0.3f;
    // Stored even when firing is not allowed, so a trigger held through a blocked moment must be
    // let go and pressed again.
    m_last[h] = hand.trigger;
    // Seconds the hand has been empty; holding anything restarts the count, so releasing an item
    // does not fire at once.
    m_free[h] = hand.holding_item || bodyHeld ? 0.0f : m_free[h] + dt;
    const bool mayFire = hand.tracked && m_free[h] > kHandFreeBeforeFire && !(h == aimHand && aimedUsable) &&
                         !hand.climbing && !(climbEnabled && hand.near_climb_hold);
    if (press && mayFire) {
      fired_by_input = true;
      if (grapple.Fire(hand.aim_position, hand.aim_direction, h)) pulses.push_back(h);
    } else if (letGo && grapple.hand == h && grapple.state != Grapple::kIdle && fired_by_input) {
      grapple.Release(false);
      fired_by_input = false;
    }
  }
  return pulses;
}

// Turns pulling the hand back along the rope into reeling. The result tells the caller whether to
// set a new character velocity and whether to pulse the hand.
GrappleHaul GrappleControls::Haul(Grapple& grapple, float dt, bool handTracked, glm::vec3 handWorld,
                                  glm::vec3 character, glm::vec3 velocity, const LedgeClimb& climb) {
  GrappleHaul out;
  const bool hauling = grapple.state == Grapple::kAttached && (grapple.hand == 0 || grapple.hand == 1) && handTracked;
  if (!hauling || dt <= 0.0f) {
    // Stops the reel once when hauling ends. Pull mode is left out because its reel runs at its
    // own speed.
    if (m_haul > 0.5f && grapple.state == Grapple::kAttached && grapple.settings.mode != "pull") grapple.Reel(0.0f);
    m_haul = 0.0f;
    m_lastHandValid = false;
    return out;
  }
  const std::vector<glm::vec3>& rope = grapple.rope_points;
  const glm::vec3 r = rope.size() >= 2 ? rope[rope.size() - 2] : grapple.hook_point;
  const glm::vec3 p = handWorld;
  const float B = glm::length(r - p);
  const glm::vec3 u = B > 0.0f ? (r - p) / B : glm::vec3(0.0f);
  float raw = 0.0f;
  // Needs a previous position, and a jump of 0.3 m or more within one frame is not counted as a
  // pull.
  if (B > 0.001f && m_lastHandValid && glm::length(p - m_lastHand) < 0.3f)
    raw = std::max(0.0f, -glm::dot(u, p - m_lastHand) / dt);
  m_lastHand = p;
  m_lastHandValid = true;
  const float before = m_haul;
  // Rises fast and decays slowly, bridging the pause between two pulls. From 0 toward 2 with a dt
  // of 0.01 the first step is 0.5; the limit of 1 keeps a long frame from overshooting.
  const float k = raw > m_haul ? 25.0f : 6.0f;
  m_haul += (raw - m_haul) * std::min(1.0f, k * dt);

  // Six times the haul speed above a dead zone of 0.5: hauling at 1 m/s reels at 6, and with a
  // speed setting of 15 the cap is 30.
  const float reel = m_haul > 0.5f ? std::min(2.0f * std::max(grapple.settings.speed, 15.0f), 6.0f * m_haul) : 0.0f;
  if (grapple.settings.mode != "pull") grapple.Reel(reel);
  glm::vec3 v = velocity;
  if (m_haul > 0.5f && B > 0.5f) {
    // Only the part of the velocity along the rope is raised toward the reel speed; swing across
    // it is kept, and a character already faster is not slowed.
    const float along = glm::dot(v, u);
    if (reel > along) {
      v += (reel - along) * u * std::min(8.0f * dt, 1.0f);
      out.set_velocity = true;
      out.velocity = v;
    }
    // Pulses on the frame the haul crosses the threshold, not throughout.
    if (before <= 0.5f) out.pulse = true;
  }
  float ledge = 0.0f;
  glm::vec3 climbed = v;
  // Close to the rope point the haul may become a ledge climb. It is tried on a copy of the
  // velocity, so a refused climb leaves the result above unchanged.
  if (B < 1.0f && climb && climb(r, character, climbed, &ledge) && ledge < r.y + 0.6f) {
    grapple.Release(false);
    fired_by_input = false;
    out.set_velocity = true;
    out.velocity = climbed;
    out.pulse = true;
  }
  return out;
}

void GrappleControls::Jump(Grapple& grapple, bool pressed) {
  if (grapple.state != Grapple::kAttached || !pressed) return;
  grapple.Release(true);
  // Cleared so that letting go of the key or trigger later does not release a rope attached by
  // other means.
  fired_by_input = false;
}

}  // namespace qs
