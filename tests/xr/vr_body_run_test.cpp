// Runs of the real player in the test runtime's headset: the eyes calibrated to the game's eye
// height, the camera at the head above the character's feet, a torch of the body's right hand
// carried by the right controller and given back when the runtime ends the session; and the
// controllers' sticks turning and walking the player.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/ScriptLog.h"
#include "xr/TorchGame.h"
#include "xr/XrTestRuntime.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Occurrences;
using test::PrintedLines;

// WriteLevel builds a level in a temporary folder; Run gives the test runtime its headset script,
// saves the Lua script and starts the player on both. The tests then judge the finished run from
// outside: by its exit code, the lines the Lua script printed, the player's log and the calls the
// runtime recorded.
class VrHeadsetRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }

  // A floor to stand on with the scene's extras, and a 1.1 m wide shaft of red glowing walls when
  // asked; the player starts at the origin.
  fs::path WriteLevel(const std::string& sceneExtras = "", bool shaft = false) {
    test::LevelBuilder level;
    const int floor = level.AddMesh({test::CubePrimitive(0.5f)});
    if (shaft) {
      const int red = level.AddMaterial({.name = "Red", .base_color = {1, 0, 0, 1}, .emissive = {1, 0, 0}});
      const int wall = level.AddMesh({test::CubePrimitive(0.5f, red)});
      // Centres at 0.8 m and walls 0.5 m thick put the inner faces at x = -0.55 and 0.55, which
      // gives the 1.1 m.
      for (float x : {-0.8f, 0.8f})
        level.AddNode({.name = "Wall", .mesh = wall, .translation = {x, 3, 0}, .scale = {0.5f, 6, 4},
                       .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
    }
    // The 1 m thick slab is centred at -0.5, so its top, where the player stands, is at y = 0.
    level.AddNode({.name = "Floor", .mesh = floor, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                   .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
    level.AddNode({.name = "Start", .translation = {0, 0.1f, 0}, .extras = R"({"qs_player_start": true})"});
    if (!sceneExtras.empty()) level.SetSceneExtras(sceneExtras);
    const fs::path path = dir / "level.glb";
    EXPECT_TRUE(level.Write(path));
    return path;
  }

  // The player on OpenGL in the test runtime's headset with the runtime's and the level's scripts.
  test::PlayerRun Run(const fs::path& level, const json& headset, const std::string& lua,
                      const fs::path& executable = {}) {
    // The headset script and the Lua file must be in place before RunPlayer, since the player gets
    // only their paths.
    runtime.Script(headset);
    test::WriteText(dir / "s.lua", lua);
    test::PlayerRunOptions run;
    run.executable = executable;
    // The player's own timeout of 90 is below the 150 second limit further down, so a stuck run
    // should end by itself before it is cut off.
    run.args = {"--opengl", "--vr", "--size", "320", "240", "--script", (dir / "s.lua").string(), "--timeout", "90",
                level.string()};
    run.env["XR_RUNTIME_JSON"] = test::XrTestManifest();
    run.env["QS_TEST_XR"] = runtime.ScriptPath();
    // Removed from the player's environment so that settings in the shell that starts the tests
    // can't change the run.
    run.unsetEnv = {"QS_SPACEWARP", "QS_XR_PERF", "QS_LEAN", "QS_FAKE_VR", "QS_FAKE_STEREO"};
    run.timeLimitSeconds = 150;
    return test::RunPlayer(run);
  }

  // Declared first, so it is constructed before the folder and the runtime and destroyed after
  // them.
  test::DisplayHold display;
  test::TempDir dir;
  test::XrTestRuntime runtime;
};

TEST_F(VrHeadsetRun, TheHeadsetCarriesTheBodysTorchAndGivesItBackWhenVrStops) {
  const fs::path game = dir / "game";
  ASSERT_TRUE(test::WriteTorchGame(game));

  // The player 1.62 m tall in the room, the right controller 0.4 m ahead of and 0.4 m below the eyes.
  const json headset = {{"eye", {64, 64}},
                        {"right", {{"grip", {0.2, 1.22, -0.4}}, {"aim", {0.2, 1.22, -0.45}}}},
                        {"timeline", {{{"frame", 400}, {"state", "EXITING"}}}}};
  // The script moves through two states. The torch counts as carried once it has no parent and is
  // within 5 cm of the right grip, and as given back once it has a parent again. If either never
  // happens, the script quits after 40 seconds and the missing lines fail the test.
  const std::string lua = R"lua(
local carried, back, seconds = false, false, 0
local function gap(a, b) return math.sqrt((a.x - b.x)^2 + (a.y - b.y)^2 + (a.z - b.z)^2) end
function on_update(dt)
  seconds = seconds + dt
  local item = find("Torch")
  local torch, holder = item.position, item.parent
  local grip = find("VR Hand Right")
  if not carried and seconds > 1.5 and grip and not holder and gap(torch, grip.position) < 0.05 then
    carried = true
    local eyes = camera.position()
    -- Scripts see the level's Z-up axes: z is up and y ahead (the world's -Z).
    print(string.format("eyes %.2f above the feet", eyes.z - player.position.z))
    print(string.format("right grip %.2f below and %.2f ahead of the eyes", eyes.z - grip.position.z,
                        grip.position.y - eyes.y))
    print("the torch is at the right grip")
  end
  if carried and not back and holder then
    back = true
    print("the torch is back in " .. holder.name)
    quit()
  end
  if seconds > 40 then quit() end
end
)lua";
  const test::PlayerRun result = Run(WriteLevel(), headset, lua, game / "emberwell_player");
  EXPECT_EQ(result.exitCode, 0) << result.log;
  // This game's eye height is 1.65 m, so the view is raised by 3 cm. The hands rise with it, which
  // is why the grip is still expected 0.40 m below the eyes: 1.62 - 1.22.
  EXPECT_EQ(Occurrences(result.log, "VR: eyes at 1.62 m in the room, 1.65 m in the game"), 1) << result.log;
  EXPECT_EQ(Occurrences(result.log, "VR: 0 item(s) from the body's left hand and 1 from its right in the controllers"), 1)
      << result.log;
  // Comparing the whole list also checks the order and that nothing else was printed.
  EXPECT_EQ(PrintedLines(result.log),
            (std::vector<std::string>{"eyes 1.65 above the feet", "right grip 0.40 below and 0.40 ahead of the eyes",
                                      "the torch is at the right grip", "the torch is back in RightHand"}))
      << result.log;
}

TEST_F(VrHeadsetRun, TheSticksTurnInSnapsAndWalkAlongTheView) {
  const json right = {{"grip", {0.2, 1.2, -0.3}}, {"aim", {0.2, 1.2, -0.35}}};
  // Two snaps of 30 degrees are expected: at frame 40, and at frame 90 after the stick was centred
  // at 80. The push at 70 must not count, because the stick had only gone back to 0.5. The left
  // stick walks from 120 to 200, after the turning is over.
  const json headset = {
      {"eye", {64, 64}},
      {"right", right},
      {"timeline",
       {{{"frame", 40}, {"right", {{"stick", {1.0, 0.0}}}}},
        {{"frame", 60}, {"right", {{"stick", {0.5, 0.0}}}}},  // not back below 0.3: no second snap
        {{"frame", 70}, {"right", {{"stick", {1.0, 0.0}}}}},
        {{"frame", 80}, {"right", {{"stick", {0.0, 0.0}}}}},
        {{"frame", 90}, {"right", {{"stick", {0.9, 0.0}}}}},
        {{"frame", 110}, {"right", {{"stick", {0.0, 0.0}}}}},
        {{"frame", 120}, {"left", {{"stick", {0.0, 1.0}}}}},
        {{"frame", 200}, {"left", {{"stick", {0.0, 0.0}}}}}}}};
  // Adding 540, taking the remainder by 360 and subtracting 180 brings a difference into -180 to
  // 180. A turn from -150 to 150 gives -300, then 240, then 60 degrees right. The walk is compared
  // with the heading after the turns, so walking along the old view would print 60 instead of 0.
  const std::string lua = R"lua(
local frames, start, from = 0, nil, nil
-- Scripts see the level's Z-up axes; a heading here grows to the left.
local function heading(v) return math.deg(math.atan(v.y, v.x)) end
function on_update(dt)
  frames = frames + 1
  if frames == 20 then start, from = heading(camera.forward()), player.position end
  if frames == 300 then
    local now = heading(camera.forward())
    print(string.format("turned %.0f degrees right", (start - now + 540) % 360 - 180))
    local p = player.position
    local walked = heading({x = p.x - from.x, y = p.y - from.y})
    print(string.format("walked %.0f degrees off the view", math.abs((walked - now + 540) % 360 - 180)))
    quit()
  end
end
)lua";
  const test::PlayerRun result = Run(WriteLevel(), headset, lua);
  EXPECT_EQ(result.exitCode, 0) << result.log;
  EXPECT_EQ(PrintedLines(result.log), (std::vector<std::string>{"turned 60 degrees right", "walked 0 degrees off the view"}))
      << result.log;
}

TEST_F(VrHeadsetRun, AHandReachingTheShaftsWallGrabsItAndBuzzes) {
  // The hand starts in the middle of the shaft and at frame 40 jumps to x = 0.5, 5 cm from the
  // wall's inner face at 0.55. It then stays there, so just one grab is expected.
  const json headset = {{"eye", {64, 64}},
                        {"right", {{"grip", {0.0, 1.3, -0.2}}, {"aim", {0.0, 1.3, -0.25}}}},
                        {"timeline", {{{"frame", 40}, {"right", {{"grip", {0.5, 1.3, -0.2}}}}}}}};
  // Prints nothing and only ends the run; the evidence is in the runtime's records.
  const std::string lua = "local frames = 0\n"
                          "function on_update() frames = frames + 1 if frames == 150 then quit() end end\n";
  const test::PlayerRun result = Run(WriteLevel(R"({"qs_player_climb": true})", true), headset, lua);
  EXPECT_EQ(result.exitCode, 0) << result.log;
  const std::vector<json> buzzes = runtime.Records("xrApplyHapticFeedback");
  // Has to be an ASSERT, as the lines below index the first record.
  ASSERT_EQ(buzzes.size(), 1u) << "one grab\n" << result.log;
  EXPECT_EQ(buzzes[0]["hand"], "right");
  // 40 ms, given in nanoseconds.
  EXPECT_EQ(buzzes[0]["duration_ns"], 40000000);
  EXPECT_FLOAT_EQ(buzzes[0]["amplitude"].get<float>(), 0.5f);
}

}  // namespace
}  // namespace qs
