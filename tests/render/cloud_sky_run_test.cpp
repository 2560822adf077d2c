// Runs of the player on OpenGL (llvmpipe) looking just above the horizon under a sun: the sky
// with the cloud layer, with the raymarched clouds, with clouds at cover 0 and with none.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

namespace qs {
namespace {

namespace fs = std::filesystem;

// Renders the same sky four times in separate player processes and compares the screenshots with
// the one that has no clouds. RunSky writes a level, runs the player with a script that prints the
// cloud mode, checks the log and reads back the picture. UpperDifference then reduces two pictures
// to a mean and a largest difference. The first case must stay the cloudless one, since the others
// are measured against it.
bool Has(const test::PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

// The mode is printed once, on the third update, when frames have already been drawn and before
// the run ends at four. The print reaches the log after "info  lua: ", which is the text RunSky
// looks for.
constexpr const char* kCloudMark = R"lua(
local frames = 0
function on_update(dt)
  frames = frames + 1
  if frames == 3 then print('clouds ' .. render_stats().clouds) end
end
)lua";

// The clouds text is pasted into a JSON object after its last member, so it's either empty or
// starts with a comma. The lean text becomes QS_LEAN, and the mode is what the script must report.
struct SkyCase {
  const char* name;
  std::string clouds;  // scene extras after the camera's
  const char* lean;
  const char* mode;    // render_stats().clouds
};

struct SkyShot {
  test::PlayerRun run;
  test::Picture shot;
};

// The level, the user folder and the screenshot are all named after the case, so two runs can
// share dir at the same time without overwriting each other. The folder must already hold
// mark.lua.
SkyShot RunSky(const test::TempDir& dir, const SkyCase& c) {
  test::LevelBuilder level;
  const int sun = level.AddLight("directional", glm::vec3(1.0f), 5.0);
  level.AddNode({.name = "Sun",
                 .translation = {0, 10, 0},
                 .rotation = glm::angleAxis(glm::radians(-45.0f), glm::vec3(1, 0, 0)),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(sun) + "}}"});
  // Positions here are z up: the view rises 5 m over 10 m, about 27 degrees above level, so the
  // sky fills much of the picture.
  level.SetSceneExtras(R"({"qs_camera_position": [0, 0, 2], "qs_camera_target": [0, 10, 7], "qs_player": false)" +
                       c.clouds + "}");
  const std::string name = std::string("sky ") + c.name;
  const fs::path file = dir / (name + ".glb");
  EXPECT_TRUE(level.Write(file));
  const fs::path user = dir / (name + " user");
  test::WriteText(user / "Emberwell Tests" / "settings.json", R"({"graphics": {"aa": "off"}})");
  const std::string png = (dir / (name + ".png")).string();
  test::PlayerRunOptions options;
  options.args = {"--opengl", file.string(), "--size", "160", "120", "--frames", "4", "--screenshot", png,
                  "--script", (dir / "mark.lua").string(), "--timeout", "120"};
  options.env["QS_GL_DEBUG"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.env["QS_LEAN"] = c.lean;
  options.userDir = user;
  options.workingDir = dir.path();
  options.timeLimitSeconds = 120;
  SkyShot out;
  out.run = test::RunPlayer(options);
  // The checks are EXPECT and not ASSERT because a fatal gtest assertion can only be used in a
  // function that returns void. A failed run therefore still returns, possibly with an empty
  // picture.
  EXPECT_EQ(out.run.exitCode, 0) << out.run.standardError;
  EXPECT_FALSE(Has(out.run, "OpenGL error")) << out.run.log;
  EXPECT_FALSE(Has(out.run, "Linking ")) << out.run.log;
  EXPECT_TRUE(Has(out.run, std::string("info  lua: clouds ") + c.mode)) << out.run.log;
  EXPECT_TRUE(test::ReadPicture(png, out.shot)) << out.run.log;
  return out;
}

// How far two pictures' upper three quarters differ: the mean and the largest per-pixel channel difference.
std::pair<float, int> UpperDifference(const test::Picture& a, const test::Picture& b) {
  // Takes rows 0 to 89 of a 120-row picture and counts every channel on its own, so the mean is
  // per channel on the 0 to 255 scale. The second picture must be at least as large as the first,
  // and the first can't be empty, or the mean divides by zero.
  double sum = 0.0;
  int largest = 0, n = 0;
  for (int y = 0; y < a.height * 3 / 4; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const auto p = a.At(x, y), q = b.At(x, y);
      for (int k = 0; k < 3; ++k) {
        const int d = std::abs(p[k] - q[k]);
        sum += d;
        largest = std::max(largest, d);
        ++n;
      }
    }
  }
  return {static_cast<float>(sum / n), largest};
}

TEST(CloudSkyRun, CloudsShowInTheSkyOnlyWhenTheyCoverIt) {
  test::DisplayHold hold;
  test::TempDir dir;
  test::WriteText(dir / "mark.lua", kCloudMark);
  const std::string cloudy = R"(, "qs_cloud_cover": 0.6, "qs_cloud_altitude": 1500, "qs_cloud_thickness": 600)"
                             R"(, "qs_cloud_density": 1, "qs_cloud_detail": 0.5)";
  const std::vector<SkyCase> cases = {
      {"open", "", "0", "off"},
      {"no cover", R"(, "qs_clouds": "volumetric", "qs_cloud_cover": 0)", "0", "off"},
      {"raymarched", R"(, "qs_clouds": "volumetric")" + cloudy, "0", "volumetric"},
      {"lean layer", R"(, "qs_clouds": "volumetric")" + cloudy, "1", "layer"},
  };
  // Two runs at a time: llvmpipe is slow, and each run keeps to one core's worth of work.
  std::vector<SkyShot> shots(cases.size());
  // Goes through the cases in pairs and reads cases[i + 1] unchecked, so the number of cases has
  // to stay even.
  for (size_t i = 0; i < cases.size(); i += 2) {
    // The index is captured by value because the task runs beside this thread. Each run's result
    // goes to its own element, and get() waits for the second run before the next pair starts.
    auto other = std::async(std::launch::async, [&, i] { return RunSky(dir, cases[i + 1]); });
    shots[i] = RunSky(dir, cases[i]);
    shots[i + 1] = other.get();
  }
  // Stops before any comparison if a screenshot is missing or has the wrong width, as the pixel
  // loop would otherwise read outside a picture.
  for (const SkyShot& s : shots) ASSERT_EQ(s.shot.width, 160);
  const test::Picture& open = shots[0].shot;

  const auto [coverMean, coverLargest] = UpperDifference(shots[1].shot, open);
  // Two steps of 255 leave room for rounding, while a real cloud must reach 25 somewhere in the
  // checks below.
  EXPECT_LE(coverLargest, 2) << "clouds at cover 0 draw nothing";
  // Starts at 2, the first case with cover. Both bounds are needed: the mean alone would pass for
  // an even tint, and the largest alone for a single odd pixel.
  for (size_t i = 2; i < cases.size(); ++i) {
    const auto [mean, largest] = UpperDifference(shots[i].shot, open);
    SCOPED_TRACE(testing::Message() << cases[i].name << ": mean " << mean << ", largest " << largest);
    EXPECT_GE(mean, 1.5f) << "the clouds change the sky";
    EXPECT_GE(largest, 25) << "somewhere a cloud stands out against the sky";
  }
}

}  // namespace
}  // namespace qs
