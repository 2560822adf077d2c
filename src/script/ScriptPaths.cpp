// Script file paths, resolved against the level's folder.
#include "script/ScriptPaths.h"

#include <cctype>

#include "app/GameContext.h"
#include "scene/Scene.h"

namespace qs {

bool IsAbsoluteAnywhere(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

std::string ResolveLevelPath(const std::string& levelFolder, const std::string& path) {
  if (IsAbsoluteAnywhere(path) || levelFolder.empty()) return path;
  const char last = levelFolder.back();
  return (last == '/' || last == '\\') ? levelFolder + path : levelFolder + "/" + path;
}

std::string ResolveLevelPath(const GameContext& context, const std::string& path) {
  return ResolveLevelPath(context.scene ? context.scene->level_folder : std::string(), path);
}

}  // namespace qs
