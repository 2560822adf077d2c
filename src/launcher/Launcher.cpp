#include "launcher/Launcher.h"

#include "app/Log.h"

namespace qs::launcher {

int Run(const Game& game) {
  Log("info ", "Launcher: no launcher window in this build; starting %s", game.title.c_str());
  return -1;
}

}  // namespace qs::launcher
