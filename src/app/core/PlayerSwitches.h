// The per-level player switches scripts set (abilities, controls, cursor and look, aiming, the
// scripted movement) and the player's state they read back. The frame loop's player step and the
// World stage serve them; level start resets them. Main thread only.
#pragma once

#include <string>

#include "app/core/Entity.h"

namespace qs {

struct PlayerSwitches {
  Entity seat_entity = NullEntity;
  bool controls_enabled = true;
  bool respawn_key_enabled = true;
  bool aim_requested = false;
  std::string aim_item;
  float aim_amount = 0.0f;
  bool allow_carrying = true;
  bool allow_fly = true;
  bool allow_flight = false;
  bool allow_climb = false;
  bool allow_glide = false;
  float flight_speed = 10.0f;
  float flight_boost = 2.5f;
  bool flying = false;
  int flying_request = -1;  // 1 on, 0 off, -1 none
  bool allow_crouch = true;
  bool crouching = false;
  bool crouch_held = false;
  bool body_shown = true;
  bool script_move = false;
  float script_move_vector[2] = {0.0f, 0.0f};
  bool script_move_run = false;
  bool swimming = false;
  bool cursor_released = false;  // while set the cursor is free and look input is off
  bool look_allowed = true;
};

}  // namespace qs
