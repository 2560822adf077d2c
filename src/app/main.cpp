// The program's entry: the update hand-over, the tool commands, the options of a game run, the
// launcher, then one qs::Application. Every exit code of the process comes from here.
#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/core/Executable.h"
#include "app/GameJson.h"
#include "launcher/Launcher.h"
#include "launcher/Update.h"
#include "platform/StopSignals.h"

// Ask hybrid-graphics drivers for the discrete GPU (read by the drivers from the executable).
extern "C" {
__attribute__((visibility("default"))) unsigned long NvOptimusEnablement = 1;
__attribute__((visibility("default"))) int AmdPowerXpressRequestHighPerformance = 1;
}

int main(int argc, char** argv) {
  if (int result = qs::update::ApplyPendingUpdate(); result >= 0) return result;
  if (int result = qs::RunToolPass(argc, argv); result >= 0) return result;
  qs::platform::InstallStopSignals();  // before SDL starts; the apply and the tools keep the default

  qs::AppOptions options;
  options.asset_root = (qs::ExecutableFolder() / "assets").string();
  options.plugin_dirs.push_back((qs::ExecutableFolder() / "plugins").string());

  qs::launcher::Game game;
  qs::ReadGameJson(options, game);
  const bool modeChosen = qs::ParseOptions(argc, argv, options);
  qs::update::WaitForFolderRemoval();  // a finished update's folder goes before any window opens

  if (game.Filled() && !modeChosen) {
    switch (qs::launcher::Run(game)) {
      case qs::launcher::Play: options.vr = false; break;
      case qs::launcher::OpenGl:
        options.use_vulkan = false;
        options.vr = false;
        break;
      case qs::launcher::Vr:  // VR chosen in the launcher runs on OpenGL
        options.vr = true;
        options.use_vulkan = false;
        break;
      case qs::launcher::Quit: return 0;
    }
  }

  auto* app = new qs::Application();
  int result = app->Run(options);
  delete app;
  return result;
}
