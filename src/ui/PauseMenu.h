// The pause window: Resume, Restart level, the settings panel (sound, view, language, input, VR
// turning, graphics, key bindings) and Quit. Controls edit the live records they are given at
// once; what only the application can do (resuming, restarting, quitting, fullscreen) comes back
// as the result. The graphics block's enable rules come from PauseMenuRules.
//
//   qs::PauseMenuResult result = qs::DrawPauseMenu(menuState, targets, capabilities);
//   if (result.action == qs::PauseMenuAction::Resume) ...  // unpause, capture, resume audio, save
//
// Main thread only, inside the UI frame.
#pragma once

#include <vector>

#include "ui/MenuRules.h"

namespace qs {

class InputMap;
class Localisation;
struct GraphicsSettings;

// What the menu keeps between frames (members of the application).
struct PauseMenuState {
  bool settings_shown = false;  // the settings panel is open
  bool rebinding_pad = false;   // the binding being captured is the gamepad slot
  bool open_last_frame = false;  // the window was drawn in the previous frame
};

// The live records the menu edits and what decides which of its items show.
struct PauseMenuTargets {
  float* volumes[5] = {};  // master, music, effects, voice, ambience
  bool fullscreen = false;
  float* fov = nullptr;
  Localisation* localisation = nullptr;
  InputMap* input = nullptr;
  bool* third_person = nullptr;
  bool view_switch_allowed = false;
  bool* vr_smooth_turn = nullptr;
  float* vr_turn_speed = nullptr;
  GraphicsSettings* graphics = nullptr;
  std::vector<ControlRow> controls;  // ControlRows of the game context
  bool has_player = true;            // the level's `qs_player` is not "none"
  bool scripted_test_run = false;    // no fullscreen switch
};

enum class PauseMenuAction { None, Resume, Restart, Quit };

struct PauseMenuResult {
  PauseMenuAction action = PauseMenuAction::None;
  bool toggle_fullscreen = false;
};

// Draws the window for this frame; keyboard focus goes to "Resume" in the frame it opens.
PauseMenuResult DrawPauseMenu(PauseMenuState& state, const PauseMenuTargets& targets, const MenuCapabilities& caps);

// Text, then a separator: the stand-in for the separator with a title that this UI library lacks.
void SeparatorText(const char* text);

}  // namespace qs
