// The game context: the blackboard that the script host, the script API, plug-ins and the frame
// loop share. It points at the running subsystems and holds the requests and script-visible state
// they exchange. Main thread only; the callbacks are plain function objects called there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Registry.h"

namespace qs {


class Scene;
class PhysicsWorld;
class AudioSystem;
class Window;
struct Camera;
class InputMap;
class Navigation;
struct GraphicsSettings;
class Renderer;
class PlayerController;
class Grapple;
class Network;
class WorldStreaming;
class CellLighting;
class PluginManager;
class Teleporters;
class Ragdolls;
class Replay;
class Localisation;
class Cinematics;
class Ocean;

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

// A break request left by a script, drained by the destruction stage.
struct BreakRequest {
  Entity entity = NullEntity;
  glm::vec3 point{0.0f};
  float force = 0.0f;
};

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

struct ScriptFile {
  std::string name;  // file name without folders
  std::string text;
};

struct GameContext {
  // ---- the running subsystems (null until Run fills them) ----
  Scene* scene = nullptr;
  PhysicsWorld* physics = nullptr;
  AudioSystem* audio = nullptr;
  Window* window = nullptr;
  Camera* camera = nullptr;
  InputMap* input = nullptr;
  Navigation* navigation = nullptr;
  GraphicsSettings* graphics = nullptr;  // the OpenGL renderer's settings record
  Renderer* renderer = nullptr;          // the OpenGL renderer, for its statistics and sky
  PlayerController* player_controller = nullptr;
  Grapple* grapple = nullptr;
  Network* network = nullptr;
  WorldStreaming* streaming = nullptr;
  CellLighting* cell_lighting = nullptr;
  PluginManager* plugins = nullptr;
  Teleporters* teleporters = nullptr;
  Ragdolls* ragdolls = nullptr;
  Replay* replay = nullptr;
  Localisation* localisation = nullptr;
  Cinematics* cinematics = nullptr;
  Ocean* ocean = nullptr;

  // ---- graphics ----
  std::vector<std::string> upscalers{"taa"};
  bool frame_generation_available = false;
  std::function<uint64_t(uint64_t)> presents;          // frames actually presented by frame generation
  std::function<std::string()> low_latency_name;      // "reflex", "anti_lag", "present_wait" or "off"
  std::function<float()> latency_ms;
  std::function<std::vector<std::string>()> hdr_modes;  // "off", then "hdr10" and "scrgb" when supported
  std::function<std::string()> hdr_name;                // "hdr10", "scrgb" or "off"
  std::string screenshot_path;
  bool capture_screen_requested = false;
  std::vector<uint8_t> screen_pixels;
  int screen_size[2] = {0, 0};
  bool capture_scene_requested = false;
  // A scene capture's motion (u, v down the screen, 0) and depth at a normalised point (x from the
  // left, y from the top); false without a capture.
  std::function<bool(glm::vec2, glm::vec4&)> scene_sampler;
  std::function<bool(int, glm::vec2, glm::vec4&)> spacewarp_sampler;  // per view; Vulkan only

  // ---- level, time and scripts ----
  std::string title = "Emberwell";
  Entity player = NullEntity;
  float game_time = 0.0f;  // scaled time, not zeroed at level start
  float time_scale = 1.0f;
  std::string game_text;           // the script table `game` as compact JSON, carried between levels
  std::string game_text_at_start;  // its copy at level start, used by a restart
  uint32_t level_seed = 0;
  std::vector<ScriptFile> script_files;  // the "--script" files, in command-line order
  std::vector<std::string> script_errors;  // the newest script errors, at most 6, newest last
  bool restart_requested = false;
  bool quit_requested = false;
  std::string next_level;
  std::string next_spawn;
  Entity looked_at = NullEntity;
  bool settings_changed = false;
  bool profiler_wanted = false;
  bool profiler_overlay_wanted = false;
  std::vector<BreakRequest> break_requests;

  // ---- player and camera ----
  bool camera_scripted = false;
  Entity camera_mount = NullEntity;
  glm::vec3 mount_offset{0.0f};
  float mount_lean = 1.0f;
  float mount_pitch = 0.0f;
  float mount_fov = 0.0f;
  float mount_shake = 0.0f;
  bool mount_look = true;
  Entity camera_follow = NullEntity;
  glm::vec3 camera_follow_from{0.0f};
  Entity seat_entity = NullEntity;
  bool respawn_requested = false;
  bool checkpoint_set = false;
  glm::vec3 checkpoint{0.0f};
  bool controls_enabled = true;
  bool respawn_key_enabled = true;
  float kick_recover[2] = {0.0f, 0.0f};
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
  int flying_request = -1;
  bool allow_crouch = true;
  bool crouching = false;
  bool crouch_held = false;
  bool pause_allowed = true;
  int pause_request = 0;  // 0 none, 1 menu, 2 menu on its settings panel
  bool show_navmesh = false;
  bool body_shown = true;
  bool script_move = false;
  float script_move_vector[2] = {0.0f, 0.0f};
  bool script_move_run = false;
  bool swimming = false;
  bool cursor_released = false;  // while set the cursor is free and look input is off
  bool look_allowed = true;
  float look_request[2] = {0.0f, 0.0f};
  float yaw_request = 0.0f;
  bool has_yaw_request = false;

  // ---- HUD and UI ----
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
  void* title_font = nullptr;
  void* ui_font = nullptr;
  // The UI texture of an image file (loaded once per path); null when it can't be read.
  std::function<void*(const std::string& path, int& width, int& height)> load_ui_image;

  // ---- VR ----
  bool vr_active = false;
  glm::vec3 vr_head_position{0.0f}, vr_head_forward{0.0f, 0.0f, -1.0f}, vr_head_up{0.0f, 1.0f, 0.0f};
  VrHandState vr_hands[2];
  std::vector<VrHaptic> vr_haptics;
  int vr_aim_hand = 1;
  std::string vr_hands_source;
};

}  // namespace qs
