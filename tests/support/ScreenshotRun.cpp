/*
 * Turns a ScreenshotOptions into a player command line, environment and settings, runs the player
 * and loads the PNG it saved. The label names the picture, the script and the user folder inside
 * dir, so runs sharing a dir need different labels to stay apart.
 */
#include "support/ScreenshotRun.h"

#include "support/PlayerSettings.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>

namespace qs::test {

ScreenshotRun TakeScreenshot(const TempDir& dir, const std::string& label, const std::filesystem::path& level,
                             const ScreenshotOptions& options) {
  const std::filesystem::path picture = dir / (label + ".png");
  PlayerRunOptions run;
  run.args = {options.vulkan ? "--vulkan" : "--opengl", "--size", std::to_string(options.width),
              std::to_string(options.height), "--frames", std::to_string(options.frames), "--aa", options.aa,
              "--camera"};
  // The five values must directly follow the "--camera" that ends the list above.
  for (float v : options.camera) run.args.push_back(std::to_string(v));
  if (!options.script.empty()) {
    const std::filesystem::path script = dir / (label + ".lua");
    WriteText(script, options.script);
    run.args.insert(run.args.end(), {"--script", script.string()});
  }
  run.args.insert(run.args.end(), {"--screenshot", picture.string(), level.string()});
  run.env = {{"QS_AUDIO_NULL", "1"}, {"QS_LEAN", "0"}};
  if (options.vulkan) {
    run.env["VK_ICD_FILENAMES"] = kSwiftShaderIcd;
    run.env["QS_VK_VALIDATION"] = "1";
    run.unsetEnv = {"QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
  } else {
    run.env["QS_GL_DEBUG"] = "1";
  }
  // Applied last, so a caller's value replaces a default of the same name.
  for (const auto& [name, value] : options.env) run.env[name] = value;
  run.userDir = dir / (label + "-user");
  run.workingDir = dir.path();
  run.timeLimitSeconds = 300;
  WritePlainSettings(run, options.graphics);

  ScreenshotRun shot{RunPlayer(run), {}};
  // These checks don't stop the function: each one reports on its own, and the shot comes back
  // even after a failure, possibly with an empty picture.
  EXPECT_EQ(shot.run.exitCode, 0) << label << "\n" << shot.run.standardError;
  EXPECT_EQ(shot.run.log.find("Vulkan validation: "), std::string::npos) << shot.run.log;
  EXPECT_EQ(shot.run.log.find("drawing with OpenGL instead"), std::string::npos) << shot.run.log;
  EXPECT_EQ(shot.run.log.find("OpenGL error"), std::string::npos) << shot.run.log;
  EXPECT_TRUE(ReadPicture(picture.string(), shot.picture)) << label << "\n" << shot.run.log;
  return shot;
}

}  // namespace qs::test
