// Cinematics: timed camera cuts, animation tracks and script events that a level defines in its
// "qs_cinematics" object and scripts play; the HUD hides and letterboxes while one runs.
//
// Not built yet: Load keeps no cinematic (it warns when the level has some), so none ever plays.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qs {

class Scene;
struct Camera;
struct GameContext;

struct Cinematic {
  std::string name;
  float duration = 0.0f;  // seconds
  bool skippable = true;
  bool hide_hud = true;
  float letterbox = 0.0f;  // each bar's height as a share of the screen, 0..0.4
};

// What Update hands the frame loop: a timed event, or the end notice of a cinematic.
struct CinematicSignal {
  std::string cinematic;
  std::string event;  // empty for an end notice
  bool skipped = false;
  bool ended = false;
};

class Cinematics {
 public:
  std::vector<Cinematic> cinematics;
  int32_t playing = -1;  // index of the running cinematic, -1 when none runs
  float clock = 0.0f;  // seconds into the running cinematic

  // Takes the level's cinematics from the "qs_cinematics" JSON text (empty: none).
  void Load(const std::string& json);
  // Advances the running cinematic by the scaled frame time and returns its events and end.
  std::vector<CinematicSignal> Update(float dt, Scene& scene, GameContext& context);
  // Skips the running cinematic when it is skippable.
  void Skip();
  // Puts the camera at the running cinematic's current cut.
  void ApplyCamera(Scene& scene, Camera& camera);
};

}  // namespace qs
