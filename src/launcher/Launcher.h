// The launcher window that asks how to play (the default renderer, OpenGL or VR), remembers the
// choice on request and offers a newer signed update, shown by main when "game.json" enables it and
// the command line chose no mode.
//
//   qs::launcher::Mode mode = qs::launcher::Run(game);  // main thread, before any other window
//
// Test hooks: QS_LAUNCHER_SCREENSHOT=<png> writes frame 90; QS_LAUNCHER_PRESS=<word> presses a
// choice ("play", "opengl", "vr") on frame 100, or "update" presses "Update now" from frame 101.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qs::launcher {

// What "game.json" tells the launcher; counts as filled when the title is not empty.
struct Game {
  std::string title;
  std::string id;
  std::string version;
  std::string update_feed;
  std::string update_key;
  bool vr = false;
  std::filesystem::path folder;  // the executable's folder
  std::filesystem::path exe;     // the executable's full path

  bool Filled() const { return !title.empty(); }
};

enum Mode : int { Play = 0, OpenGl = 1, Vr = 2, Quit = 3 };

// "play", "opengl" or "vr" (the words of the settings file and the log); "quit" for Quit.
const char* ModeWord(Mode mode);

// The settings' "launcher" object as read: a value of the wrong type gives the default.
struct Choice {
  Mode mode = Play;
  bool remember = false;
};

// The pre-selected mode and remember flag from the whole "settings.json" document: "mode" "opengl"
// or "vr" picks those, any other text Play, no "mode" Vr when the game asks for VR.
Choice ReadChoice(const nlohmann::json& settings, const Game& game);
// The document with "launcher" set to the choice and every other key kept (a document that isn't an
// object becomes one).
nlohmann::json WithChoice(const nlohmann::json& settings, const Choice& choice);

// VR software is present when XR_RUNTIME_JSON is set or an OpenXR active runtime file exists where
// the loader looks ($XDG_CONFIG_HOME or ~/.config, $XDG_CONFIG_DIRS or /etc/xdg, then /etc).
bool VrSoftwarePresent();

// Only http and https pages are handed to the browser: the page is outside the signature.
bool IsWebAddress(const std::string& page);

// Shows the launcher and returns the player's choice; destroys its window before returning.
Mode Run(const Game& game);

}  // namespace qs::launcher
