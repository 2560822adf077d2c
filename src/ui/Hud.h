// The in-game overlay of one frame: a running cinematic's letterbox and skip prompt, the VR
// pointer, the crosshair and use prompt, the script's message, keyed texts, bars and title card,
// the script error lines of developer builds and the screen fade, all on Dear ImGui draw lists.
// It keeps no state: everything it draws comes in one plain record (HudInputs) that the frame loop
// fills from the game context each frame, so a test can build one by hand.
//
//   qs::HudInputs hud = ...;  // display size, pause, texts, bars, fade...
//   qs::DrawHud(hud, ImGui::GetBackgroundDrawList(), ImGui::GetForegroundDrawList());
//
// Script texts and the use prompt go through qs::rtl::ToVisualOrder; the skip prompt and the error
// lines are drawn as they are. No text is ever used as a format string. Main thread only, between
// the UI's new frame and its render.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/core/GameContext.h"

struct ImDrawList;
struct ImFont;

namespace qs {

// What the HUD reads in one frame.
struct HudInputs {
  float width = 0.0f, height = 0.0f;  // the UI's display size in pixels
  bool paused = false;
  bool cinematic_running = false;
  float letterbox = 0.0f;  // the running cinematic's bar height, a share of the display height
  bool cinematic_skippable = false;
  bool cinematic_hides_hud = false;
  bool camera_override = false;  // the camera is not the player's own view
  bool script_cursor = false;
  bool crosshair = true;
  bool has_use_target = false;
  std::string use_prompt;
  std::string message;
  float message_time = 0.0f;  // seconds left
  std::map<std::string, std::string> texts;  // drawn at the top right, in key order
  std::map<std::string, HudBar> bars;        // drawn at the bottom left, in label order
  std::string title, subtitle;
  float title_time = 0.0f;  // seconds left
  float fade = 0.0f;        // 0 clear .. 1 black
  std::vector<std::string> error_lines;  // oldest first
  bool game_build = false;  // a game build shows no error lines
  bool vr_running = false;
  bool vr_pointer_on_panel = false;
  float mouse_x = 0.0f, mouse_y = 0.0f;  // the UI's mouse position (the VR pointer's place)
  std::string pause_label;  // the pause action's binding label for the device in use
  ImFont* title_font = nullptr;  // null: the current font
  ImFont* large_font = nullptr;  // null: the current font
};

// One caption centred on the display's centre x at y on a dark rounded box: the text shaped for
// display, in the current font at its size times `scale`.
void DrawCaption(ImDrawList* list, float centreX, float y, const std::string& text, uint32_t colour, float scale);

// Draws the whole overlay in its order: letterbox and skip prompt on `background`, the rest and
// the fade (last, so it lies over every window of the frame) on `foreground`.
void DrawHud(const HudInputs& hud, ImDrawList* background, ImDrawList* foreground);

}  // namespace qs
