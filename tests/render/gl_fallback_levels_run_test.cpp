// The whole OpenGL renderer on the real fall-back path (lavapipe the only Vulkan driver, no
// --opengl): full shading with every screen effect on, a clustered sphere level, a level change to
// the same sphere drawn plainly, and the shut-down; once more with zero-count cluster commands.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>


namespace qs {
namespace {
namespace fs = std::filesystem;

// Checks that a sphere drawn through clusters looks the same as one drawn plainly, within a single
// player process that loads both levels in turn. WriteLevel makes two files that differ only in
// the ball's qs_virtual key. The script prints a statistics line and takes a picture in each
// level. Printed parses those lines out of the log, and MeanDifference compares the pictures. The
// names ball_virtual and ball_plain tie it together: the files, the script's branch, the printed
// lines and the picture names must change as one.
void WriteLevel(const fs::path& path, bool virtualGeometry) {
  test::LevelBuilder level;
  const int sphere = level.AddMesh({test::SpherePrimitive(96, 48)});  // 9,216 triangles
  level.AddNode({.name = "Ball",
                 .mesh = sphere,
                 .translation = {0, 1.2f, 0},
                 .extras = virtualGeometry ? R"({"qs_virtual": true})" : "{}"});
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({test::CubePrimitive()}), .scale = {10, 0.1f, 10}});
  level.AddNode({.name = "Sun",
                 .rotation = glm::quat(glm::vec3(-0.9f, 0.4f, 0.0f)),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" +
                               std::to_string(level.AddLight("directional", {1, 1, 1}, 3.0)) + "}}"});
  level.SetSceneExtras(R"({"qs_grade_lut": "strip.png", "qs_auto_exposure": true})");
  // ASSERT_TRUE leaves only this function, which must therefore return void; after a failed write
  // the calling test still goes on.
  ASSERT_TRUE(level.Write(path));
}

// Per level: wait for the clusters' counts to come back, print them, take a picture, move on.
constexpr const char* kScript = R"lua(
local frames, seen = 0, nil
function on_update()
  local name = level_name()
  if name ~= seen then seen = name frames = 0 camera.set(vec3(0, 1.6, 3), vec3(-0.9, 1.9, 0)) end
  frames = frames + 1
  if frames == 24 then
    local s = render_stats()
    print(string.format('level %s %d %d %d', name, s.vg_instances, s.vg_clusters, s.vg_triangles))
    screenshot(name .. '.png')
  elseif frames == 27 then
    if name == 'ball_virtual' then load_level(SECOND) else quit() end
  end
end
)lua";

// The -1 defaults matter: a level that printed nothing would otherwise pass the check for 0
// instances on the plain level.
struct LevelLine {
  int instances = -1, clusters = -1, triangles = -1;
};

LevelLine Printed(const std::vector<std::string>& lines, const std::string& level) {
  LevelLine line;
  // The space after the name is part of the prefix, so a name that merely begins another can't
  // match it. The numbers start 7 characters plus the name's length in: six for "level " and one
  // for that space. If several lines match, the last one counts.
  for (const std::string& l : lines)
    if (l.rfind("level " + level + " ", 0) == 0)
      std::sscanf(l.c_str() + 7 + level.size(), "%d %d %d", &line.instances, &line.clusters, &line.triangles);
  return line;
}

// Over the lower part, where the sphere stands clear of the statistics overlay.
double MeanDifference(const test::Picture& a, const test::Picture& b) {
  // Pictures that can't be compared give a value far above the limit of 8, so the expectation
  // fails instead of reading outside a picture.
  if (a.width != b.width || a.height != b.height || a.rgb.empty()) return 1e9;
  double sum = 0.0;
  int n = 0;
  // At 360 rows this starts at row 216 and covers the lowest 144.
  for (int y = a.height * 6 / 10; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x, ++n) {
      const std::array<int, 3> p = a.At(x, y), q = b.At(x, y);
      for (int k = 0; k < 3; ++k) sum += std::abs(p[k] - q[k]);
    }
  // The result is the mean per colour channel, on the 0 to 255 scale.
  return sum / (3.0 * n);
}

TEST(GlFallbackLevelsRun, EveryEffectOnAClusteredLevelThenAPlainOneAndShutDown) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteLevel(dir / "ball_virtual.glb", true);
  WriteLevel(dir / "ball_plain.glb", false);
  test::WriteBinary(dir / "strip.png", test::SolidPng(300, 20, 128, 128, 128));
  // SECOND is defined ahead of the script's own text because the path is known only at run time.
  test::WriteText(dir / "steps.lua",
                  "SECOND = '" + (dir / "ball_plain.glb").string() + "'\n" + std::string(kScript));

  std::vector<test::Picture> virtualShots;
  test::Picture plainShot;
  for (bool zeroCount : {false, true}) {
    SCOPED_TRACE(zeroCount ? "zero-count commands" : "count-driven draws");
    // A new user folder for each pass keeps the first pass's pictures from standing in for the
    // second's.
    test::TempDir user;
    test::WriteText(user / "Emberwell Tests" / "settings.json",
                    R"({"graphics": {"aa": "taa", "ssao": true, "ssr": true, "volumetrics": true,
                        "motion_blur": true, "dof": true, "shadows": true, "bloom": true, "vrs": true,
                        "shadow_resolution": 256}})");
    test::PlayerRunOptions run;
    run.args = {"--size", "480", "360", "--script", (dir / "steps.lua").string(), "--timeout", "240",
                (dir / "ball_virtual.glb").string()};
    run.env = {{"QS_LEAN", "0"}, {"QS_GL_DEBUG", "1"}, {"QS_AUDIO_NULL", "1"}};
    if (zeroCount) run.env["QS_NO_INDIRECT_COUNT"] = "1";
    run.unsetEnv = {"VK_ICD_FILENAMES"};  // lavapipe alone: Vulkan turns it down
    run.userDir = user.path();
    run.timeLimitSeconds = 280;
    const test::PlayerRun result = test::RunPlayer(run);
    ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
    EXPECT_FALSE(result.timedOut);
    EXPECT_NE(result.log.find("warn  Vulkan didn't start on this PC; drawing with OpenGL instead"), std::string::npos);
    EXPECT_NE(result.log.find("(full shading)"), std::string::npos);
    // 96 x 48 quads of two triangles each make 9216.
    EXPECT_NE(result.log.find("info  Virtual geometry: 9216 triangles -> "), std::string::npos) << result.log;
    EXPECT_EQ(result.log.find("OpenGL error"), std::string::npos) << result.log;
    // The strip is 20 high, so 20 x 20 = 400 is the width asked for and 300 is refused, once in
    // each of the two levels.
    EXPECT_EQ(test::Occurrences(result.log, "must be a 400x20 strip"), 2)
        << "the new level reads the same strip again\n" << result.log;

    const std::vector<std::string> lines = test::PrintedLines(result.log);
    const LevelLine clustered = Printed(lines, "ball_virtual");
    const LevelLine plain = Printed(lines, "ball_plain");
    EXPECT_EQ(clustered.instances, 1) << result.log;
    EXPECT_GT(clustered.clusters, 0);
    EXPECT_GT(clustered.triangles, 0);
    EXPECT_EQ(plain.instances, 0) << result.log;

    test::Picture shot;
    EXPECT_TRUE(test::ReadPicture((user / "Emberwell Tests" / "ball_virtual.png").string(), shot));
    virtualShots.push_back(shot);
    // The plain picture comes from the first pass alone, and both clustered pictures are measured
    // against it.
    if (!zeroCount) EXPECT_TRUE(test::ReadPicture((user / "Emberwell Tests" / "ball_plain.png").string(), plainShot));
  }
  // Stops the test before the indexing below: entry 0 is the count-driven pass, entry 1 the
  // zero-count one.
  ASSERT_EQ(virtualShots.size(), 2u);
  // the sphere stands in the same place drawn plainly and as clusters of either kind
  EXPECT_LT(MeanDifference(virtualShots[1], plainShot), 8.0);
  EXPECT_LT(MeanDifference(virtualShots[0], plainShot), 8.0);
}

}  // namespace
}  // namespace qs
