// What the HUD and the menus draw from scripts: messages, titles, bars, control hints, the fade,
// the use prompt, the fonts, and the overlay switches. The application's HUD serves it. Main
// thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/core/Entity.h"

namespace qs {

// A HUD bar drawn by the HUD: its value 0..1 and colour.
struct HudBar {
  float value = 0.0f;
  float r = 1.0f, g = 1.0f, b = 1.0f;
};

// One line of the HUD's control hints.
struct HudControl {
  std::string action;
  std::string text;
};

struct HudState {
  bool ui_frame_open = false;
  bool ui_modal_open = false;
  std::string hud_message;
  float hud_message_time = 0.0f;
  std::map<std::string, std::string> hud_texts;
  std::map<std::string, HudBar> hud_bars;
  std::string hud_title;
  std::string hud_subtitle;
  float hud_title_time = 0.0f;
  float fade_level = 0.0f;
  float fade_target = 0.0f;
  float fade_rate = 1.25f;
  bool show_cursor = false;
  std::vector<HudControl> hud_controls;
  bool crosshair = true;              // set at level start
  Entity use_target = NullEntity;     // what the player can use or pick up now
  std::string use_prompt;             // its prompt; empty when none
  Entity looked_at = NullEntity;
  void* title_font = nullptr;
  void* ui_font = nullptr;
  bool show_navmesh = false;
  bool profiler_wanted = false;          // the script table `profiler`'s two switches
  bool profiler_overlay_wanted = false;
};

}  // namespace qs
