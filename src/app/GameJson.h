// "game.json" next to the executable: the game description that makes a shipped game.
#pragma once

#include "app/core/AppOptions.h"
#include "launcher/Launcher.h"

#include <filesystem>

namespace qs {

// Reads <executable folder>/game.json into the options and the launcher record. A missing file is
// silent; one that is not a JSON object (or nests too deep, ParseOutsideJson) logs "game.json is not
// valid JSON" and changes nothing.
void ReadGameJson(AppOptions& options, launcher::Game& game);

// The same, for the "game.json" in the given folder (the executable's folder in a run).
void ReadGameJsonIn(const std::filesystem::path& folder, const std::filesystem::path& exePath, AppOptions& options,
                    launcher::Game& game);

}  // namespace qs
