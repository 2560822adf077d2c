#include "launcher/Update.h"

#include "app/Log.h"

#include <fstream>
#include <string>
#include <vector>

namespace qs::update {
namespace {

std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

int ApplyPendingUpdate() {
  std::vector<std::string> args = OwnArguments();
  if (args.size() < 2) return -1;
  if (args[1] == "--apply-update") {
    // Applying a staged update comes with the updater; refuse rather than start a half-updated game.
    Log("error", "Update: this build can't apply updates");
    return 1;
  }
  return -1;
}

}  // namespace qs::update
