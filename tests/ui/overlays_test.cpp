// The developer overlays: the key help's wrapping, the stats lines, which navigation edges reach
// the screen, and the profiler's CPU and GPU lists as its window shows them.
#include "nav/Navigation.h"
#include "ui/Overlays.h"
#include "ui_frame.h"

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include <regex>

namespace qs {
namespace {

// Three items of 20 bytes make exactly 60 and stay on one line, though the blanks between them
// bring it to 64; one more byte wraps. An item of 70 bytes gets a line of its own.
TEST(Overlays, KeyHelpWrapsPastSixtyBytesAndALongItemStandsAlone) {
  const std::string twenty(20, 'a');  // 20 bytes
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::vector<std::string> lines;
  };
  const std::string long70(70, 'L');
  const Case cases[] = {
      {"three fit: the blanks are not counted", {twenty, twenty, twenty}, {twenty + "  " + twenty + "  " + twenty}},
      {"the fourth wraps", {twenty, twenty, twenty, "b"}, {twenty + "  " + twenty + "  " + twenty, "b"}},
      {"a long item first stands alone", {long70, "x"}, {long70, "x"}},
      {"a long item after others: no empty line before it", {"x", long70, "y"}, {"x", long70, "y"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyHelpLines(c.items), c.lines);
  }
}

TEST(Overlays, TheStatsLinesShowStreamingAndNavigationOnlyWhenThere) {
  // has_streaming and navmesh_ready are left at their defaults for the first half, so their lines
  // must be missing altogether.
  StatsOverlayInputs stats;
  stats.level_name = "Cave";
  stats.fps = 50.0f;
  stats.camera_position = glm::vec3(1.0f, 2.0f, 3.0f);
  stats.on_ground = true;
  const std::vector<std::string> plain = StatsLines(stats);
  ASSERT_GE(plain.size(), 7u);
  EXPECT_EQ(plain[0], "Emberwell  |  Cave");
  EXPECT_EQ(plain[1], "50.0 FPS (20.00 ms)");
  EXPECT_EQ(plain[3], "Pos 1.0 -3.0 2.0  [ground]") << "Z-up: x, -z, y";
  EXPECT_EQ(plain[4], "WASD move  Space jump  Shift sprint  V fly  C camera");
  EXPECT_EQ(plain.back(), "F5 reload  F1 overlay  F3 navmesh  Esc pause (rebind keys there)");
  for (const std::string& line : plain) {
    EXPECT_EQ(line.find("World streaming"), std::string::npos);
    EXPECT_EQ(line.find("Navmesh"), std::string::npos);
  }

  // on_ground is still true from above, so "[FLY]" shows that flying goes before it.
  stats.flying = true;
  stats.has_streaming = true;
  stats.cells_loaded = 2;
  stats.cells_total = 9;
  stats.cells_loading = 1;
  stats.navmesh_ready = true;
  stats.nav_polygons = 40;
  stats.nav_obstacles = 3;
  stats.nav_closed = 1;
  // Given items take the place of the built-in key line at index 4.
  stats.key_help_items = {"E Open"};
  stats.status_text = "Reloaded Cave";
  stats.status_time = 1.0f;
  const std::vector<std::string> full = StatsLines(stats);
  EXPECT_EQ(full[3], "Pos 1.0 -3.0 2.0  [FLY]");
  EXPECT_EQ(full[4], "E Open");
  EXPECT_EQ(full[6], "World streaming: 2 of 9 cells loaded, 1 loading");
  EXPECT_EQ(full[7], "Navmesh: 40 polygons, 3 moving obstacles (1 closed)");
  EXPECT_EQ(full.back(), "Reloaded Cave");
}

TEST(Overlays, NavigationEdgesBehindOffScreenOrFarAwayAreNotDrawn) {
  const glm::vec3 eye(0.0f, 0.0f, 0.0f);
  const glm::mat4 view = glm::lookAt(eye, glm::vec3(0.0f, 0.0f, -1.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  // The far plane at 500 m is well past the last row's 61 m, so that edge is dropped by a distance
  // limit of its own, which lies between 59 and 61 m.
  const glm::mat4 projection = glm::perspective(glm::radians(70.0f), 1.0f, 0.1f, 500.0f);
  const glm::mat4 viewProjection = projection * view;
  struct Case {
    const char* name;
    NavEdge edge;
    bool drawn;
  };
  // At a depth of 5 m the 70 degree view reaches 5 * tan(35°) = 3.5 m to each side, so x = 40 is
  // far outside. One end behind the camera drops the whole edge; it is not clipped.
  const Case cases[] = {
      {"ahead", {{-1.0f, 0.0f, -10.0f}, {1.0f, 0.0f, -10.0f}, 1}, true},
      {"behind the camera", {{-1.0f, 0.0f, 10.0f}, {1.0f, 0.0f, 10.0f}, 2}, false},
      {"one end behind", {{0.0f, 0.0f, -10.0f}, {0.0f, 0.0f, 5.0f}, 3}, false},
      {"far off to the side", {{40.0f, 0.0f, -5.0f}, {41.0f, 0.0f, -5.0f}, 4}, false},
      {"59 m ahead", {{0.0f, 0.0f, -59.0f}, {1.0f, 0.0f, -59.0f}, 5}, true},
      {"61 m ahead", {{0.0f, 0.0f, -61.0f}, {1.0f, 0.0f, -61.0f}, 6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback tells whether an edge's polygon is closed; here that is so for polygon 1 alone,
    // the edge named "ahead".
    const std::vector<ScreenEdge> shown =
        ProjectNavEdges({c.edge}, viewProjection, eye, glm::vec2(400.0f, 400.0f), [](uint64_t poly) { return poly == 1; });
    ASSERT_EQ(shown.size(), c.drawn ? 1u : 0u);
  }
  // At 10 m the view reaches 7 m to each side, so x = -1 and x = 1 land about 29 pixels left and
  // right of the middle column, 200.
  const std::vector<ScreenEdge> ahead =
      ProjectNavEdges({cases[0].edge}, viewProjection, eye, glm::vec2(400.0f, 400.0f), [](uint64_t poly) { return poly == 1; });
  EXPECT_TRUE(ahead[0].closed);
  EXPECT_NEAR(ahead[0].from.y, 200.0f, 0.01f) << "at eye height: the middle row";
  EXPECT_LT(ahead[0].from.x, 200.0f);
  EXPECT_GT(ahead[0].to.x, 200.0f);

  test::UiFrame frame(400.0f, 400.0f);
  // One closed and one open edge are drawn, so both colours have to appear in the draw list.
  DrawNavEdges(test::UiFrame::Background(), {ahead[0], ScreenEdge{{1, 1}, {2, 2}, false}});
  EXPECT_GT(test::UiFrame::Vertices(test::UiFrame::Background(), IM_COL32(255, 60, 40, 220)), 0);
  EXPECT_GT(test::UiFrame::Vertices(test::UiFrame::Background(), IM_COL32(40, 220, 255, 140)), 0);
}

TEST(Overlays, TheProfilerListsNoFrameAndOnlyTheTenSlowestGpuPasses) {
  // After the name come a time, a maximum and a count. "Physics" has the negative maximum and the
  // one count above 1 that the window checks below look for.
  const std::vector<profiler::SnapshotEntry> snapshot = {
      {"Frame", 16.0f, 20.0f, 1}, {"Render", 8.0f, 9.5f, 1}, {"Physics", 2.0f, -1.0f, 4}, {"Input", 0.5f, 0.7f, 1}};
  const std::vector<profiler::SnapshotEntry> cpu = ProfilerCpuRows(snapshot);
  ASSERT_EQ(cpu.size(), 3u);
  for (const profiler::SnapshotEntry& row : cpu) EXPECT_STRNE(row.name, "Frame");

  std::vector<std::pair<std::string, float>> passes;
  float total = 0.0f;
  // The passes come in rising order, 1 to 12 ms, so the list has to be sorted: pass11 with 12 ms
  // leads, pass2 with 3 ms is tenth, and the total of 78 ms still counts the two dropped.
  for (int i = 0; i < 12; ++i) {
    passes.push_back({"pass" + std::to_string(i), static_cast<float>(i + 1)});
    total += static_cast<float>(i + 1);
  }
  const GpuPassList gpu = ProfilerGpuRows(passes);
  ASSERT_EQ(gpu.shown.size(), 10u);
  EXPECT_EQ(gpu.shown.front().first, "pass11");
  EXPECT_EQ(gpu.shown.back().first, "pass2");
  EXPECT_FLOAT_EQ(gpu.total_ms, total) << "the total of all twelve";
  EXPECT_FLOAT_EQ(gpu.scale_ms, 12.0f);

  test::UiFrame frame(800.0f, 600.0f);
  for (int i = 0; i < 2; ++i) {  // a fitted window measures its contents in its first frame, unseen
    DrawProfilerWindow(50.0f, snapshot, passes);
    frame.Next();
  }
  // Made after the two measuring frames, so the text is that of one settled draw.
  test::TextCapture capture;
  DrawProfilerWindow(50.0f, snapshot, passes);
  const std::string text = capture.Text();
  // The title's "a frame" is lower case and does not match; its 20 ms come from the 50 FPS, not
  // from the entry's 16 ms.
  EXPECT_EQ(text.find("Frame"), std::string::npos) << text;
  EXPECT_NE(text.find("Profiler  20.00 ms a frame"), std::string::npos) << text;
  EXPECT_NE(text.find("max  9.50"), std::string::npos) << text;
  EXPECT_NE(text.find("max  0.70"), std::string::npos);
  EXPECT_EQ(text.find("max -1.00"), std::string::npos) << "a negative maximum shows no max";
  EXPECT_NE(text.find("x4"), std::string::npos) << "the count above 1";
  EXPECT_NE(text.find("GPU  78.00 ms"), std::string::npos) << text;
  // A plain search for "pass1" would also find pass10 and pass11, so the pattern refuses a digit
  // after it.
  EXPECT_FALSE(std::regex_search(text, std::regex("pass1(?![0-9])"))) << "the two fastest are left out";
  EXPECT_EQ(text.find("pass0"), std::string::npos);
  EXPECT_NE(text.find("pass11"), std::string::npos);
}

}  // namespace
}  // namespace qs
