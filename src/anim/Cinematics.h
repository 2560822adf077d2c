// Cinematics: timed camera cuts, animation tracks and script events that a level defines in its
// "qs_cinematics" object and scripts play, one at a time. While one runs it holds the player's
// controls (and, when it has cuts, the camera); the HUD hides and letterboxes.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qs {

class Scene;
struct Camera;
struct GameContext;

struct CinematicCut {
  float time = 0.0f;
  std::string camera;  // the level object whose world transform becomes the camera
  float fov = 0.0f;    // degrees; 0 or less keeps the camera's
};

// Pins a clip on an object to the cinematic clock between start and end.
struct CinematicTrack {
  std::string object;
  std::string clip;
  float start = 0.0f;
  float end = 0.0f;
  float clip_start = 0.0f;  // seconds into the clip at `start`
  float speed = 1.0f;       // clip seconds per cinematic second
  bool hold = true;         // after `end`: keep the last pinned pose, or stop the clip
};

struct CinematicEvent {
  float time = 0.0f;
  std::string name;
};

struct Cinematic {
  std::string name;
  float duration = 0.0f;  // seconds
  bool skippable = true;
  bool hide_hud = true;
  float letterbox = 0.0f;  // each bar's height as a share of the screen, 0..0.4
  std::vector<CinematicCut> cuts;      // by time, file order among equals
  std::vector<CinematicTrack> tracks;  // file order
  std::vector<CinematicEvent> events;  // by time, file order among equals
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
  float clock = 0.0f;    // seconds into the running cinematic

  // Takes the level's cinematics from the "qs_cinematics" JSON text (empty: none); Idle after.
  void Load(const std::string& json);
  // Starts the named cinematic at `start` seconds, ending a running one as skipped; false when
  // the level has none of that name.
  bool Play(const std::string& name, GameContext& context, float start);
  // Advances the running cinematic by the scaled frame time and returns its events and end, after
  // whatever was queued since the last call.
  std::vector<CinematicSignal> Update(float dt, Scene& scene, GameContext& context);
  // Ends the running cinematic, giving back the controls and camera it took, and queues its end.
  void End(GameContext& context, bool skipped);
  // Pins the running cinematic's tracks to clock value t.
  void UpdateTracks(Scene& scene, float t);
  // Puts the camera at the running cinematic's current cut.
  void ApplyCamera(Scene& scene, Camera& camera);
  // Jumps the running cinematic to its end, when it is skippable.
  void Skip();
  // Ends the running cinematic at the next Update; dropped while none runs.
  void Stop();
  // The cut in force, or null.
  const CinematicCut* CurrentCut() const;
  // The first cinematic of that name, or null.
  const Cinematic* Find(const std::string& name) const;
  size_t Count() const { return cinematics.size(); }

 private:
  struct SavedState {
    bool saved = false;
    bool camera_scripted = false;
    bool controls_enabled = true;
    float fov = 70.0f;
  };

  const Cinematic* Running() const;

  size_t m_nextEvent = 0;
  int32_t m_cut = -1;
  bool m_skip = false;
  bool m_stop = false;
  std::vector<bool> m_trackStarted;
  std::vector<bool> m_trackFailed;  // its object or clip was missing: skipped from then on
  SavedState m_saved;
  std::vector<CinematicSignal> m_queue;
};

}  // namespace qs
