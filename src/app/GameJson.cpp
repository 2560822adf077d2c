/*
 * Turns the game description into run options and, unless the file declines the launcher, into the
 * launcher's record. Each key is read on its own with a fallback, so one bad value costs only that
 * key. Title, window size and lobby fall back to what the options already hold, so their defaults
 * must be set before the call.
 */
#include "app/GameJson.h"

#include "app/core/Executable.h"
#include "app/core/Files.h"
#include "app/core/Log.h"
#include "app/core/OutsideJson.h"
#include "app/core/Window.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace qs {
namespace {

using nlohmann::json;

// A key of the wrong JSON type keeps the default and says which key it was.
template <typename T>
T Read(const json& doc, const char* key, const T& fallback, bool (json::*isType)() const) {
  auto it = doc.find(key);
  if (it == doc.end()) return fallback;
  // The type is tested first because get throws on a mismatched type.
  if (!((*it).*isType)()) {
    Log("warn ", "game.json: \"%s\" has the wrong type; using the default", key);
    return fallback;
  }
  return it->get<T>();
}

std::string ReadText(const json& doc, const char* key, const std::string& fallback) {
  return Read<std::string>(doc, key, fallback, &json::is_string);
}
bool ReadBool(const json& doc, const char* key, bool fallback) { return Read<bool>(doc, key, fallback, &json::is_boolean); }

// A window side: a whole number the window system takes, else the default with a warning (a
// get<int> of 2147483648 would wrap, and GLFW aborts on a negative side).
int ReadWindowSide(const json& doc, const char* key, int fallback) {
  auto it = doc.find(key);
  if (it == doc.end()) return fallback;
  const double value = it->is_number() ? it->get<double>() : 0.0;
  // Range and wholeness are tested on the double, before the cast to int. 1280.0 passes; 1280.5
  // and the string "1280" get the fallback.
  if (it->is_number() && std::floor(value) == value && value >= kMinWindowSide && value <= kMaxWindowSide)
    return static_cast<int>(value);
  Log("warn ", "game.json: \"%s\" %s is not a window side (%lld to %lld pixels); using %d", key, it->dump().c_str(),
      kMinWindowSide, kMaxWindowSide, fallback);
  return fallback;
}

}  // namespace

void ReadGameJsonIn(const std::filesystem::path& folder, const std::filesystem::path& exePath, AppOptions& options,
                    launcher::Game& game) {
  const std::filesystem::path path = folder / "game.json";
  std::string text, why;
  std::error_code ec;
  // With an error code this doesn't throw, and a path that can't be checked counts as a missing
  // file.
  if (!std::filesystem::exists(path, ec)) return;
  if (!ReadOutsideFile(path, kTextFileLimit, text, &why)) {
    Log("error", "Could not read %s: %s", path.c_str(), why.c_str());
    return;
  }
  json doc = ParseOutsideJson(text, path.string());
  if (!doc.is_object()) {
    Log("error", "game.json is not valid JSON");
    return;
  }
  options.game_build = true;
  options.title = ReadText(doc, "title", options.title);
  // Unlike the title and size, these two flags fall back to false, so a value set earlier in the
  // options doesn't survive a file without the key.
  options.fullscreen = ReadBool(doc, "fullscreen", false);
  options.vr = ReadBool(doc, "vr", false);
  options.width = ReadWindowSide(doc, "width", options.width);
  options.height = ReadWindowSide(doc, "height", options.height);
  options.lobby = ReadText(doc, "lobby", options.lobby);
  std::string scene = ReadText(doc, "scene", "");
  if (!scene.empty()) options.level_path = (folder / scene).string();  // an absolute path replaces the folder
  // By now the options are complete; returning here leaves the launcher record untouched.
  if (!ReadBool(doc, "launcher", true)) return;
  // Taken from the options, not the document, so the record holds the title after its fallback.
  game.title = options.title;
  game.id = ReadText(doc, "id", "");
  game.version = ReadText(doc, "version", "");
  game.update_feed = ReadText(doc, "update_feed", "");
  game.update_key = ReadText(doc, "update_key", "");
  game.vr = options.vr;
  game.folder = folder;
  game.exe = exePath;
}

void ReadGameJson(AppOptions& options, launcher::Game& game) {
  ReadGameJsonIn(ExecutableFolder(), ExecutablePath(), options, game);
}

}  // namespace qs
