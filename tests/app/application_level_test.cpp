// The level start's and the world stage's order seen through the application's trace in a real
// OpenGL run (under xvfb-run), and the level paths a network host may ask for.
#include "app/Application.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qs {
namespace {
namespace fs = std::filesystem;

// The `count` steps right after the first `first` (fewer when the trace ends sooner).
std::vector<std::string> StepsAfter(const std::vector<std::string>& steps, const std::string& first, size_t count) {
  auto at = std::find(steps.begin(), steps.end(), first);
  // A step that never ran gives an empty list, so the comparison fails with a readable difference
  // and nothing is read past the end.
  if (at == steps.end()) return {};
  ++at;
  // The count is cut to what is left after the step, since moving the iterator beyond the end
  // would be undefined.
  return {at, at + std::min<ptrdiff_t>(count, steps.end() - at)};
}

class LevelStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any Application exists, so its files go to this test's own folder. The last
    // argument replaces a value already in the environment.
    setenv("QS_USER_DIR", m_user.path().c_str(), 1);
    setenv("QS_AUDIO_NULL", "1", 1);
  }
  // Runs a whole application for the given number of frames and returns the names of its steps in
  // order. A script, if given, is written to the temporary folder and loaded with the level.
  std::vector<std::string> RunFrames(int frames, const std::string& script = "") {
    AppOptions options;
    if (!script.empty()) {
      test::WriteText(m_user / "change.lua", script);
      options.scripts = {(m_user / "change.lua").string()};
    }
    options.use_vulkan = false;
    options.width = 320;
    options.height = 240;
    options.screenshot_path = (m_user / "frames.png").string();  // a fixed number of frames, then the end
    options.frames = frames;
    // Declared before the application, so it outlives it: the trace holds a reference to this list
    // and may still add steps while the application shuts down.
    std::vector<std::string> steps;
    Application app;
    app.SetTrace([&](const char* step) { steps.push_back(step); });
    // EXPECT and not ASSERT, because an ASSERT can't leave a function that returns a value.
    EXPECT_EQ(app.Run(options), 0);
    return steps;
  }
  test::TempDir m_user;
};

TEST_F(LevelStart, StartSceneHandsTheLevelToEverySubsystemInItsOrder) {
  QS_SKIP_WITHOUT_DISPLAY();
  const std::vector<std::string> order = {
      "scripts stop",       "seed",         "context reset", "teleporters",  "player entity", "player body", "vr hands",
      "grapple",
      "streaming",          "ragdolls",     "physics build", "navigation build",
      "renderer new level", "reset player", "camera",        "level sounds", "cinematics",    "strings",
      "scripts start",      "plugins level", "network level"};
  const std::vector<std::string> steps = RunFrames(1);
  // The list is compared as one unbroken run, so an extra step in between fails just as a missing
  // or swapped one does.
  EXPECT_EQ(StepsAfter(steps, "StartScene", order.size()), order);
}

TEST_F(LevelStart, TheWorldStageRunsItsStepsInOrder) {
  QS_SKIP_WITHOUT_DISPLAY();
  const std::vector<std::string> order = {
      "streaming", "Navigation",  "Animation", "animation events", "physics input", "Physics",   "physics events",
      "fluids",    "destruction", "ragdolls",  "player",           "camera mount",  "aiming",    "character IK",
      "Particles", "timers"};
  const std::vector<std::string> steps = RunFrames(2);
  // Only the stage of the first frame is compared; the second frame is there for the count below.
  EXPECT_EQ(StepsAfter(steps, "World", order.size()), order);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "World"), 2) << "one world stage a frame";
}

TEST_F(LevelStart, ALevelChangeAskedForByAScriptHappensAfterCinematicsAndEndsTheFrame) {
  QS_SKIP_WITHOUT_DISPLAY();
  // The carried `game` table counts the levels, so the script asks for two changes, then plays.
  const std::vector<std::string> steps = RunFrames(
      2, "function on_update(dt)\n"
         "  game.changes = (game.changes or 0) + 1\n"
         "  if game.changes <= 2 then load_level('missing.glb') end\n"
         "end\n");
  std::vector<size_t> starts;
  for (size_t i = 0; i < steps.size(); ++i)
    if (steps[i] == "StartScene") starts.push_back(i);
  // The level file doesn't exist, yet each request still goes through StartScene. The checks below
  // index starts[2], hence the ASSERT.
  ASSERT_EQ(starts.size(), 3u) << "the start, then one change in each of two frames";
  for (size_t k = 1; k < starts.size(); ++k)
    EXPECT_EQ(steps[starts[k] - 1], "Cinematics") << "the change comes right after the Cinematics stage";
  const auto firstWorld = std::find(steps.begin(), steps.end(), "World");
  ASSERT_NE(firstWorld, steps.end());
  // The first World comes only after the third StartScene, so neither of the changing frames got
  // that far.
  EXPECT_GT(firstWorld - steps.begin(), static_cast<ptrdiff_t>(starts[2])) << "a changing frame skips the world";
  const auto firstRender = std::find(steps.begin(), steps.end(), "Render");
  EXPECT_GT(firstRender - steps.begin(), static_cast<ptrdiff_t>(starts[2])) << "and everything after it";
  // Frames cut short by a change don't use up the two frames the run was asked for.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "World"), 2) << "then the two frames of the run play";
}

TEST(HostLevelPath, APeerCanNameOnlyFilesInsideTheGamesFolders) {
  test::TempDir game;
  test::WriteText(game / "levels" / "a.glb", "x");
  test::WriteText(game / "levels" / "sub" / "b.glb", "x");
  test::TempDir outside;
  test::WriteText(outside / "secret.glb", "x");
  // A link that lies inside the levels folder but leads out of it: its text looks harmless, so
  // only resolving the path can tell.
  fs::create_directory_symlink(outside.path(), game / "levels" / "escape");
  const std::string folder = (game / "levels").string();
  // The root is the whole game folder. "../levels/a.glb" would end inside it, at a file that
  // exists, and is refused all the same for stepping up.
  const std::vector<fs::path> roots = {game.path()};

  struct Case {
    std::string requested;
    std::string resolved;  // empty: refused
  };
  // The expected paths are made canonical too, as the temporary folder may itself lie behind a
  // link. The weak form also accepts new.glb, which doesn't exist.
  const std::vector<Case> cases = {
      {"a.glb", fs::weakly_canonical(game / "levels" / "a.glb").string()},
      {"sub/b.glb", fs::weakly_canonical(game / "levels" / "sub" / "b.glb").string()},
      {"new.glb", fs::weakly_canonical(game / "levels" / "new.glb").string()},  // need not exist yet
      {(outside / "secret.glb").string(), ""},                                    // absolute
      {"../levels/a.glb", ""},
      {"sub/../../x.glb", ""},
      {"escape/secret.glb", ""},  // a link out of the folder
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Application::ResolveHostLevelPath(c.requested, folder, roots), c.resolved) << c.requested;
}

}  // namespace
}  // namespace qs
