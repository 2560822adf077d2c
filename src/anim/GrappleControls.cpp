// Fire and release from the desktop key and the VR triggers (up past 0.5, down below 0.3).
#include "anim/GrappleControls.h"

#include "anim/Grapple.h"

namespace qs {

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

std::vector<int> GrappleControls::Hands(Grapple& grapple, float dt, const GrappleHandView hands[2], bool bodyHeld,
                                        int aimHand, bool aimedUsable, bool climbEnabled) {
  std::vector<int> pulses;
  for (int h = 0; h < 2; ++h) {
    const GrappleHandView& hand = hands[h];
    const bool press = hand.trigger > 0.5f && m_last[h] <= 0.5f;
    const bool letGo = hand.trigger < 0.3f && m_last[h] >= 0.3f;
    m_last[h] = hand.trigger;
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

void GrappleControls::Jump(Grapple& grapple, bool pressed) {
  if (grapple.state != Grapple::kAttached || !pressed) return;
  grapple.Release(true);
  fired_by_input = false;
}

}  // namespace qs
