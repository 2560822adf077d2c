// Runs of the real player on OpenGL (llvmpipe) with each sky source: a sky image that is missing
// (the gradient instead), a small red HDR image, and the physical atmosphere under a sun.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <string>
#include <vector>

namespace qs {
namespace {

bool Has(const test::PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

struct SkyCase {
  const char* name;
  std::string extras;     // scene extras beside the camera
  std::string logLine;    // expected in the log ("" for none)
  bool redAbove;          // the top of the picture: red (else blue)
};

TEST(SkyRun, EachSkySourceShowsAboveTheHorizon) {
  test::TempDir dir;
  // a 64 x 32 image that is red everywhere
  std::vector<float> red(64 * 32 * 3, 0.0f);
  for (size_t i = 0; i < red.size(); i += 3) red[i] = 0.9f;
  ASSERT_TRUE(stbi_write_hdr((dir / "red.hdr").string().c_str(), 64, 32, 3, red.data()));
  const std::string camera = R"("qs_camera_position": [0, 0, 2], "qs_camera_target": [0, 10, 2], "qs_player": false)";
  const std::vector<SkyCase> cases = {
      {"missing image", R"("qs_sky_texture": "nowhere.hdr")",
       "warn  Could not load sky texture " + (dir / "nowhere.hdr").string() + " - using procedural sky", false},
      {"red image", R"("qs_sky_texture": "red.hdr")", "info  Sky HDRI " + (dir / "red.hdr").string() + " (64x32)", true},
      {"gradient", R"("qs_sky_zenith": [0.1, 0.2, 0.9])", "", false},
      {"physical atmosphere", R"("qs_sky_physical": true, "qs_sky_sun_dir": [0.3, 0.2, 0.9])", "", false},
  };
  for (const SkyCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::LevelBuilder level;
    level.SetSceneExtras("{" + camera + ", " + c.extras + "}");
    const std::string file = (dir / (std::string("sky ") + c.name + ".glb")).string();
    ASSERT_TRUE(level.Write(file));
    test::TempDir user;
    const std::string png = (user / "s.png").string();
    test::PlayerRunOptions run;
    run.args = {"--opengl", file, "--size", "160", "120", "--frames", "3", "--screenshot", png};
    run.env["QS_AUDIO_NULL"] = "1";
    run.env["QS_GL_DEBUG"] = "1";
    run.userDir = user.path();
    run.timeLimitSeconds = 120;
    const test::PlayerRun result = test::RunPlayer(run);
    ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
    if (!c.logLine.empty()) EXPECT_TRUE(Has(result, c.logLine)) << c.logLine << "\n" << result.log;
    EXPECT_FALSE(Has(result, "OpenGL error")) << result.log;
    EXPECT_FALSE(Has(result, "Linking ")) << result.log;
    test::Picture shot;
    ASSERT_TRUE(test::ReadPicture(png, shot));
    const auto top = shot.At(80, 4);
    SCOPED_TRACE(testing::Message() << "top " << top[0] << " " << top[1] << " " << top[2]);
    if (c.redAbove) {
      EXPECT_GT(top[0], 150);
      EXPECT_LT(top[1], 30);
      EXPECT_LT(top[2], 30);
    } else {
      EXPECT_GT(top[2], top[0] + 30);
      EXPECT_GT(top[2], 60);
    }
  }
}

}  // namespace
}  // namespace qs
