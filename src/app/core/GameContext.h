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

#include "app/core/CameraRequests.h"
#include "app/core/CaptureRequests.h"
#include "app/core/HudState.h"
#include "app/core/LevelRequests.h"
#include "app/core/PlayerSwitches.h"
#include "app/core/VrState.h"
#include "app/core/Entity.h"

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

// A break request left by a script, drained by the destruction stage.
struct BreakRequest {
  Entity entity = NullEntity;
  glm::vec3 point{0.0f};
  float force = 0.0f;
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
  // A scene capture's motion (u, v down the screen, 0) and depth at a normalised point (x from the
  // left, y from the top); false without a capture.
  std::function<bool(glm::vec2, glm::vec4&)> scene_sampler;
  std::function<bool(int, glm::vec2, glm::vec4&)> spacewarp_sampler;  // per view; Vulkan only

  // ---- level, time and scripts ----
  std::string title = "Emberwell";
  Entity player = NullEntity;
  float game_time = 0.0f;  // scaled time, not zeroed at level start
  float time_scale = 1.0f;
  std::vector<ScriptFile> script_files;  // the "--script" files, in command-line order
  std::vector<std::string> script_errors;  // the newest script errors, at most 6, newest last
  std::vector<BreakRequest> break_requests;

  // ---- the requests and script-visible state, by the concern that serves them ----
  LevelRequests level;
  CameraRequests camera_requests;
  PlayerSwitches player_switches;
  HudState hud;
  CaptureRequests capture;
  VrState vr;

  // The UI texture of an image file (loaded once per path); null when it can't be read.
  std::function<void*(const std::string& path, int& width, int& height)> load_ui_image;
};

}  // namespace qs
