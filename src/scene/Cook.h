// The texture cooker: encodes a level's textures ahead of time into BC7 or ASTC cache files.
// Runs alone in its process (no window, no renderer, no scene).
#pragma once

#include <string>

namespace qs::cook {

// Cooks the level's textures to BC7; false with the error text set when the level can't be read
// ("could not read <path>") or a cache can't be written ("could not write <path>").
bool CookLevel(const std::string& levelPath, std::string* error);

// The same with ASTC blocks.
bool CookLevelAstc(const std::string& levelPath, std::string* error);

}  // namespace qs::cook
