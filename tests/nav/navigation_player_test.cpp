// The navigation mesh in real player runs: a level is loaded, the mesh built at level start, and
// the run goes on to its time-out whatever the mesh made of it.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <regex>

namespace qs::test {
namespace {

// Writes a level made by the callback to a temporary directory, runs the real player on it for two
// seconds in a small OpenGL window, and returns the exit code and log. The tests then search that
// log for what the navigation said. The callback receives the index of a 1 m cube, so a node's
// scale is its size in metres. The directory is local, so the run has to be over before the
// function returns.
PlayerRun RunLevel(const std::function<void(LevelBuilder&, int cube)>& make) {
  TempDir dir;
  LevelBuilder level;
  make(level, level.AddMesh({CubePrimitive(0.5f)}));
  EXPECT_TRUE(level.Write(dir / "nav.glb"));
  PlayerRunOptions options;
  options.args = {"--opengl", "--size", "320", "240", "--timeout", "2", (dir / "nav.glb").string()};
  // The Vulkan loader takes its driver list from this variable; a path without a file leaves it no
  // driver, so the run cannot depend on one.
  options.env = {{"VK_ICD_FILENAMES", "/nonexistent.json"}};
  return RunPlayer(options);
}

TEST(NavigationPlayer, LevelsBuildTheirMeshOrSayWhyNot) {
  QS_SKIP_WITHOUT_DISPLAY();
  struct Case {
    const char* what;
    std::function<void(LevelBuilder&, int)> make;
    std::string expect;  // a regular expression over the log
  } cases[] = {
      {"floor, wall and door",
       [](LevelBuilder& l, int cube) {
         l.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.25f, 0}, .scale = {40, 0.5f, 40}});
         l.AddNode({.name = "Wall", .mesh = cube, .translation = {5, 1.5f, 0}, .scale = {0.5f, 3, 8}});
         // The extras make the door kinematic, so it is counted as the moving obstacle and not
         // among the 24 triangles of floor and wall.
         l.AddNode({.name = "Door", .mesh = cube, .translation = {-5, 1, 0}, .scale = {2, 2, 0.2f},
                    .extras = R"({"qs_body": "kinematic"})"});
       },
       R"(Navmesh: [1-9]\d* polygons in 25 tiles \([1-9]\d* layers\) from 24 triangles in \d+ ms, 0 agents, 1 moving obstacles\n)"},
      {"one vertical triangle",
       [](LevelBuilder& l, int) {
         PrimitiveSpec pane;
         pane.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
         pane.indices = {0, 1, 2};
         l.AddNode({.name = "Pane", .mesh = l.AddMesh({pane})});
       },
       R"(Navmesh is empty \(no walkable static geometry\))"},
      {"500 m floor",
       [](LevelBuilder& l, int cube) {
         l.AddNode({.name = "Plain", .mesh = cube, .translation = {0, -0.25f, 0}, .scale = {500, 0.5f, 500}});
       },
       R"(Level too large for the navmesh \(53 x 53 tiles\); navigation disabled)"},
  };
  for (const Case& c : cases) {
    const PlayerRun run = RunLevel(c.make);
    // A level without a usable mesh is no error for the player: all three cases must exit with 0
    // and reach the time-out.
    EXPECT_EQ(run.exitCode, 0) << c.what << "\n" << run.log;
    EXPECT_TRUE(std::regex_search(run.log, std::regex(c.expect))) << c.what << "\n" << run.log;
    EXPECT_NE(run.log.find("Timed out after 2 s"), std::string::npos) << c.what;
    EXPECT_EQ(run.log.find("Navigation: not built yet"), std::string::npos) << c.what;
  }
}

TEST(NavigationPlayer, TheDoorIsLoggedAsAClosedObstacle) {
  QS_SKIP_WITHOUT_DISPLAY();
  // The same door without the wall; this checks the obstacle's own line rather than the summary.
  const PlayerRun run = RunLevel([](LevelBuilder& l, int cube) {
    l.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.25f, 0}, .scale = {40, 0.5f, 40}});
    l.AddNode({.name = "Door", .mesh = cube, .translation = {-5, 1, 0}, .scale = {2, 2, 0.2f},
               .extras = R"({"qs_body": "kinematic"})"});
  });
  EXPECT_TRUE(std::regex_search(run.log, std::regex(R"(  nav obstacle 'Door': [1-9]\d* polygons, closed)"))) << run.log;
}

}  // namespace
}  // namespace qs::test
