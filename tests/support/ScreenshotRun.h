// One run of the player that draws a level for some frames and saves its last picture, on either
// renderer (Vulkan on SwiftShader with validation, OpenGL under the driver's debug output), so the
// same picture test can look at both.
#pragma once

#include "support/PlayerRunner.h"
#include "support/Png.h"

#include <array>
#include <filesystem>
#include <map>
#include <string>

namespace qs::test {

struct ScreenshotOptions {
  bool vulkan = false;
  std::string graphics = "{}";  // the "graphics" object of settings.json
  std::string aa = "taa";
  int frames = 8;
  int width = 320, height = 240;
  std::array<float, 5> camera{0, 2, 6, -90, -20};  // position, yaw and pitch in degrees
  std::map<std::string, std::string> env;          // beyond the renderer's own
  std::string script;  // Lua run with the level (through --script) when not empty
};

struct ScreenshotRun {
  PlayerRun run;
  Picture picture;
};

// Runs the level in its own user folder (named by label inside dir) and reads the picture back;
// a failed run, a driver complaint or a missing picture fails the calling test.
ScreenshotRun TakeScreenshot(const TempDir& dir, const std::string& label, const std::filesystem::path& level,
                             const ScreenshotOptions& options);

}  // namespace qs::test
