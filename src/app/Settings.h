// "settings.json": the player's choices (bindings, volumes, fullscreen, field of view, language, VR
// turning and the graphics settings) read into the running subsystems at start-up and written back
// from them. The application decides when; this file knows the keys. Main thread only.
//
//   SettingsTargets targets{input, audio, camera, localisation, graphics, vr, smoothTurn, turnSpeed, &window};
//   ApplySettings(ReadSettingsFile(path), targets, gpuClass, deviceName);
//   WriteFileAtomic(path, SettingsToSave(ReadFile(path), targets));
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qs {

class InputMap;
class AudioSystem;
struct Camera;
class Localisation;
struct GraphicsSettings;
struct VrGraphicsChoice;
class Window;

// Where the file's values go to and come from.
struct SettingsTargets {
  InputMap& input;
  AudioSystem& audio;
  Camera& camera;
  Localisation& localisation;
  GraphicsSettings& graphics;
  VrGraphicsChoice& vr_graphics;
  bool& vr_smooth_turn;
  float& vr_turn_speed;
  Window* window;  // null in test and screenshot runs: "fullscreen" is then neither applied nor written
};

// The file's JSON object; an empty object (a first run) when it is missing, and also when it can't
// be parsed or holds no object, which logs "warn " "Settings: %s is damaged; using the defaults".
nlohmann::json ReadSettingsFile(const std::filesystem::path& path);

// Applies a settings object. Without a "graphics" key (a first run) the GPU class's preset is applied
// and "Graphics quality: %s (first run on %s)" logged; with a "graphics" object its keys are read and
// "Graphics quality: %s (saved settings)" logged. A member of the wrong JSON type keeps its default
// and logs e.g. "warn " "Settings: key \"fov\" is not a number; using its default". True on a first run.
bool ApplySettings(const nlohmann::json& value, SettingsTargets& targets, int gpuClass, const std::string& deviceName);

// The file's value (a non-object counts as empty) with the saved keys replaced by the targets'
// values; other keys (the launcher's) stay, the old "graphics" object's keys do not.
nlohmann::ordered_json SettingsToSave(const nlohmann::json& file, const SettingsTargets& targets);

}  // namespace qs
