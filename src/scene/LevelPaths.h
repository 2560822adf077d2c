// Where a file a level or a script names lies: relative paths join the level file's folder, so a
// level and its assets can move together. Any thread.
#pragma once

#include <string>

namespace qs {

// True for a path Windows reads as absolute too: a leading slash or backslash, or a drive letter
// and a colon, so a level made on Windows means the same file here.
bool IsAbsoluteAnywhere(const std::string& path);

// A relative path joins the level's folder; an absolute one, or any path while no level file is
// loaded (an empty folder), is used as given.
std::string ResolveLevelPath(const std::string& levelFolder, const std::string& path);

}  // namespace qs
