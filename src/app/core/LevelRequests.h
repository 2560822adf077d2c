// What scripts, menus and the network ask of the level and the run: restart, quit, a level change,
// a respawn, pausing and a settings save; and the carried save data and checkpoint they keep.
// The frame loop and level start serve them. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include <glm/vec3.hpp>

namespace qs {

struct LevelRequests {
  bool restart_requested = false;
  bool quit_requested = false;
  std::string next_level;  // a pending level path; empty when none
  std::string next_spawn;  // the spawn-point name to use in it
  bool respawn_requested = false;
  bool checkpoint_set = false;
  glm::vec3 checkpoint{0.0f};
  std::string game_text;           // the script table `game` as compact JSON, carried between levels
  std::string game_text_at_start;  // its copy at level start, used by a restart
  uint32_t level_seed = 0;
  bool settings_changed = false;  // save the settings at the next frame
  bool pause_allowed = true;
  int pause_request = 0;  // 0 none, 1 menu, 2 menu on its settings panel
};

}  // namespace qs
