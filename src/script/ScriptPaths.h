// Where a file a script names lies: one rule for every path a script hands the engine.
#pragma once

#include <filesystem>
#include <string>

#include "scene/LevelPaths.h"

namespace qs {

struct GameContext;

// A relative path joins the running level's folder; an absolute one, or any path while no level
// file is loaded, is used as given.
std::string ResolveLevelPath(const GameContext& context, const std::string& path);

// The real path of candidate (symlinks resolved; a file not there yet is taken lexically below its
// real folder) when it lies inside root's real path; empty otherwise, and for a link that leads
// nowhere.
std::filesystem::path RealPathInside(const std::filesystem::path& root, const std::filesystem::path& candidate);

// A file a script names, as a script may reach it: resolved as ResolveLevelPath, then its real
// path when that lies inside the level's folder or a plug-in's folder. Throws "<what>: <path> is
// outside the level's folders" (a Lua error in the calling script) otherwise. While no level file
// is loaded the path is used as given: the scripts then are the command line's own.
std::string ScriptFilePath(const GameContext& context, const char* what, const std::string& path);

}  // namespace qs
