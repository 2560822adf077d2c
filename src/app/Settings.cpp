// Reading and writing the keys of "settings.json". A hand-edited or half-written file must never stop
// the game: a file that doesn't parse reads as a first run and a member of the wrong type keeps its
// default, each with a warning.
#include "app/Settings.h"

#include "app/core/Camera.h"
#include "app/core/Files.h"
#include "app/core/FiniteGate.h"
#include "app/core/InputMap.h"
#include "app/core/Log.h"
#include "app/core/Window.h"
#include "audio/AudioSystem.h"
#include "render/GraphicsJson.h"
#include "render/GraphicsSettings.h"

#include "render/QualityPreset.h"
#include "ui/Localisation.h"

#include <algorithm>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qs {
namespace {

// The field of view the pause menu offers, in degrees.
constexpr float kMinFov = 50.0f;
constexpr float kMaxFov = 110.0f;

constexpr Bus kSavedBuses[] = {Bus::Music, Bus::Effects, Bus::Voice, Bus::Ambience};
constexpr float kTurnSpeed = 120.0f;  // degrees a second: the application's VR turning default

// The member when present with the JSON type `is` checks; null (with a warning when present with
// another type) otherwise.
const nlohmann::json* Member(const nlohmann::json& object, const char* key, bool (nlohmann::json::*is)() const noexcept,
                             const char* typeName) {
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  if (!((*it).*is)()) {
    Log("warn ", "Settings: key \"%s\" is not %s; using its default", key, typeName);
    return nullptr;
  }
  return &*it;
}

// A number member; one that is not finite as a float (1e39) keeps the fallback, with the gate's
// warning.
float Number(const nlohmann::json& object, const char* key, float fallback, FiniteGate& gate) {
  const nlohmann::json* v = Member(object, key, &nlohmann::json::is_number, "a number");
  return v && gate.Check(key, {v->get<double>()}) ? v->get<float>() : fallback;
}

// A number member held to the range the pause menu's slider offers; one outside it is clamped
// into it with a warning naming the value.
float Ranged(const nlohmann::json& object, const char* key, float fallback, float low, float high, FiniteGate& gate) {
  const float value = Number(object, key, fallback, gate);
  const float held = std::clamp(value, low, high);
  if (held != value)
    Log("warn ", "Settings: \"%s\" %g is outside %g to %g; using %g", key, static_cast<double>(value),
        static_cast<double>(low), static_cast<double>(high), static_cast<double>(held));
  return held;
}

// What the file gets for a number: JSON has no NaN or infinity, so one that is not finite is
// written as the default.
float Saved(float value, float fallback) { return FiniteAsFloat(value) ? value : fallback; }

std::string Text(const nlohmann::json& object, const char* key, const std::string& fallback) {
  const nlohmann::json* v = Member(object, key, &nlohmann::json::is_string, "a string");
  return v ? v->get<std::string>() : fallback;
}

}  // namespace

nlohmann::json ReadSettingsFile(const std::filesystem::path& path) {
  nlohmann::json value = ReadFile(path);
  if (value.is_object() && !value.empty()) return value;
  // ReadFile gives an empty object for a missing file and for a damaged one alike; tell them apart.
  std::string text;
  if (ReadOutsideFile(path, kTextFileLimit, text)) {
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object())
      Log("warn ", "Settings: %s is damaged; using the defaults", path.c_str());
  }
  return value.is_object() ? value : nlohmann::json::object();
}

bool ApplySettings(const nlohmann::json& file, SettingsTargets& t, int gpuClass, const std::string& deviceName) {
  const nlohmann::json value = file.is_object() ? file : nlohmann::json::object();
  const bool firstRun = !value.contains("graphics");
  FiniteGate gate(FiniteGate::Border::Settings);
  if (firstRun) {
    ApplyQualityPreset(t.graphics, gpuClass);
    Log("info ", "Graphics quality: %s (first run on %s)", QualityPresetName(gpuClass), deviceName.c_str());
  }

  const nlohmann::json* input = Member(value, "input", &nlohmann::json::is_object, "an object");
  t.input.Load(input ? *input : nlohmann::json::object());
  if (t.window) {
    if (const nlohmann::json* fullscreen = Member(value, "fullscreen", &nlohmann::json::is_boolean, "a boolean"))
      t.window->SetFullscreen(fullscreen->get<bool>());
  }
  t.audio.BusVolume(Bus::Master) = Ranged(value, "volume", 1.0f, 0.0f, 1.0f, gate);
  if (const nlohmann::json* volumes = Member(value, "volumes", &nlohmann::json::is_object, "an object")) {
    for (Bus bus : kSavedBuses)
      t.audio.BusVolume(bus) = Ranged(*volumes, AudioSystem::BusName(bus), 1.0f, 0.0f, 1.0f, gate);
  }
  t.camera.fov = Ranged(value, "fov", t.camera.fov, kMinFov, kMaxFov, gate);
  t.localisation.SetLanguage(Text(value, "language", ""));
  t.vr_smooth_turn = Text(value, "vr_turn", "snap") == "smooth";
  t.vr_turn_speed = Number(value, "vr_turn_speed", t.vr_turn_speed, gate);

  auto graphics = value.find("graphics");
  if (graphics != value.end() && graphics->is_object()) {
    // The preset is named from the saved values before "aa" is taken, as the file was written.
    const int aaBefore = t.graphics.aa;
    ReadGraphicsObject(*graphics, t.graphics, t.vr_graphics);
    const int aaRead = t.graphics.aa;
    t.graphics.aa = aaBefore;
    Log("info ", "Graphics quality: %s (saved settings)", QualityPresetName(DetectQualityPreset(t.graphics)));
    t.graphics.aa = aaRead;
  }
  return firstRun;
}

nlohmann::ordered_json SettingsToSave(const nlohmann::json& file, const SettingsTargets& t) {
  nlohmann::ordered_json value = file.is_object() ? nlohmann::ordered_json(file) : nlohmann::ordered_json::object();
  value["input"] = nlohmann::ordered_json(t.input.Save());
  value["volume"] = Saved(t.audio.BusVolume(Bus::Master), 1.0f);
  nlohmann::ordered_json volumes = nlohmann::ordered_json::object();
  for (Bus bus : kSavedBuses) volumes[AudioSystem::BusName(bus)] = Saved(t.audio.BusVolume(bus), 1.0f);
  value["volumes"] = std::move(volumes);
  if (t.window) value["fullscreen"] = t.window->IsFullscreen();
  value["fov"] = Saved(t.camera.fov, Camera{}.fov);
  value["language"] = t.localisation.chosen_language;
  value["vr_turn"] = t.vr_smooth_turn ? "smooth" : "snap";
  value["vr_turn_speed"] = Saved(t.vr_turn_speed, kTurnSpeed);
  value["graphics"] = WriteGraphicsObject(t.graphics, t.vr_graphics);
  return value;
}

}  // namespace qs
