// Where a file a script names lies: one rule for every path a script hands the engine.
#pragma once

#include <string>

#include "scene/LevelPaths.h"

namespace qs {

struct GameContext;

// A relative path joins the running level's folder; an absolute one, or any path while no level
// file is loaded, is used as given.
std::string ResolveLevelPath(const GameContext& context, const std::string& path);

}  // namespace qs
