// The script host's fixture with the records the input, player and camera tables reach: a window
// (never opened), an input map with its default bindings, the game camera and the player
// controller. Run(text) starts a level whose one "--script" file is the text.
#pragma once

#include "anim/PlayerController.h"
#include "app/core/Camera.h"
#include "app/core/InputMap.h"
#include "app/core/Window.h"
#include "script_system_fixture.h"

#include <string>

namespace qs::test {

class ScriptTablesTest : public ScriptSystemTest {
 protected:
  ScriptTablesTest() {
    context.window = &window;
    context.input = &input;
    context.camera = &camera;
    context.player_controller = &controller;
  }

  void Run(const std::string& text) {
    AddFile("t.lua", text);
    scripts.Start(context);
  }

  Window window;
  InputMap input;
  Camera camera;
  PlayerController controller;
};

}  // namespace qs::test
