// Where a file a script names lies: one rule for every path a script hands the engine.
#pragma once

#include <string>

namespace qs {

struct GameContext;

// True for a path Windows reads as absolute too: a leading slash or backslash, or a drive letter
// and a colon, so a level made on Windows means the same file here.
bool IsAbsoluteAnywhere(const std::string& path);

// A relative path joins the running level's folder; an absolute one, or any path while no level
// file is loaded, is used as given.
std::string ResolveLevelPath(const GameContext& context, const std::string& path);
std::string ResolveLevelPath(const std::string& levelFolder, const std::string& path);

}  // namespace qs
