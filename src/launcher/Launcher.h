// The launcher window that offers the ways to play and the update, shown by main when
// "game.json" enables it and the command line chose no mode.
#pragma once

#include <filesystem>
#include <string>

namespace qs::launcher {

// What "game.json" tells the launcher; counts as filled when the title is not empty.
struct Game {
  std::string title;
  std::string id;
  std::string version;
  std::string update_feed;
  std::string update_key;
  bool vr = false;
  std::filesystem::path exe_folder;
  std::filesystem::path exe_path;

  bool Filled() const { return !title.empty(); }
};

enum Mode : int { Play = 0, PlayOpenGL = 1, PlayVR = 2, Quit = 3 };

// Shows the launcher and returns the player's choice; any value outside Mode keeps the options.
// Until the launcher window exists this logs that there is none and returns -1.
int Run(const Game& game);

}  // namespace qs::launcher
