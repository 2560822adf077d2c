// Where the running executable is: the game folder is the executable's folder.
#pragma once

#include <filesystem>

namespace qs {

// The executable's full path.
std::filesystem::path ExecutablePath();
// The executable's folder (its path without the last component).
std::filesystem::path ExecutableFolder();

}  // namespace qs
