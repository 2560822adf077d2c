// The headset and the hands as scripts see them, and the haptic pulses scripts and gameplay
// queue. The VR layer's body and controls fill it each frame. Main thread only.
#pragma once

#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace qs {

// One VR hand as scripts see it.
struct VrHandState {
  bool active = false;
  glm::vec3 position{0.0f}, forward{0.0f, 0.0f, -1.0f}, up{0.0f, 1.0f, 0.0f};
  glm::vec3 aim_position{0.0f}, aim_forward{0.0f, 0.0f, -1.0f};
  float trigger = 0.0f, grip = 0.0f;
  bool primary = false, secondary = false, stick_click = false;
  float stick_x = 0.0f, stick_y = 0.0f;
  bool holding = false;
};

struct VrHaptic {
  float duration = 0.0f;
  float amplitude = 0.0f;
  int hand = 0;
};

struct VrState {
  bool vr_active = false;
  glm::vec3 vr_head_position{0.0f}, vr_head_forward{0.0f, 0.0f, -1.0f}, vr_head_up{0.0f, 1.0f, 0.0f};
  VrHandState vr_hands[2];
  std::vector<VrHaptic> vr_haptics;
  int vr_aim_hand = 1;
  std::string vr_hands_source;
};

}  // namespace qs
