/*
 * Both functions take their answer from one platform call and store nothing here.
 */
#include "app/core/Executable.h"

#include "platform/Process.h"

namespace qs {

std::filesystem::path ExecutablePath() { return platform::ModulePath(); }

std::filesystem::path ExecutableFolder() { return platform::ModulePath().parent_path(); }

}  // namespace qs
