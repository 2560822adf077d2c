// Script file paths, resolved against the level's folder.
#include "script/ScriptPaths.h"

#include "app/core/GameContext.h"
#include "scene/Scene.h"

namespace qs {

std::string ResolveLevelPath(const GameContext& context, const std::string& path) {
  return ResolveLevelPath(context.scene ? context.scene->level_folder : std::string(), path);
}

}  // namespace qs
