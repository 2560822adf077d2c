#include "app/GameJson.h"

#include "app/core/Executable.h"
#include "app/core/Log.h"
#include "app/core/OutsideJson.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qs {
namespace {

using nlohmann::json;

// A key of the wrong JSON type keeps the default and says which key it was.
template <typename T>
T Read(const json& doc, const char* key, const T& fallback, bool (json::*isType)() const) {
  auto it = doc.find(key);
  if (it == doc.end()) return fallback;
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
int ReadInt(const json& doc, const char* key, int fallback) {
  return Read<int>(doc, key, fallback, &json::is_number_integer);
}

}  // namespace

void ReadGameJsonIn(const std::filesystem::path& folder, const std::filesystem::path& exePath, AppOptions& options,
                    launcher::Game& game) {
  const std::filesystem::path path = folder / "game.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  json doc = ParseOutsideJson(text.str(), path.string());
  if (!doc.is_object()) {
    Log("error", "game.json is not valid JSON");
    return;
  }
  options.game_build = true;
  options.title = ReadText(doc, "title", options.title);
  options.fullscreen = ReadBool(doc, "fullscreen", false);
  options.vr = ReadBool(doc, "vr", false);
  options.width = ReadInt(doc, "width", options.width);
  options.height = ReadInt(doc, "height", options.height);
  options.lobby = ReadText(doc, "lobby", options.lobby);
  std::string scene = ReadText(doc, "scene", "");
  if (!scene.empty()) options.level_path = (folder / scene).string();  // an absolute path replaces the folder
  if (!ReadBool(doc, "launcher", true)) return;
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
