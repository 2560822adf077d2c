// Runs of the real player drawing the headset's eyes in the test runtime (Vulkan on SwiftShader,
// OpenGL on llvmpipe): the eye pictures of a red shaft, the desktop mirror of the left eye, the grab
// that buzzes, the menu panel's quad worked by the aim rays and the trigger, SpaceWarp's layer
// information; and the desktop stereo test without a headset.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"
#include "support/Png.h"
#include "support/ScriptLog.h"
#include "support/SwiftShader.h"
#include "xr/XrTestRuntime.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Occurrences;

bool Red(const std::array<int, 3>& p) { return p[0] > 120 && p[1] < 60 && p[2] < 60; }

// The file a script's screenshot wrote, wherever the run's user folder put it.
fs::path Found(const fs::path& root, const std::string& name) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root, error))
    if (entry.path().filename() == name) return entry.path();
  return {};
}

class VrRenderRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }

  // The player starts on a floor in a 1.1 m wide shaft of red glowing walls.
  fs::path WriteShaft(const std::string& sceneExtras) {
    test::LevelBuilder level;
    const int floor = level.AddMesh({test::CubePrimitive(0.5f)});
    const int red = level.AddMaterial({.name = "Red", .base_color = {1, 0, 0, 1}, .emissive = {1, 0, 0}});
    const int wall = level.AddMesh({test::CubePrimitive(0.5f, red)});
    for (float x : {-0.8f, 0.8f})
      level.AddNode({.name = "Wall", .mesh = wall, .translation = {x, 3, 0}, .scale = {0.5f, 6, 4},
                     .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
    // and one ahead, so the middle of the view is red too
    level.AddNode({.name = "Back", .mesh = wall, .translation = {0, 3, -0.9f}, .scale = {4, 6, 0.5f},
                   .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
    level.AddNode({.name = "Floor", .mesh = floor, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                   .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
    level.AddNode({.name = "Start", .translation = {0, 0.1f, 0}, .extras = R"({"qs_player_start": true})"});
    level.SetSceneExtras(sceneExtras);
    const fs::path path = dir / "level.glb";
    EXPECT_TRUE(level.Write(path));
    return path;
  }

  test::PlayerRun Run(const std::string& renderer, const fs::path& level, json headset, const std::string& lua,
                      const std::map<std::string, std::string>& env = {}) {
    runtime.Script(headset);
    test::WriteText(dir / "s.lua", lua);
    test::PlayerRunOptions run;
    run.args = {renderer, "--vr", "--size", "320", "240", "--script", (dir / "s.lua").string(), "--timeout", "120",
                level.string()};
    run.env = env;
    run.env["XR_RUNTIME_JSON"] = test::XrTestManifest();
    run.env["QS_TEST_XR"] = runtime.ScriptPath();
    run.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
    run.env["QS_VK_VALIDATION"] = "1";
    run.unsetEnv = {"QS_SPACEWARP", "QS_XR_PERF", "QS_LEAN", "QS_FAKE_VR", "QS_FAKE_STEREO"};
    run.timeLimitSeconds = 200;
    return test::RunPlayer(run);
  }

  test::DisplayHold display;
  test::TempDir dir;
  test::XrTestRuntime runtime;
};

TEST_F(VrRenderRun, TheEyesSeeTheRedShaftTheWindowMirrorsTheLeftEyeAndTheGrabBuzzes) {
  for (const char* renderer : {"--vulkan", "--opengl"}) {
    SCOPED_TRACE(renderer);
    const json headset = {{"eye", {128, 128}},
                          {"png", {{"path", runtime.PicturePath()}, {"frame", 60}}},
                          {"right", {{"grip", {0.0, 1.3, -0.2}}, {"aim", {0.0, 1.3, -0.25}}}},
                          {"timeline", {{{"frame", 40}, {"right", {{"grip", {0.5, 1.3, -0.2}}}}}}}};
    const std::string lua = "local frames = 0\n"
                            "function on_update()\n"
                            "  frames = frames + 1\n"
                            "  if frames == 70 then screenshot('mirror.png') end\n"
                            "  if frames == 90 then quit() end\n"
                            "end\n";
    const test::PlayerRun result = Run(renderer, WriteShaft(R"({"qs_player_climb": true})"), headset, lua);
    EXPECT_EQ(result.exitCode, 0) << result.log;
    EXPECT_EQ(Occurrences(result.log, "Validation"), 0) << result.log;

    int projections = 0;
    for (const json& frame : runtime.Records("xrEndFrame"))
      for (const json& layer : frame["layers"])
        if (layer["type"] == "projection") {
          ++projections;
          EXPECT_EQ(layer["views"], 2);
          EXPECT_EQ(layer["width"], 128);
          EXPECT_EQ(layer["height"], 128);
        }
    EXPECT_GT(projections, 60) << result.log;

    test::Picture eye;
    ASSERT_TRUE(test::ReadPicture(runtime.PicturePath(), eye)) << "the runtime's picture of the left eye";
    EXPECT_TRUE(Red(eye.At(64, 64))) << eye.At(64, 64)[0] << " " << eye.At(64, 64)[1];
    test::Picture mirror;
    const fs::path shot = Found(result.userDir, "mirror.png");
    ASSERT_TRUE(test::ReadPicture(shot.string(), mirror)) << "the window's screenshot\n" << result.log;
    EXPECT_EQ(mirror.width, 320);
    EXPECT_TRUE(Red(mirror.At(160, 120))) << "the window mirrors the left eye";

    EXPECT_EQ(Occurrences(result.log, "VR: eyes at 1.62 m in the room, 1.65 m in the game"), 1) << result.log;
    const std::vector<json> buzzes = runtime.Records("xrApplyHapticFeedback");
    ASSERT_EQ(buzzes.size(), 1u) << "the grab of the wall";
    EXPECT_EQ(buzzes[0]["hand"], "right");
    EXPECT_EQ(buzzes[0]["duration_ns"], 40000000);
    EXPECT_FLOAT_EQ(buzzes[0]["amplitude"].get<float>(), 0.5f);
    fs::remove(runtime.RecordPath());
    fs::remove(runtime.PicturePath());
  }
}

// The pause menu's 280 px window sits in the middle of the 1280 x 720 panel: Resume's button
// spans rows 296..330, Restart's 336..368 and Quit's 416..448, from x 508 to 772.
constexpr int kResumeRow = 313, kRestartRow = 352, kQuitRow = 432;
constexpr int kAimColumn = 560, kSampleColumn = 520;  // the pointer's dot stays clear of the samples

// An aim pose pointing straight ahead at a pixel of the panel, which the head at 1.62 m
// looking along -z placed 1.4 m ahead at 1.47 m; x beyond 1280 misses it.
json AimAt(double x, double y) {
  return json::array({(x / 1280.0 - 0.5) * 1.2, 1.47 + (0.5 - y / 720.0) * 0.675, -0.5});
}

bool Black(const std::array<int, 3>& p) { return p[0] == 0 && p[1] == 0 && p[2] == 0; }

TEST_F(VrRenderRun, TheMenuGoesOnAQuadWhereTheRightRayHighlightsAndClicksAndSpaceWarpFollowsItsSetting) {
  // The panel's pictures, by the runtime frame from which each is taken.
  const std::vector<std::pair<int, std::string>> shots = {{8, "closed"}, {18, "open"}, {24, "restart"},
                                                           {30, "resume"}, {36, "left"}, {42, "none"},
                                                           {56, "resumed"}};
  json pictures = json::array();
  for (const auto& [frame, name] : shots)
    pictures.push_back({{"frame", frame}, {"path", (dir / (name + ".png")).string()}});
  // Y (the left secondary button) opens the pause menu; the right ray then points at Restart and
  // at Resume while the left one points at Quit; the right ray leaves the panel, then the left one;
  // last the right trigger clicks Resume.
  const json pointing = {
      {"eye", {64, 64}},
      {"quad_png", pictures},
      {"timeline",
       {{{"frame", 12}, {"left", {{"secondary", true}}}},
        {{"frame", 14}, {"left", {{"secondary", false}}}},
        {{"frame", 20},
         {"right", {{"aim", AimAt(kAimColumn, kRestartRow)}}},
         {"left", {{"aim", AimAt(kAimColumn, kQuitRow)}}}},
        {{"frame", 26}, {"right", {{"aim", AimAt(kAimColumn, kResumeRow)}}}},
        {{"frame", 32}, {"right", {{"aim", AimAt(1500, kResumeRow)}}}},
        {{"frame", 38}, {"left", {{"aim", AimAt(-300, kQuitRow)}}}},
        {{"frame", 44}, {"right", {{"aim", AimAt(kAimColumn, kResumeRow)}}}},
        {{"frame", 46}, {"right", {{"trigger", 1.0}}}},
        {{"frame", 49}, {"right", {{"trigger", 0.0}}}}}}};
  // Scripts stand still while the game is paused, so only a resumed game reaches the quit. The
  // level's fade-in is cut short: paused, it would dim the panel by however far it had come.
  const std::string lua = "local frames = 0\n"
                          "function on_start() ui.fade(0, 0) end\n"
                          "function on_update()\n"
                          "  frames = frames + 1\n"
                          "  if frames == 30 then quit() end\n"
                          "end\n";
  // With SpaceWarp off nothing needs the menu: a few frames show the projections without it.
  const json plain = {{"eye", {64, 64}}};
  const std::string brief = "local frames = 0\n"
                            "function on_update()\n"
                            "  frames = frames + 1\n"
                            "  if frames == 8 then quit() end\n"
                            "end\n";
  for (bool spacewarp : {true, false}) {
    SCOPED_TRACE(spacewarp ? "spacewarp on" : "spacewarp off");
    const fs::path user = dir / (spacewarp ? "on" : "off");
    fs::create_directories(user / "Emberwell Tests");
    test::WriteText(user / "Emberwell Tests" / "settings.json",
                    json{{"graphics", {{"spacewarp", spacewarp}}}}.dump());
    const test::PlayerRun result = Run("--vulkan", WriteShaft("{}"), spacewarp ? pointing : plain,
                                       spacewarp ? lua : brief, {{"QS_USER_DIR", user.string()}});
    EXPECT_EQ(result.exitCode, 0) << result.log;
    EXPECT_EQ(Occurrences(result.log, "Timed out"), 0) << result.log;
    EXPECT_EQ(Occurrences(result.log, "Validation"), 0) << result.log;
    int quads = 0, warped = 0, projections = 0;
    for (const json& frame : runtime.Records("xrEndFrame")) {
      const json& layers = frame["layers"];
      for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i]["type"] == "projection") {
          ++projections;
          if (layers[i]["spacewarp"].get<bool>()) ++warped;
        }
        if (layers[i]["type"] != "quad") continue;
        ++quads;
        EXPECT_GT(i, 0u) << "the panel comes after the eyes";
        EXPECT_NEAR(layers[i]["size"][0].get<double>(), 1.2, 1e-5);
        EXPECT_NEAR(layers[i]["size"][1].get<double>(), 0.675, 1e-5);
      }
    }
    EXPECT_GT(projections, 0);
    if (spacewarp) EXPECT_EQ(warped, projections) << "every projection carries SpaceWarp";
    else EXPECT_EQ(warped, 0);
    fs::remove(runtime.RecordPath());
    if (!spacewarp) continue;
    EXPECT_GT(quads, 0) << result.log;

    // The stats overlay keeps the quad up all along, so the menu is told by its pixels: the
    // buttons at the panel's middle, plain, hovered (lighter) or absent (cleared to nothing).
    std::map<std::string, test::Picture> panel;
    for (const auto& [frame, name] : shots)
      ASSERT_TRUE(test::ReadPicture((dir / (name + ".png")).string(), panel[name])) << name << "\n" << result.log;
    auto button = [&](const std::string& shot, int row) { return panel[shot].At(kSampleColumn, row); };
    const std::array<int, 3> plainButton = button("open", kResumeRow);
    EXPECT_FALSE(Black(plainButton)) << "the menu is drawn onto the panel";
    EXPECT_FALSE(Black(panel["closed"].At(20, 60))) << "the stats window is on the panel before Y";
    for (int row : {kResumeRow, kRestartRow, kQuitRow}) {
      EXPECT_TRUE(Black(button("closed", row))) << "no menu before Y, row " << row;
      EXPECT_EQ(button("open", row), plainButton) << "nothing hovered without a ray, row " << row;
      EXPECT_EQ(button("none", row), plainButton) << "the UI's mouse is none when no ray hits, row " << row;
      EXPECT_TRUE(Black(button("resumed", row))) << "Resume clicked by the trigger closed the menu, row " << row;
    }
    auto hovered = [&](const std::string& shot, int row) {
      const std::array<int, 3> p = button(shot, row);
      return p != plainButton && p[2] > plainButton[2];
    };
    // The right ray wins over the left one, which only counts once the right one misses.
    EXPECT_TRUE(hovered("restart", kRestartRow));
    EXPECT_FALSE(hovered("restart", kResumeRow));
    EXPECT_FALSE(hovered("restart", kQuitRow));
    EXPECT_TRUE(hovered("resume", kResumeRow));
    EXPECT_FALSE(hovered("resume", kRestartRow));
    EXPECT_FALSE(hovered("resume", kQuitRow));
    EXPECT_TRUE(hovered("left", kQuitRow));
    EXPECT_FALSE(hovered("left", kResumeRow));
    // The pointer's dot shows where a ray hits, and nowhere once none does.
    for (const auto& [shot, row] : {std::pair{"restart", kRestartRow}, {"resume", kResumeRow}}) {
      const std::array<int, 3> dot = panel[shot].At(kAimColumn, row);
      EXPECT_TRUE(dot[0] > 200 && dot[1] > 200 && dot[2] > 200) << shot << " " << dot[0] << " " << dot[1];
    }
    EXPECT_EQ(panel["none"].At(kAimColumn, kResumeRow), plainButton);
  }
}

TEST_F(VrRenderRun, TheDesktopStereoTestShowsBothEyesSideBySideAndReportsTheirGpuTime) {
  test::LevelBuilder level;
  const int floor = level.AddMesh({test::CubePrimitive(0.5f)});
  const int red = level.AddMaterial({.name = "Red", .base_color = {1, 0, 0, 1}, .emissive = {1, 0, 0}});
  const int post = level.AddMesh({test::CubePrimitive(0.5f, red)});
  level.AddNode({.name = "Post", .mesh = post, .translation = {0, 1.6f, -3}, .scale = {1, 6, 1}});
  level.AddNode({.name = "Floor", .mesh = floor, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Start", .translation = {0, 0.1f, 0}, .extras = R"({"qs_player_start": true})"});
  ASSERT_TRUE(level.Write(dir / "post.glb"));
  test::WriteText(dir / "s.lua", std::string(test::kNoSunShadows) + "after(6.5, quit)\n");
  test::TempDir user;
  test::PlayerRunOptions run;
  run.userDir = user.path();
  run.env["QS_FAKE_STEREO"] = "1";
  run.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  run.env["QS_VK_VALIDATION"] = "1";
  run.env["XR_RUNTIME_JSON"] = (dir / "missing.json").string();
  run.unsetEnv = {"QS_FAKE_VR", "QS_TEST_XR"};
  run.timeLimitSeconds = 120;
  run.args = {"--vulkan", "--size", "320", "180", "--script", (dir / "s.lua").string(), "--timeout", "60",
              (dir / "post.glb").string()};
  // The eyes' timing and placement are checked, not their shading.
  test::WritePlainSettings(run);
  run.env["QS_FPS_LIMIT"] = "10";  // the report waits for seconds, not frames
  const test::PlayerRun timed = test::RunPlayer(run);
  run.env.erase("QS_FPS_LIMIT");
  EXPECT_EQ(timed.exitCode, 0) << timed.log;
  EXPECT_EQ(Occurrences(timed.log, "Validation"), 0) << timed.log;
  const bool multiview = timed.log.find("Fake stereo (multiview): both eyes ") != std::string::npos;
  const bool eachFrame = timed.log.find("Fake stereo (a frame each): both eyes ") != std::string::npos;
  EXPECT_TRUE(multiview || eachFrame) << timed.log;
  EXPECT_NE(timed.log.find("ms on the GPU a frame (160 x 180 each)"), std::string::npos) << timed.log;

  run.args = {"--vulkan", "--size", "320", "180", "--screenshot", (dir / "stereo.png").string(), "--frames", "6",
              (dir / "post.glb").string()};
  test::WritePlainSettings(run);
  const test::PlayerRun shot = test::RunPlayer(run);
  EXPECT_EQ(shot.exitCode, 0) << shot.log;
  test::Picture picture;
  ASSERT_TRUE(test::ReadPicture((dir / "stereo.png").string(), picture)) << shot.log;
  ASSERT_EQ(picture.width, 320);
  // A post straight ahead: each eye's view axis lies toward the nose (62% across the left eye, 38%
  // across the right), so the post shows twice, once in each half, and not in the middle.
  for (int x : {99, 221}) EXPECT_TRUE(Red(picture.At(x, 90))) << "the post at x " << x;
  for (int x : {20, 160, 300}) EXPECT_FALSE(Red(picture.At(x, 90))) << "no post at x " << x;
}

}  // namespace
}  // namespace qs
