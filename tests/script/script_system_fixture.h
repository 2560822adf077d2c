// A small world for the script host's tests: a scene, a game context pointing at it, the host, and
// a log capture; helpers to add scripted entities and "--script" files and to run frames the way
// the frame loop does (game time first, then the update).
#pragma once

#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "script/ScriptComponents.h"
#include "script/ScriptSystem.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs::test {

class ScriptSystemTest : public ::testing::Test {
 protected:
  ScriptSystemTest() { context.scene = &scene; }

  // A "--script" file.
  void AddFile(const std::string& name, const std::string& text) { context.script_files.push_back({name, text}); }

  // An entity named after its script, carrying it.
  Entity AddScripted(const std::string& name, const std::string& text) {
    const Entity e = scene.CreateEntity(name);
    scene.registry.Emplace<Script>(e, Script{name, text});
    return e;
  }

  // One unpaused frame: the clock advances, then the scripts run.
  void Frame(float dt = 0.25f) {
    context.game_time += dt;
    scripts.Update(dt);
  }
  void Frames(int count, float dt = 0.25f) {
    for (int i = 0; i < count; ++i) Frame(dt);
  }

  // The texts of the "lua: " lines, in order, without the prefix.
  std::vector<std::string> Printed() const {
    std::vector<std::string> printed;
    for (const LogCapture::Line& line : log.Lines()) {
      if (line.level == "info " && line.text.rfind("lua: ", 0) == 0) printed.push_back(line.text.substr(5));
    }
    return printed;
  }

  // The "Script ..." error lines, in order.
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    for (const LogCapture::Line& line : log.Lines()) {
      if (line.level == "error" && line.text.rfind("Script ", 0) == 0) errors.push_back(line.text);
    }
    return errors;
  }

  LogCapture log;  // first, so it outlives the host's last lines
  Scene scene;
  GameContext context;
  ScriptSystem scripts;
};

}  // namespace qs::test
