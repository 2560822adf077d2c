// A player run on a builder level whose clips autoplay: a slider's clip moves it and fires its
// events through every wrap, a humanoid's wave raises its hand, and a node script's two montages
// end as the second interrupts the first.
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qs {
namespace {

struct Frame {
  double now, delta, x, hand;
};
struct Event {
  std::string name;
  double now;
};

// The "lua: " lines of the log that start with the tag, split into words after it.
std::vector<std::vector<std::string>> Lines(const std::string& log, const std::string& tag) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("lua: " + tag + " ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 6 + tag.size()));
    std::vector<std::string> parts;
    for (std::string w; words >> w;) parts.push_back(w);
    out.push_back(parts);
  }
  return out;
}

// Distance of two clip phases (0..1) around the cycle.
double PhaseGap(double a, double b) {
  const double d = std::fabs(std::fmod(a - b + 10.0, 1.0));
  return std::min(d, 1.0 - d);
}

TEST(AnimationRun, AutoplayedClipsMoveFireEventsAndMontagesEndInOrder) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder level;
  const int slider = level.AddNode({.name = "Slider", .extras = R"j({"qs_script":
      "function on_anim_event(self, event, clip) print('event ' .. event .. ' ' .. clip .. ' ' .. string.format('%.4f', time.now)) end"})j"});
  level.AddAnimation({"slide", {{slider, "translation", "LINEAR", {0, 1}, {0, 0, 0, 2, 0, 0}}}});
  level.SetSceneExtras(R"({"qs_anim_events": {"slide": [[0.5, "half"], [0, "start"]]}})");
  const std::string heroScript = R"(
function on_start(self)
  self:play_montage('bow')
  after(0.3, function()
    print(string.format('nod_start %.4f', time.now))
    self:play_montage('nod', {blend_in = 0.1})
  end)
end
function on_montage_end(self, clip, interrupted)
  print(string.format('montage_end %s %s %.4f', clip, tostring(interrupted), time.now))
end
)";
  test::AddHumanoid(level, {.name = "Hero",
                            .position = {3, 0, -4},
                            .extras = nlohmann::json{{"qs_script", heroScript}}.dump(),
                            .clips = {test::WaveClip(), test::BowClip(), test::NodClip()}});
  ASSERT_TRUE(level.Write(dir / "anim.glb"));
  // The run ends after 3.5 s of game time, however slowly the machine starts the player.
  test::WriteText(dir / "watch.lua", R"(
after(3.5, quit)
function on_update(dt)
  local s = find("Slider")
  local h = find("LeftHand")
  print(string.format("frame %.5f %.5f %.5f %.5f", time.now, time.delta, s.position.x, h.position.z))
end
)");

  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "watch.lua").string(), "--timeout", "120",
              (dir / "anim.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;

  std::vector<Frame> frames;
  for (const auto& w : Lines(result.log, "frame"))
    frames.push_back({std::stod(w[0]), std::stod(w[1]), std::stod(w[2]), std::stod(w[3])});
  ASSERT_GT(frames.size(), 20u) << result.log;
  // A script frame sees the pose of the frame before: the clip time then was now - delta.
  bool wrapped = false;
  for (size_t i = 1; i < frames.size(); ++i) {
    const double clipTime = frames[i].now - frames[i].delta;
    EXPECT_LT(PhaseGap(frames[i].x / 2.0, clipTime), 0.01) << "frame " << i << " x " << frames[i].x << " clip time "
                                                            << clipTime;
    wrapped = wrapped || frames[i].x < frames[i - 1].x;
  }
  EXPECT_TRUE(wrapped) << "the run passes at least one wrap";

  std::vector<Event> events;
  for (const auto& w : Lines(result.log, "event")) {
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1], "slide");
    events.push_back({w[0], std::stod(w[2])});
  }
  ASSERT_GE(events.size(), 4u) << result.log;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, i % 2 == 0 ? "half" : "start") << "event " << i << ": the one at 0 never first";
    if (i >= 2) EXPECT_NEAR(events[i].now - events[i - 2].now, 1.0, 0.1) << "event " << i;
  }

  double handHighest = frames[0].hand;
  for (const Frame& f : frames) handHighest = std::max(handHighest, f.hand);
  EXPECT_GT(handHighest - frames[0].hand, 0.3) << "the wave raises the left hand";

  const auto nodStart = Lines(result.log, "nod_start");
  ASSERT_EQ(nodStart.size(), 1u);
  const double nodAt = std::stod(nodStart[0][0]);
  const auto ends = Lines(result.log, "montage_end");
  ASSERT_EQ(ends.size(), 2u) << result.log;
  EXPECT_EQ(ends[0][0], "bow");
  EXPECT_EQ(ends[0][1], "true");
  EXPECT_NEAR(std::stod(ends[0][2]) - nodAt, 0.1, 0.1) << "bow fades out over nod's blend-in";
  EXPECT_EQ(ends[1][0], "nod");
  EXPECT_EQ(ends[1][1], "false");
  EXPECT_NEAR(std::stod(ends[1][2]) - nodAt, 1.0, 0.1) << "nod plays its 1 s to the end";
}

}  // namespace
}  // namespace qs
