// Runs of the real player with the desktop fake VR: the hand entities, the gloves in the picture,
// model hands named by the level, and a torch taken from the body's hand on every level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"
#include "xr/TorchGame.h"
#include "xr/XrTestRuntime.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

using test::Occurrences;
using test::PrintedLines;

// The tests write a small level, run the player on it with a Lua script, and judge by the lines
// the script prints. A script has to call quit(), or the run goes on until its timeout.
class VrHandsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }

  // A lit floor to stand on; extras go to the scene.
  fs::path WriteLevel(const std::string& name, const std::string& sceneExtras = "") {
    test::LevelBuilder level;
    const int grey = level.AddMaterial({.name = "Floor", .base_color = {0.8f, 0.8f, 0.8f, 1.0f}, .metallic = 0.0f});
    const int cube = level.AddMesh({test::CubePrimitive(0.5f, grey)});
    level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                   .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
    level.AddNode({.name = "Start", .translation = {0, 0.1f, 0}, .extras = R"({"qs_player_start": true})"});
    if (!sceneExtras.empty()) level.SetSceneExtras(sceneExtras);
    const fs::path path = dir / name;
    EXPECT_TRUE(level.Write(path));
    return path;
  }

  // The script is always written to the same file, so each call replaces the last one. A null
  // fakeVr removes the variable instead of leaving it alone, so that a value set in the caller's
  // shell can't switch the hands on. An empty executable leaves the choice of player to RunPlayer.
  test::PlayerRun Run(const fs::path& level, const std::string& script, const char* fakeVr,
                      const fs::path& executable = {}) {
    test::WriteText(dir / "s.lua", script);
    test::PlayerRunOptions run;
    run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "s.lua").string(), "--timeout", "60",
                level.string()};
    if (fakeVr) run.env["QS_FAKE_VR"] = fakeVr;
    else run.unsetEnv.push_back("QS_FAKE_VR");
    run.unsetEnv.push_back("QS_FAKE_STEREO");
    run.executable = executable;
    // Twice the player's own timeout of 60 s, so a script that never quits is ended by the player
    // first.
    run.timeLimitSeconds = 120;
    return test::RunPlayer(run);
  }

  test::DisplayHold display;
  test::TempDir dir;
};

// The space at the end of "VR Hand " belongs to the search text. The aim dots are named
// differently and are counted on their own.
const char* kCountHands = R"lua(
after(0.3, function()
  print("hands " .. #find_all("VR Hand "))
  print("dots " .. #find_all("VR Aim Dot"))
  print("left index " .. tostring(find("VR Hand Left Index 1") ~= nil))
  print("right thumb " .. tostring(find("VR Hand Right Thumb 3") ~= nil))
  quit()
end)
)lua";

TEST_F(VrHandsRun, FakeVrMakesThirtyTwoHandPartsAndTwoDotsAndWithoutItNone) {
  const fs::path level = WriteLevel("level.gltf");
  const test::PlayerRun with = Run(level, kCountHands, "1");
  EXPECT_EQ(with.exitCode, 0) << with.log;
  // 32 is two hands, each with one part for itself and three joints for each of five fingers: 2 x
  // (1 + 5 x 3).
  EXPECT_EQ(PrintedLines(with.log), (std::vector<std::string>{"hands 32", "dots 2", "left index true", "right thumb true"}))
      << with.log;
  const test::PlayerRun without = Run(level, kCountHands, nullptr);
  EXPECT_EQ(without.exitCode, 0) << without.log;
  EXPECT_EQ(PrintedLines(without.log),
            (std::vector<std::string>{"hands 0", "dots 0", "left index false", "right thumb false"}))
      << without.log;
}

TEST_F(VrHandsRun, TheGlovesShowInTheLowerCornersAndLeaveTheUpperHalfAlone) {
  const fs::path level = WriteLevel("level.glb");
  test::Picture pictures[2];
  // The same level and the same frame are pictured without and with the fake VR, so what differs
  // between the two is what the fake VR adds.
  for (int fake = 0; fake < 2; ++fake) {
    const std::string png = (dir / (fake ? "fake.png" : "desktop.png")).string();
    test::PlayerRunOptions run;
    run.args = {"--opengl", "--size", "320", "240", "--screenshot", png, "--frames", "20", level.string()};
    if (fake) run.env["QS_FAKE_VR"] = "1";
    else run.unsetEnv.push_back("QS_FAKE_VR");
    run.timeLimitSeconds = 120;
    const test::PlayerRun result = test::RunPlayer(run);
    ASSERT_EQ(result.exitCode, 0) << result.log;
    ASSERT_TRUE(test::ReadPicture(png, pictures[fake])) << png;
  }
  const test::Picture& desktop = pictures[0];
  const test::Picture& fake = pictures[1];
  ASSERT_EQ(desktop.width, fake.width);
  // The share of pixels that changed clearly in a region of the picture.
  auto changed = [&](int x0, int y0, int x1, int y1) {
    int n = 0, all = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x, ++all) {
        const auto a = desktop.At(x, y), b = fake.At(x, y);
        // A pixel counts when its three channel differences add up to more than 60: (200, 200,
        // 200) against (170, 180, 185) gives 30 + 20 + 15 = 65 and counts. Smaller changes are
        // ignored.
        n += std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 60;
      }
    return double(n) / all;
  };
  const int w = desktop.width, h = desktop.height;
  // At 320 x 240 each lower corner is 160 x 60, or 9600 pixels, so a glove has to change more than
  // 480 of them. In the upper half, with its 38400 pixels, no more than 76 may change.
  EXPECT_GT(changed(0, h * 3 / 4, w / 2, h), 0.05) << "the left glove";
  EXPECT_GT(changed(w / 2, h * 3 / 4, w, h), 0.05) << "the right glove";
  EXPECT_LT(changed(0, 0, w, h / 2), 0.002) << "the upper half";
}

TEST_F(VrHandsRun, HoldingGrabCurlsBothIndexFingers) {
  // The distance from the last index joint to its own hand is measured, not the joint's position,
  // so a movement of the whole hand doesn't count. It is taken open at frame 10, just before grab
  // goes down, and again at frame 50, after the curl has had 40 frames to ease in. A positive
  // result means that the joint came closer.
  const std::string script = R"lua(
local frames, open = 0, {}
local function tip(side)
  local a, b = find("VR Hand " .. side .. " Index 3").position, find("VR Hand " .. side).position
  return math.sqrt((a.x - b.x)^2 + (a.y - b.y)^2 + (a.z - b.z)^2)
end
function on_update(dt)
  frames = frames + 1
  if frames == 10 then open.Left, open.Right = tip("Left"), tip("Right"); input.simulate("grab") end
  if frames == 50 then
    for _, side in ipairs({"Left", "Right"}) do print(string.format("%s %.4f", side, open[side] - tip(side))) end
    quit()
  end
end
)lua";
  const test::PlayerRun result = Run(WriteLevel("level.glb"), script, "1");
  EXPECT_EQ(result.exitCode, 0) << result.log;
  const std::vector<std::string> lines = PrintedLines(result.log);
  ASSERT_EQ(lines.size(), 2u) << result.log;
  for (const std::string& line : lines) {
    // Takes the number after the first space: a line such as "Left 0.0312" gives 0.0312.
    const double nearer = std::atof(line.c_str() + line.find(' ') + 1);
    EXPECT_GT(nearer, 0.01) << line << ": the index joint comes in toward the palm";
  }
}

TEST_F(VrHandsRun, WithoutPlayerControlTheHandsStayWhereTheFirstFramePutThem) {
  // The hand's place is noted at frame 5, before the camera is sent off in the same frame, and
  // compared at frame 20, when hands that follow the camera have had time to get there.
  const std::string script = R"lua(
local frames, first = 0
function on_update(dt)
  frames = frames + 1
  local p = find("VR Hand Left").position
  if frames == 5 then first = p; camera.set(vec3(4, 3, 2), vec3(4, 10, 2)) end
  if frames == 20 then
    print(string.format("moved %.3f", math.sqrt((p.x - first.x)^2 + (p.y - first.y)^2 + (p.z - first.z)^2)))
    quit()
  end
end
)lua";
  struct Case {
    const char* extras;
    bool follows;
  };
  // The level without extras is the control: it shows that this camera move does carry the hands
  // along, so that standing still in the other case means something.
  for (const Case& c : {Case{"", true}, Case{R"({"qs_player": "none"})", false}}) {
    const test::PlayerRun result = Run(WriteLevel("level.glb", c.extras), script, "1");
    EXPECT_EQ(result.exitCode, 0) << result.log;
    const std::vector<std::string> lines = PrintedLines(result.log);
    ASSERT_EQ(lines.size(), 1u) << result.log;
    // Skips the six characters of "moved ".
    const double moved = std::atof(lines[0].c_str() + 6);
    // Compared as text, so the hand may have moved by less than half a millimetre at most.
    if (c.follows) EXPECT_GT(moved, 1.0) << c.extras << ": the hands follow the camera";
    else EXPECT_EQ(lines[0], "moved 0.000") << c.extras;
  }
}

TEST_F(VrHandsRun, AHeadsetSessionMakesTheHandsWhateverQsFakeVrSaysAndStoppingVrHidesThem) {
  test::XrTestRuntime runtime;
  // The right controller is tracked: its hand shows until VR stops.
  runtime.Script({{"eye", {64, 64}},
                  {"right", {{"grip", {0.2, 1.2, -0.4}}}},
                  {"timeline", {{{"frame", 30}, {"state", "EXITING"}}}}});
  // The session is told to end at the runtime's frame 30, between the two reports. The second one
  // still counts 32 hand parts: stopping VR hides the hands and doesn't remove them.
  const std::string script = R"lua(
local frames = 0
function on_update(dt)
  frames = frames + 1
  if frames == 5 or frames == 90 then
    print(string.format("frame %d hands %d right shown %s", frames, #find_all("VR Hand "),
                        tostring(find("VR Hand Right").visible)))
  end
  if frames == 90 then quit() end
end
)lua";
  test::WriteText(dir / "s.lua", script);
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--vr", "--size", "320", "240", "--script", (dir / "s.lua").string(), "--timeout", "60",
              WriteLevel("level.glb").string()};
  run.env["XR_RUNTIME_JSON"] = test::XrTestManifest();
  run.env["QS_TEST_XR"] = runtime.ScriptPath();
  // Set together with a real session to show that the hands are made just once: 32 parts, not 64.
  run.env["QS_FAKE_VR"] = "1";
  run.timeLimitSeconds = 120;
  const test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.log;
  EXPECT_EQ(Occurrences(result.log, "VR: off; playing on the desktop"), 1) << result.log;
  EXPECT_EQ(PrintedLines(result.log), (std::vector<std::string>{"frame 5 hands 32 right shown true",
                                                                "frame 90 hands 32 right shown false"}))
      << result.log;
}

TEST_F(VrHandsRun, ALevelsHandModelReplacesTheGlovesAndABadOneIsReportedOnce) {
  test::LevelBuilder model;
  const int cube = model.AddMesh({test::CubePrimitive(0.01f)});
  // Each side becomes a chain, with every bone the child of the one before it: the hand, Index1,
  // Index2, Index3 and Index_Tip. That makes the 5 parts of the log, but only 3 finger bones,
  // because a tip isn't a finger joint.
  for (const char* s : {"L", "R"}) {
    const int hand = model.AddNode({.name = std::string("Hand.") + s, .mesh = cube});
    int parent = hand;
    for (const char* bone : {"Index1.", "Index2.", "Index3.", "Index_Tip."})
      parent = model.AddNode({.name = bone + std::string(s), .mesh = cube, .parent = parent, .translation = {0, 0.03f, 0}});
  }
  ASSERT_TRUE(model.Write(dir / "hands.glb"));
  const std::string quit = "after(0.5, function() print('model parts ' .. #find_all('VR Hand Model')) quit() end)\n";

  const test::PlayerRun good = Run(WriteLevel("good.glb", R"({"qs_vr_hands": "hands.glb"})"), quit, "1");
  EXPECT_EQ(good.exitCode, 0) << good.log;
  // The level names just the file, and the log is expected to show it in the level's own folder,
  // where the model was written.
  const std::string path = (dir / "hands.glb").string();
  EXPECT_EQ(Occurrences(good.log, "VR hands: " + path + "'s left hand, 3 finger bones, 5 parts"), 1) << good.log;
  EXPECT_EQ(Occurrences(good.log, "VR hands: " + path + "'s right hand, 3 finger bones, 5 parts"), 1) << good.log;
  // The search finds one root for each side; the bones below them keep other names.
  EXPECT_EQ(PrintedLines(good.log), std::vector<std::string>{"model parts 2"}) << "both model roots";

  // Nothing is written under this name. The player has to carry on with the gloves, end normally
  // and report the file a single time, not once for each hand.
  const test::PlayerRun bad = Run(WriteLevel("bad.glb", R"({"qs_vr_hands": "nothing.glb"})"), quit, "1");
  EXPECT_EQ(bad.exitCode, 0) << bad.log;
  EXPECT_EQ(Occurrences(bad.log, "VR hands: couldn't read " + (dir / "nothing.glb").string() + "; the gloves stay"), 1)
      << bad.log;
  EXPECT_EQ(PrintedLines(bad.log), std::vector<std::string>{"model parts 0"});
}

TEST_F(VrHandsRun, ATorchInTheBodysRightHandFollowsTheRightGripOnEveryLevel) {
  const fs::path game = dir / "game";
  ASSERT_TRUE(test::WriteTorchGame(game));

  const fs::path level = WriteLevel("level.glb");
  // The game table outlives a level change while the script's locals start over, so frames counts
  // from zero again on the second level and game.level tells the two apart. The first pass loads
  // the same level again, the second quits.
  const std::string script = R"lua(
game.level = (game.level or 0) + 1
local frames = 0
function on_update(dt)
  frames = frames + 1
  if frames ~= 15 then return end
  local t, h = find("Torch").position, find("VR Hand Right").position
  local l = find("VR Hand Left").position
  local gap = math.sqrt((t.x - h.x)^2 + (t.y - h.y)^2 + (t.z - h.z)^2)
  local other = math.sqrt((t.x - l.x)^2 + (t.y - l.y)^2 + (t.z - l.z)^2)
  print(string.format("level %d torch to right grip %.3f, to left %.3f, shown %s", game.level, gap, other,
                      tostring(find("Torch").visible)))
  if game.level < 2 then load_level("level.glb") else quit() end
end
)lua";
  // Runs the player found in the game folder, which WriteTorchGame has filled, instead of the
  // default one.
  const test::PlayerRun result = Run(level, script, "1", game / "emberwell_player");
  EXPECT_EQ(result.exitCode, 0) << result.log;
  // Expected twice, because the items are taken from the body's hands again after each level load.
  EXPECT_EQ(Occurrences(result.log, "VR: 0 item(s) from the body's left hand and 1 from its right in the controllers"), 2)
      << result.log;
  // The torch is 9 mm from the right grip and 30 cm from the left, so it is clearly in the right
  // hand. The same numbers on the second level show that no offset builds up from one load to the
  // next.
  EXPECT_EQ(PrintedLines(result.log), (std::vector<std::string>{"level 1 torch to right grip 0.009, to left 0.300, shown true",
                                                           "level 2 torch to right grip 0.009, to left 0.300, shown true"}))
      << result.log;
}

}  // namespace
}  // namespace qs
