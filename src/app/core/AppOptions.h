// The options of one run: the defaults here, then "game.json", then the command line.
// qs::Application::Run keeps its own copy and reads it for the whole run.
#pragma once

#include <string>
#include <vector>

namespace qs {

struct AppOptions {
  std::string level_path;       // level file to load
  std::string screenshot_path;  // a screenshot run: PNG written after `frames` frames, then the run ends
  int frames = 120;             // frames of a screenshot run
  float camera_position[3] = {0, 0, 0};
  bool camera_position_given = false;  // when given, the player starts flying there
  float camera_yaw = -90.0f;
  float camera_pitch = 0.0f;
  int width = 1600;
  int height = 900;
  bool fullscreen = false;
  bool game_build = false;  // a valid "game.json" was read
  std::string title = "Emberwell";
  std::vector<std::string> scripts;  // Lua files run with every level
  std::string record_path;
  std::string replay_path;
  std::vector<std::string> plugin_dirs;  // searched in order
  bool use_vulkan = true;
  bool allow_opengl_fallback = true;
  float timeout = 0.0f;  // seconds; 0: never
  bool benchmark = false;
  std::string bench_out = "benchmark";
  std::string bench_stage;
  int bench_frames = 0;  // 0: the benchmark's own number; at least 30 when given
  bool rtx_benchmark = false;
  std::string aa;  // "msaa", "off", or any other text for temporal
  int ssr = -1;    // -1 none, 0 off, 1 on
  std::string asset_root;
  int host_port = 0;  // 0: don't host
  std::string join_address;
  int join_port = 27960;
  std::string lobby;  // host name or address, optionally ":port"
  bool vr = false;
  float vr_scale = 0.0f;    // 0: no override
  std::string vr_graphics;  // "full", any other text light; empty: no override
  std::string vr_turn;      // "smooth", any other text snap; empty: no override
  int msaa = -1;            // MSAA wish for the single-target scene pass (negative: 2)

  // A run with at least one script and a time-out above 0 checks itself and ends.
  bool IsTestRun() const { return !scripts.empty() && timeout > 0.0f; }
};

}  // namespace qs
