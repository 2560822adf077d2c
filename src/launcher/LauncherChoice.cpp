// The launcher's remembered choice in "settings.json", and what it may offer: VR software and pages.
#include "launcher/Launcher.h"

#include "platform/Process.h"

#include <nlohmann/json.hpp>

#include <sstream>
#include <system_error>

namespace qs::launcher {
namespace {

namespace fs = std::filesystem;

// The error-code form of exists doesn't throw, so a folder that can't be read counts as having no
// runtime.
bool HasActiveRuntime(const fs::path& configFolder) {
  std::error_code ec;
  const fs::path folder = configFolder / "openxr" / "1";
  return fs::exists(folder / "active_runtime.json", ec) || fs::exists(folder / "active_runtime.x86_64.json", ec);
}

}  // namespace

const char* ModeWord(Mode mode) {
  switch (mode) {
    case Play: return "play";
    case OpenGl: return "opengl";
    case Vr: return "vr";
    default: return "quit";
  }
}

Choice ReadChoice(const nlohmann::json& settings, const Game& game) {
  Choice choice;
  // The game's VR wish holds only while no mode is stored: with game.vr set, an entry holding just
  // "remember": true gives Vr, while a stored "play" gives Play.
  choice.mode = game.vr ? Vr : Play;
  if (!settings.is_object()) return choice;
  const auto entry = settings.find("launcher");
  if (entry == settings.end() || !entry->is_object()) return choice;
  const auto mode = entry->find("mode");
  if (mode != entry->end()) {
    const std::string word = mode->is_string() ? mode->get<std::string>() : "";
    choice.mode = word == "opengl" ? OpenGl : word == "vr" ? Vr : Play;
  }
  const auto remember = entry->find("remember");
  choice.remember = remember != entry->end() && remember->is_boolean() && remember->get<bool>();
  return choice;
}

nlohmann::json WithChoice(const nlohmann::json& settings, const Choice& choice) {
  nlohmann::json out = settings.is_object() ? settings : nlohmann::json::object();
  // Replaces the whole "launcher" object, so any other key inside it is dropped.
  out["launcher"] = {{"mode", ModeWord(choice.mode)}, {"remember", choice.remember}};
  return out;
}

bool VrSoftwarePresent() {
  if (platform::GetEnv("XR_RUNTIME_JSON")) return true;
  const std::optional<std::string> configHome = platform::GetEnv("XDG_CONFIG_HOME");
  const std::optional<std::string> home = platform::GetEnv("HOME");
  // A set XDG_CONFIG_HOME takes the place of ~/.config instead of adding to it; an empty one
  // counts as unset.
  if (configHome && !configHome->empty()) {
    if (HasActiveRuntime(*configHome)) return true;
  } else if (home && !home->empty() && HasActiveRuntime(fs::path(*home) / ".config")) {
    return true;
  }
  const std::optional<std::string> configDirs = platform::GetEnv("XDG_CONFIG_DIRS");
  std::stringstream dirs(configDirs && !configDirs->empty() ? *configDirs : "/etc/xdg");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // "/a::/b" splits into "/a", an empty name and "/b". The empty one is skipped, as it would
    // search relative to the working folder.
    if (!dir.empty() && HasActiveRuntime(dir)) return true;
  }
  return HasActiveRuntime("/etc");
}

bool IsWebAddress(const std::string& page) {
  std::string scheme;
  for (char c : page) {
    if (c == ':') break;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return (scheme == "http" || scheme == "https") && page.compare(scheme.size(), 3, "://") == 0;
}

}  // namespace qs::launcher
