// settings.json for a player run, written where that run will read it.
#pragma once

#include <filesystem>
#include <string>

#include "support/PlayerRunner.h"

namespace qs::test {

// The folder a run keeps its settings, log and pictures in: a run given --script has its own
// "Emberwell Tests" folder, so scripted tests never read or change a player's own settings.
std::filesystem::path RunDataFolder(const PlayerRunOptions& run);

// Writes the low quality row as the run's settings.json (no screen-space passes, no lamp shadows,
// a 1024 sun atlas, 0.67 render scale), with the members of `graphics` (a JSON object's text)
// laid over it. A file holding only a few keys would start from the high defaults instead.
// The sun's shadows are no settings-file key: a script turns them off (kNoSunShadows).
void WritePlainSettings(const PlayerRunOptions& run, const std::string& graphics = "{}");

// A script's first line for a level whose sun casts shadows (the built-in one does).
inline constexpr const char* kNoSunShadows = "graphics{sun_shadows = false}\n";

}  // namespace qs::test
