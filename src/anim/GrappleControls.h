// The player's hold on the grapple: the desktop key fires on press and, let go, releases only a
// rope that it fired (a script's rope stays); in VR a hand's trigger fires once that hand has been
// free for more than 0.4 s and lets go of the rope it fired; a jump lets go with a hop. Main
// thread only.
#pragma once

#include <functional>
#include <vector>

#include <glm/vec3.hpp>

namespace qs {

class Grapple;

inline constexpr float kHandFreeBeforeFire = 0.4f;  // seconds

// What hauling asks of the character this frame.
struct GrappleHaul {
  bool set_velocity = false;
  glm::vec3 velocity{0.0f};
  bool pulse = false;  // a haptic pulse of 0.05 s at 0.4 on the firing hand
};

// The ledge-climb assist: from the hold point, the character position and velocity; true with
// the climbing velocity and the ledge's height.
using LedgeClimb = std::function<bool(glm::vec3 hold, glm::vec3 character, glm::vec3& velocity, float* ledge)>;

// One VR hand as the grapple sees it this frame.
struct GrappleHandView {
  bool tracked = false;
  float trigger = 0.0f;  // the fire control's value, 0..1
  bool holding_item = false;
  bool climbing = false;
  bool near_climb_hold = false;
  glm::vec3 aim_position{0.0f};
  glm::vec3 aim_direction{0.0f, 0.0f, -1.0f};
};

class GrappleControls {
 public:
  bool fired_by_input = false;  // the player's control fired the rope that is out

  // The desktop key: a press (no body held) fires from origin along direction; the key up
  // releases a rope it fired.
  void Desktop(Grapple& grapple, bool pressed, bool down, bool bodyHeld, glm::vec3 origin, glm::vec3 direction);
  // Both VR hands, left first: a press rising past 0.5 fires from a tracked hand free for more than
  // 0.4 s that is not climbing, not near a climbing hold (with climbing on) and not the aiming hand
  // while the aimed entity is usable; the firing hand's trigger falling below 0.3 lets go. Returns
  // the hands whose shot hit (for a haptic pulse).
  std::vector<int> Hands(Grapple& grapple, float dt, const GrappleHandView hands[2], bool bodyHeld, int aimHand,
                         bool aimedUsable, bool climbEnabled);
  // VR hauling: pulling the firing hand back along the rope reels it in (swing mode) and speeds
  // the character toward the rope's reference point at the smoothed hauling speed; close to it,
  // a ledge within 0.6 m above it is climbed and the rope let go. `handWorld` is the firing
  // hand's world position; nothing is hauled unless attached with that hand tracked.
  GrappleHaul Haul(Grapple& grapple, float dt, bool handTracked, glm::vec3 handWorld, glm::vec3 character,
                   glm::vec3 velocity, const LedgeClimb& climb);
  float HaulSpeed() const { return m_haul; }
  // A jump while attached lets go with a hop.
  void Jump(Grapple& grapple, bool pressed);
  float FreeTime(int hand) const { return m_free[hand & 1]; }

 private:
  float m_last[2] = {0.0f, 0.0f};
  float m_free[2] = {0.0f, 0.0f};
  glm::vec3 m_lastHand{0.0f};
  bool m_lastHandValid = false;
  float m_haul = 0.0f;  // smoothed hauling speed, m/s
};

}  // namespace qs
