/*
 * Looks folders up without creating them, and reports a failed lookup through the returned path
 * rather than an exception.
 */
#include "platform/Folders.h"

#include "platform/Process.h"

#include <system_error>

namespace qs::platform {

std::filesystem::path AppDataFolder() {
  if (auto xdg = GetEnv("XDG_DATA_HOME"); xdg && !xdg->empty()) return *xdg;
  if (auto home = GetEnv("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".local" / "share";
  return {};
}

std::filesystem::path TempFolder() {
  std::error_code ec;
  auto path = std::filesystem::temp_directory_path(ec);
  // An error, such as TMPDIR naming something that isn't a folder, ends in /tmp.
  return ec ? std::filesystem::path("/tmp") : path;
}

}  // namespace qs::platform
