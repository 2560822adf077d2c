// A player run where a script drives a spinning node through its clip members: the clip list and
// its events, a looping play that turns the node, a stop that ends is_playing at once, a montage
// whose event and end reach the node's own script; and a plain box on which every IK, graph,
// cloth, hair and ragdoll member reads its neutral value.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"

#include <gtest/gtest.h>

#include <sstream>

#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

namespace qs {
namespace {

// The text after "lua: " of every printed line, in order.
std::vector<std::string> Printed(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  // The mark may stand anywhere in the line, and 5 is its length: a line ending in "lua: play true
  // true" gives "play true true". Lines without it are dropped, so an index counts printed lines
  // only.
  for (std::string line; std::getline(in, line);)
    if (const size_t at = line.find("lua: "); at != std::string::npos) out.push_back(line.substr(at + 5));
  return out;
}

// Gives lines.size() when nothing matches, so a result below the size means found. Only the start
// of a line is compared, and the search begins at from.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return i;
  return lines.size();
}

// The script does the driving and prints what it sees; the checks read those lines back after the
// run has ended. Order matters for the montage, whose event and end are looked for after its
// start.
TEST(ScriptAnimationRun, ASpinnerPlaysStopsAndRunsAMontageWhileABoxReadsNeutral) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive(0.5f)});
  // Both handlers print the game time, so the delay between the montage's start and its event can
  // be worked out from the log.
  const int spinner = level.AddNode({.name = "Spinner", .mesh = cube, .translation = {0, 1, -4}, .extras = R"j({"qs_script":
      "function on_anim_event(self, event, clip) print(string.format('heard %s %s %.3f', event, clip, time.now)) end\nfunction on_montage_end(self, clip, stopped) print(string.format('ended %s %s %.3f', clip, tostring(stopped), time.now)) end"})j"});
  level.AddNode({.name = "Box", .mesh = cube, .translation = {2, 1, -4}});
  // Half a turn a second about engine Y, which is script Z.
  std::vector<float> turns;
  // The key at 90 degrees settles the direction: half a turn in one step ends the same whichever
  // way round it goes.
  for (float degrees : {0.0f, 90.0f, 180.0f}) {
    const glm::quat q = glm::angleAxis(glm::radians(degrees), glm::vec3(0, 1, 0));
    turns.insert(turns.end(), {q.x, q.y, q.z, q.w});
  }
  level.AddAnimation({"spin", {{spinner, "rotation", "LINEAR", {0, 0.5f, 1}, turns}}});
  // The event lies at 0.5 s of a clip that lasts 1 s, halfway through the turn.
  level.SetSceneExtras(R"({"qs_autoplay": false, "qs_anim_events": {"spin": [[0.5, "half"]]}})");
  ASSERT_TRUE(level.Write(dir / "spin.glb"));
  // The timers keep the parts apart: the stop at 0.6 s fades for 1 s and is over by 1.6, the
  // montage starts at 1.8 and its clip lasts until about 2.8, and the script quits at 3.2. The dot
  // product is clamped because rounding can take it just past 1, where acos gives NaN.
  test::WriteText(dir / "drive.lua", R"(
local s, box = find('Spinner'), find('Box')
local before
after(0.2, function()
  local names = animations()
  local ev = s:anim_events('spin')
  print(string.format('clips %d %s', #names, names[1]))
  print(string.format('events %d %s %s', #ev, tostring(ev[1] and ev[1].time), tostring(ev[1] and ev[1].name)))
  print('play ' .. tostring(s:play_animation('spin', true)) .. ' ' .. tostring(s:is_playing('spin')))
  before = s.forward
end)
after(0.6, function()
  local f = s.forward
  local dot = math.max(-1, math.min(1, f.x * before.x + f.y * before.y + f.z * before.z))
  print(string.format('turned %.1f', math.deg(math.acos(dot))))
  s:stop_animation('spin', 1)
  print('stopped ' .. tostring(s:is_playing('spin')))
end)
after(1.8, function()
  print(string.format('montage_start %s %s %.3f', tostring(s:play_montage('spin', {blend_in = 0.1})), tostring(s.montage), time.now))
end)
after(3.2, function()
  print(string.format('box %s %s %s %s %s %s %s %d', tostring(box:look_at(nil)), tostring(box:anim_get('x')),
    tostring(box.anim_graph), tostring(box.cloth), tostring(box.hair), box.ragdoll_state, tostring(box:ragdoll()),
    #box:ragdoll_bones()))
  quit()
end)
)");

  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "drive.lua").string(), "--timeout", "120",
              (dir / "spin.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.userDir = dir / "user";
  test::WritePlainSettings(run);
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  const std::vector<std::string> lines = Printed(result.log);

  EXPECT_LT(IndexOf(lines, "clips 1 spin"), lines.size()) << result.log;
  EXPECT_LT(IndexOf(lines, "events 1 0.5 half"), lines.size());
  EXPECT_LT(IndexOf(lines, "play true true"), lines.size());
  const size_t turned = IndexOf(lines, "turned ");
  ASSERT_LT(turned, lines.size()) << result.log;
  // The play runs from 0.2 to 0.6 s, so about 0.4 * 180 = 72 degrees are due; the low bound leaves
  // room for uneven frames. The number begins after the 7 characters of "turned ".
  EXPECT_GT(std::stod(lines[turned].substr(7)), 30.0) << "0.4 s of half a turn a second";
  EXPECT_LT(IndexOf(lines, "stopped false"), lines.size()) << "a clip fading out no longer counts as playing";

  const size_t start = IndexOf(lines, "montage_start ");
  ASSERT_LT(start, lines.size()) << result.log;
  // Skips the 14 characters of "montage_start ", leaving the result, the clip's name and the time,
  // parted by spaces.
  std::istringstream words(lines[start].substr(14));
  std::string started, name;
  double at = 0.0;
  words >> started >> name >> at;
  EXPECT_EQ(started, "true");
  EXPECT_EQ(name, "spin");
  // Searches from the montage's start, so an event from the looping play before it can't be taken
  // for this one.
  const size_t heard = IndexOf(lines, "heard half spin", start);
  // The false says that the montage ran to its end and wasn't stopped.
  const size_t ended = IndexOf(lines, "ended spin false", start);
  ASSERT_LT(heard, lines.size()) << "the montage passes its event at 0.5 s\n" << result.log;
  ASSERT_LT(ended, lines.size()) << result.log;
  EXPECT_LT(heard, ended);
  // The time follows the 16 characters of "heard half spin ". A start at 1.800 wants the event
  // between 2.2 and 2.4.
  EXPECT_NEAR(std::stod(lines[heard].substr(16)) - at, 0.5, 0.1);

  // The values stand in the order the script asks for them: look_at, anim_get, graph, cloth, hair,
  // ragdoll state, the ragdoll call and the number of bones.
  EXPECT_LT(IndexOf(lines, "box false nil false nil nil off false 0"), lines.size()) << result.log;
}

}  // namespace
}  // namespace qs
