// Well-known folders: the per-user application data folder (APPDATA on Windows) and the
// temporary folder.
#pragma once

#include <filesystem>

namespace qs::platform {

// $XDG_DATA_HOME, else ~/.local/share; empty when neither can be found.
std::filesystem::path AppDataFolder();

// The system's temporary folder.
std::filesystem::path TempFolder();

}  // namespace qs::platform
