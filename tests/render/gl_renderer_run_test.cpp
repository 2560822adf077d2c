// Runs of the real player with the OpenGL renderer under the driver's debug output: full and lean
// shading, each anti-aliasing mode from settings.json (each drawing the built-in level), the
// fall-back from a Vulkan driver that can't run the renderer, and a Vulkan run that builds and
// destroys the OpenGL renderer without a context.
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace qs {
namespace {
namespace fs = std::filesystem;

bool Has(const test::PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  const char* aa;  // written into settings.json; null for none
  const char* linked;
  bool fallBack;
};

TEST(GlRendererRun, StartsCleanlyWithEveryShadingAndAntiAliasingChoice) {
  const std::vector<RunCase> cases = {
      {"full shading", {"--opengl"}, {{"QS_LEAN", "0"}}, {}, nullptr, "OpenGL renderer: 35 programs linked (full shading)", false},
      {"lean shading", {"--opengl"}, {{"QS_LEAN", "1"}}, {}, nullptr, "OpenGL renderer: 35 programs linked (lean shading)", false},
      {"aa off", {"--opengl"}, {{"QS_LEAN", "0"}}, {}, "off", "OpenGL renderer: 35 programs linked (full shading)", false},
      {"msaa", {"--opengl"}, {{"QS_LEAN", "0"}}, {}, "msaa", "OpenGL renderer: 35 programs linked (full shading)", false},
      // lavapipe is the loader's only driver here: Vulkan turns it down and OpenGL draws
      {"fall-back", {}, {{"QS_LEAN", "0"}}, {"VK_ICD_FILENAMES"}, nullptr,
       "OpenGL renderer: 35 programs linked (full shading)", true},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir user;
    if (c.aa) test::WriteText(user / "Emberwell" / "settings.json", std::string("{\"graphics\": {\"aa\": \"") + c.aa + "\"}}");
    const std::string png = (user / "s.png").string();
    test::PlayerRunOptions run;
    run.args = c.args;
    run.args.insert(run.args.end(), {"--size", "320", "240", "--frames", "5", "--screenshot", png});
    run.env = c.env;
    run.env["QS_GL_DEBUG"] = "1";
    run.env["QS_AUDIO_NULL"] = "1";
    run.unsetEnv = c.unset;
    run.userDir = user.path();
    run.timeLimitSeconds = 90;
    const test::PlayerRun result = test::RunPlayer(run);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_TRUE(Has(result, "info  OpenGL debug output on")) << result.log;
    EXPECT_TRUE(Has(result, std::string("info  ") + c.linked)) << result.log;
    EXPECT_EQ(Has(result, "warn  Vulkan didn't start on this PC; drawing with OpenGL instead"), c.fallBack);
    // Every mode draws the built-in level: sky above, the lit floor below.
    test::Picture shot;
    ASSERT_TRUE(test::ReadPicture(png, shot)) << png;
    EXPECT_EQ(shot.width, 320);
    const std::array<int, 3> sky = shot.At(shot.width / 2, 10), floor = shot.At(20, shot.height - 15);
    EXPECT_GT(sky[2], sky[0] + 30) << "blue sky";
    EXPECT_GT(floor[0] + floor[1] + floor[2], 3 * 90) << "a lit floor";
    for (const char* unwanted : {"Compiling ", "Linking ", "is not embedded", "incomplete", "OpenGL error"})
      EXPECT_FALSE(Has(result, unwanted)) << unwanted << "\n" << result.log;
    if (c.aa) EXPECT_NE(test::ReadText(user / "Emberwell" / "settings.json").find(std::string("\"aa\": \"") + c.aa + "\""),
                        std::string::npos)
        << "the run kept the mode it was given";
  }
}

TEST(GlRendererRun, AVulkanRunBuildsAndDestroysTheOpenGlRendererWithoutAContext) {
  test::PlayerRunOptions run;
  run.args = {"--vulkan", "--size", "320", "240", "--timeout", "2"};
  run.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  run.env["QS_GL_DEBUG"] = "1";
  run.env["QS_AUDIO_NULL"] = "1";
  run.timeLimitSeconds = 60;
  const test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError << result.log;
  EXPECT_FALSE(Has(result, "programs linked")) << "OpenGL builds nothing while Vulkan draws";
  EXPECT_FALSE(Has(result, "OpenGL debug output on"));
}

}  // namespace
}  // namespace qs
