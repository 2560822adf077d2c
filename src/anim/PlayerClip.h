// The choice of a player body's clip from its motion: jump, crouch, idle, walk or run, and the
// rate that keeps the feet in step with the speed. Shared by every body that plays the player's
// clips. Any thread (pure function).
#pragma once

#include <string>

namespace qs {

struct PlayerClipChoice {
  std::string name;  // a clip base name such as "player_walk"; empty for none
  float rate = 1.0f;
};

// Picks the clip for a body moving at `speed` m/s: airborne plays "player_jump" when the model
// has one (else no clip at rate 0.4); crouching plays "player_crouch" or "player_crouch_walk"
// when a crouch-walk clip exists; otherwise idle, walk or run by speed.
PlayerClipChoice ChoosePlayerClip(float speed, bool airborne, float walkSpeed, float runSpeed, bool hasJumpClip,
                                  bool crouching, bool hasCrouchWalkClip);

}  // namespace qs
