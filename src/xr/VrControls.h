// The headset's controls: the controllers' buttons as the game's actions, turning with the right
// stick (in snaps or smoothly), the steadied aim of each hand, and the menu panel that floats
// before the head with a controller ray working it like a mouse. The application reads the
// controllers once a frame and hands the records here. Main thread only.
#pragma once

#include <cstdint>
#include <optional>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "xr/Xr.h"

namespace qs {

// What decides the use, grab, throw and respawn rules this frame.
struct VrActionRules {
  bool holds[2] = {false, false};  // the hand holds a visible item
  // Climbing is allowed for the level, the session runs and the player sits in no vehicle.
  bool climbing = false;
  bool use_target_interactable = false;  // the picked-up use target or an ancestor answers use
  int aim_hand = 1;
};
// Sets the VR flags (in the input map's action order) that the controllers press; clears none.
void PressVrActions(const Xr::Hand& left, const Xr::Hand& right, const VrActionRules& rules, bool* flags);

struct VrTurning {
  bool armed = true;  // the stick has been back near the middle since the last snap
  double last_time = 0.0;
};
// The yaw change (degrees) from the right stick's x at the clock's time now.
float VrTurnStep(VrTurning& turning, float stickX, double now, bool smooth, float degreesPerSecond);

struct VrAimFilter {
  glm::quat last_raw{1.0f, 0.0f, 0.0f, 0.0f};
  glm::quat smoothed{1.0f, 0.0f, 0.0f, 0.0f};
  float speed = 0.0f;  // radians per second, filtered
  bool started = false;
};
// One step of the speed-adaptive aim filter toward target, dt seconds after the last.
void SmoothAimStep(VrAimFilter& filter, glm::quat target, float dt);

// The menu panel's place in the play space.
struct VrPanel {
  glm::vec3 position{0.0f};
  glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
  bool placed = false;
  bool shown = false;  // drawn last frame
  bool pointer = false;  // a ray hit it this frame
};
// What the controls keep while VR is on.
struct VrControlState {
  VrTurning turning;
  VrAimFilter aim[2];
  double last_aim_time = 0.0;
  VrPanel panel;
};

constexpr float kVrPanelWidth = 1.2f;
constexpr float kVrPanelHeight = 0.6750001f;
constexpr uint32_t kVrPanelPixels[2] = {1280, 720};  // the UI's display size on the panel
// Places the panel 1.4 m ahead of the head when it isn't shown, was never placed, or the head has
// turned or moved away from it; true when it moved.
bool PlaceVrPanel(VrPanel& panel, glm::vec3 head, glm::quat headRotation);
// Where a ray meets the panel's plane (either side), as (u, v) across and down 0..1; none on a
// miss, a parallel ray or a panel behind the ray.
std::optional<glm::vec2> VrPanelHit(const VrPanel& panel, glm::vec3 origin, glm::vec3 direction);

}  // namespace qs
