// Level-relative file paths.
#include "scene/LevelPaths.h"

#include <cctype>

namespace qs {

// Sorts paths into absolute and relative by their first characters alone, without asking the file
// system, and joins the relative ones to a folder.
bool IsAbsoluteAnywhere(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

std::string ResolveLevelPath(const std::string& levelFolder, const std::string& path) {
  if (IsAbsoluteAnywhere(path) || levelFolder.empty()) return path;
  const char last = levelFolder.back();
  // The folders "levels" and "levels/" both turn "a.png" into "levels/a.png".
  return (last == '/' || last == '\\') ? levelFolder + path : levelFolder + "/" + path;
}

}  // namespace qs
