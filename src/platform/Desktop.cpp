/*
 * Finds xdg-open by walking PATH, starts it through StartProcess with the address as a plain
 * argument, and leaves a background thread to collect its exit. GetEnv supplies both the search
 * path and the launcher switch.
 */
#include "platform/Desktop.h"

#include "platform/Process.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace qs::platform {
namespace {

std::filesystem::path FindOnPath(const std::string& name) {
  const std::optional<std::string> path = GetEnv("PATH");
  std::stringstream folders(path.value_or("/usr/local/bin:/usr/bin:/bin"));
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty PATH entry traditionally means the current folder; skipping it keeps programs there
    // from being picked up.
    if (folder.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

bool ShiftHeldAtStart() { return GetEnv("QS_LAUNCHER").has_value(); }

bool OpenWebPage(const std::string& address) {
  const std::filesystem::path program = FindOnPath("xdg-open");
  if (program.empty()) return false;
  const int pid = StartProcess(program, {"xdg-open", address}, {});
  if (pid <= 0) return false;
  // The thread is detached so the caller doesn't wait for xdg-open to finish.
  std::thread([pid] { WaitForChild(pid); }).detach();  // reaped so it leaves no zombie behind
  return true;
}

}  // namespace qs::platform
