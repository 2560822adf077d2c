// A player run on a builder level: a humanoid whose graph blends walk and run by its measured
// speed while a script moves it, the states it enters reaching its node script, and two broken
// graphs that warn once each while the run goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs {
namespace {

// Runs the player as a separate program on a level written to a temporary folder and judges it by
// its log. Lua in the level and in drive.lua prints lines that begin with a tag; one helper splits
// the lines of a tag into words and the other counts a warning's text. Each test builds the level,
// writes the level file and the driving script, runs the player and requires exit code 0 before it
// reads the log.
std::vector<std::vector<std::string>> Lines(const std::string& log, const std::string& tag) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The space after the tag keeps "state" from matching a longer word that starts with it.
    // Whatever the log puts before "lua: " is skipped.
    const size_t at = line.find("lua: " + tag + " ");
    if (at == std::string::npos) continue;
    // The 6 is the five characters of "lua: " plus the space after the tag. For "foot" that skips
    // 10 characters, and the first word is the time.
    std::istringstream words(line.substr(at + 6 + tag.size()));
    std::vector<std::string> parts;
    for (std::string w; words >> w;) parts.push_back(w);
    out.push_back(parts);
  }
  return out;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  // The search goes on one character after the last match's start, so overlapping matches would be
  // counted too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(AnimGraphRun, SpeedBlendsWalkAndRunAndStatesReachTheScript) {
  test::TempDir dir;
  test::LevelBuilder level;
  // The two thresholds leave a gap: above 0.5 the legs start, below 0.3 they stop, and a speed
  // between them keeps the current state, so it can't flicker around one value. At speed 3 the
  // blend lies (3 - 1.4) / 2.6, about 0.62, of the way from walk to run.
  const nlohmann::json graph = nlohmann::json::parse(R"({
    "params": [{"name": "speed", "source": "speed"}],
    "layers": [{"name": "Base", "states": [
        {"name": "idle", "motion": {"clip": "idle"}},
        {"name": "move", "motion": {"type": "blend", "param": "speed",
                                    "points": [{"clip": "walk", "pos": 1.4}, {"clip": "run", "pos": 4.0}]}}],
      "transitions": [{"from": "idle", "to": "move", "conditions": [{"param": "speed", "op": ">", "value": 0.5}]},
                      {"from": "move", "to": "idle", "conditions": [{"param": "speed", "op": "<", "value": 0.3}]}]}]})");
  const std::string heroScript = R"(
function on_anim_state(self, state, layer)
  print(string.format('state %s %s %.4f', state, layer, time.now))
end
)";
  // Walk and run swing the same two bones and differ only in angle and length, so a swing of the
  // foot can come from either or from their blend.
  auto legs = [](const char* name, float degrees, float duration) {
    return test::SwingClip{.name = name, .bones = {"LeftUpLeg", "RightUpLeg"}, .degrees = degrees, .duration = duration};
  };
  test::SwingClip idle = test::NodClip();  // stands in as the idle clip: it leaves the legs alone
  idle.name = "idle";
  test::AddHumanoid(level, {.name = "Hero",
                            .position = {0, 0, -4},
                            .extras = nlohmann::json{{"qs_script", heroScript}, {"qs_anim_graph", graph}}.dump(),
                            .clips = {idle, legs("walk", 35, 1.0f), legs("run", 50, 0.7f)}});
  level.AddNode({.name = "Bad", .extras = R"({"qs_anim_graph": {"params": []}})"});
  // This graph is given as a string inside the extras, while Hero and Bad give theirs as objects.
  // It can be read and fails only in finding its clip, so its warning differs from Bad's.
  level.AddNode({.name = "Ghost", .extras = nlohmann::json{{"qs_anim_graph",
      R"({"layers": [{"states": [{"name": "flying", "motion": {"clip": "fly"}}]}]})"}}.dump()});
  ASSERT_TRUE(level.Write(dir / "graph.glb"));
  // Hero moves along y at 3 units a second between 1 s and 3 s, about 6 units in all. The foot
  // line prints the foot's y less the hips' y, so that travel drops out and only the swing of the
  // legs remains. The script ends the run itself at 4.6 s.
  test::WriteText(dir / "drive.lua", R"(
after(4.6, quit)
function on_update(dt)
  local h = find("Hero")
  local t = time.now
  if t >= 1 and t < 3 then
    local p = h.position
    h.position = vec3(p.x, p.y + 3 * dt, p.z)
  end
  local foot = h:find_child("LeftFoot").position
  local hips = h:find_child("Hips").position
  print(string.format("foot %.4f %.5f", t, foot.y - hips.y))
end
)");

  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "drive.lua").string(), "--timeout", "120",
              (dir / "graph.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;

  // Exactly one, although the player goes on drawing frames for seconds afterwards: a graph that
  // failed isn't reported again.
  EXPECT_EQ(Count(result.log, "Animation graph on 'Bad' can't be read: no layers"), 1) << result.log;
  EXPECT_EQ(Count(result.log, "Animation graph on 'Ghost': no clip 'fly'"), 1) << result.log;

  const auto states = Lines(result.log, "state");
  // Entering the start state is reported as well, so the run gives idle, move, idle. The exact
  // count is required first because the entries are indexed below.
  ASSERT_EQ(states.size(), 3u) << result.log;
  const char* names[] = {"idle", "move", "idle"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(states[i][0], names[i]);
    EXPECT_EQ(states[i][1], "Base");
  }
  // The third word is the script's time on entering. Starting only needs the measured speed to
  // pass 0.5 on its way to 3, but stopping needs it to fall from 3 to below 0.3, a tenth, so the
  // second limit is wider.
  const double moved = std::stod(states[1][2]), stopped = std::stod(states[2][2]);
  EXPECT_GE(moved, 1.0);
  EXPECT_LT(moved, 1.35) << "move within 0.35 s of starting";
  EXPECT_GE(stopped, 3.0);
  EXPECT_LT(stopped, 3.7) << "idle within 0.7 s of stopping";

  // The foot's reach ahead of the hips, over windows standing and moving.
  auto range = [&](double from, double to) {
    // The limits start far outside any reach, so the first sample in the window sets both.
    double lo = 1e9, hi = -1e9;
    for (const auto& w : Lines(result.log, "foot")) {
      const double t = std::stod(w[0]), d = std::stod(w[1]);
      if (t < from || t > to) continue;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    return hi - lo;
  };
  // The window closes before the move at 1 s.
  EXPECT_LT(range(0.2, 0.95), 0.05) << "standing: binding stopped the autoplayed walk and run";
  EXPECT_GT(range(1.5, 3.0), 0.3) << "moving: the legs swing";
  // Idle is entered by 3.7 s at the latest, and the transition's default fade of 0.2 s is over by
  // 3.9 s, where this window opens. It closes before the script quits.
  EXPECT_LT(range(3.9, 4.5), 0.05) << "standing again";
}

// A script sends the graph to a state by name: anim_state names it and the node's script hears it;
// in on_start, before the graph's first update, the graph members read their neutral values.
TEST(AnimGraphRun, AScriptsGoToEntersTheStateAndIsHeard) {
  test::TempDir dir;
  test::LevelBuilder level;
  // The graph has no transitions, so after the start state only anim_goto can change it.
  const nlohmann::json graph = nlohmann::json::parse(R"({
    "params": [{"name": "speed"}],
    "layers": [{"name": "Base", "states": [{"name": "idle", "motion": {"clip": "nod"}},
                                           {"name": "greet", "motion": {"clip": "wave"}}]}]})");
  // The brackets around anim_state() keep an empty name visible as the word "[]"; without them the
  // split at spaces would lose it and shift the words after it.
  const std::string heroScript = R"(
function on_start(self)
  print(string.format('neutral %s %s [%s] %s %s', tostring(self:anim_goto('greet')), tostring(self:anim_get('speed')),
                      self:anim_state(), tostring(self:anim_info()), tostring(self:anim_set('speed', 1))))
end
function on_anim_state(self, state, layer) print(string.format('state %s %s %.4f', state, layer, time.now)) end
)";
  test::AddHumanoid(level, {.name = "Hero",
                            .position = {0, 0, -4},
                            .extras = nlohmann::json{{"qs_script", heroScript}, {"qs_anim_graph", graph}}.dump(),
                            .clips = {test::NodClip(), test::WaveClip()}});
  ASSERT_TRUE(level.Write(dir / "graph.glb"));
  // The order of the arguments is the test: the state is read, then anim_goto is called, then the
  // state is read again within the same call. The goto to the unknown "fly" follows and must leave
  // "greet" in place.
  test::WriteText(dir / "drive.lua", R"(
after(0.5, function()
  local h = find("Hero")
  print(string.format("goto %s %s %s %.4f", h:anim_state(), tostring(h:anim_goto("greet", 0.1)), h:anim_state(), time.now))
  print("missing " .. tostring(h:anim_goto("fly")) .. " " .. h:anim_state())
end)
after(1.0, function() print("later " .. find("Hero"):anim_state()) quit() end)
)");

  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "drive.lua").string(), "--timeout", "120",
              (dir / "graph.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;

  // In on_start the goto is refused, the value and the info are nil, the state name is empty and
  // the set is refused.
  EXPECT_EQ(Lines(result.log, "neutral"), (std::vector<std::vector<std::string>>{{"false", "nil", "[]", "nil", "false"}}))
      << result.log;
  const auto jumps = Lines(result.log, "goto");
  ASSERT_EQ(jumps.size(), 1u) << result.log;
  EXPECT_EQ(jumps[0][0], "idle");
  EXPECT_EQ(jumps[0][1], "true");
  EXPECT_EQ(jumps[0][2], "greet") << "anim_state names the state at once";
  EXPECT_EQ(Lines(result.log, "missing"), (std::vector<std::vector<std::string>>{{"false", "greet"}}));
  // Half a second on, the state is still the one the goto chose.
  EXPECT_EQ(Lines(result.log, "later"), (std::vector<std::vector<std::string>>{{"greet"}}));
  const auto states = Lines(result.log, "state");
  ASSERT_FALSE(states.empty()) << result.log;
  // The last entry is taken because idle is reported first, as the start state.
  EXPECT_EQ(states.back()[0], "greet");
  EXPECT_EQ(states.back()[1], "Base");
  // The callback's time is compared with the time printed by the goto, so the script hears of the
  // change promptly and not when the fade or clip ends.
  EXPECT_NEAR(std::stod(states.back()[2]), std::stod(jumps[0][3]), 0.1) << "heard in the next frame";
}

}  // namespace
}  // namespace qs
