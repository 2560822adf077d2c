// The player body's clip choice.
#include "anim/PlayerClip.h"

#include <algorithm>

namespace qs {

// The tests run in priority order: being airborne outranks crouching, and a crouching body without
// a crouch-walk clip falls through to the standing clips chosen by speed.
PlayerClipChoice ChoosePlayerClip(float speed, bool airborne, float walkSpeed, float runSpeed, bool hasJumpClip,
                                  bool crouching, bool hasCrouchWalkClip) {
  if (airborne) return hasJumpClip ? PlayerClipChoice{"player_jump", 1.0f} : PlayerClipChoice{"", 0.4f};
  if (crouching && hasCrouchWalkClip) {
    if (speed < 0.3f) return {"player_crouch", 1.0f};
    return {"player_crouch_walk", std::clamp(speed / 2.2f, 0.6f, 1.5f)};
  }
  if (speed < 0.4f) return {"player_idle", 1.0f};
  // At 4.5 m/s with walkSpeed 1.4 the ratio of 3.2 is held at 1.7.
  if (speed < 6.25f) return {"player_walk", std::clamp(speed / walkSpeed, 0.6f, 1.7f)};
  return {"player_run", std::clamp(speed / runSpeed, 0.8f, 1.9f)};
}

}  // namespace qs
