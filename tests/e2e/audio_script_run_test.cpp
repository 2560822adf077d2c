// A real player run of a level with a tone beside it, a speaker and a walker: a script plays and
// stops music, misses a file, defines and plays a cue, tries the audio table's edge cases, plays
// and shapes the speaker's sound and sends the walker across the floor, one step per frame.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/ScriptLog.h"
#include "support/Wav.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qs {
namespace {

// A step returning false runs again in the next frame; every wait is bounded in game time.
const char* kSteps = R"lua(
local t0, seen
local steps = {
  function() play_music("tone.wav"); t0 = time.now end,
  function()
    local info = music_info()
    if info and info.track == "tone.wav" and audio.level("music") > 0 then
      print(string.format("music %s %.2f", info.track, time.now - t0)); return true
    end
    if time.now - t0 > 0.5 then print("music silent"); return true end
    return false
  end,
  function() stop_music(0); t0 = time.now end,
  function()
    if music_info() == nil then print("music stopped"); return true end
    if time.now - t0 > 3 then print("music goes on"); return true end
    return false
  end,
  function() play_music("missing.wav") end,
  function() print("after missing") end,
  function()
    print("cue", audio.cue("beep", {clips = {"tone.wav"}, cooldown = 10}), play_cue("beep"), play_cue("beep"))
    local s = audio.cue_stats("beep")
    print("stats", s.plays, s.skipped, s.last[1].file)
  end,
  function()
    print("edges", audio.volume("SFX", 2), audio.volume("bogus", 0.5), audio.cue("c", {clips = {}}))
    local a = audio.reverb_zone({})
    local b = audio.reverb_zone({})
    print("zones", b - a)
    print("more", audio.snapshot("calm", {music = 0.5}), play_cue("none"), (pcall(audio.remove_reverb_zone, 2.0)))
  end,
  function() find("Speaker"):play_sound(); t0 = time.now end,
  function()
    if find("Speaker").sound_playing then print("speaker playing"); return true end
    if time.now - t0 > 1 then print("speaker silent"); return true end
    return false
  end,
  function()
    local s = find("Speaker")
    s.sound_pitch = 20
    s.sound_volume = -1
    print("shaped", s.sound_pitch, s.sound_volume)
  end,
  function()
    local f = find("Floor")
    print("floor", f.arrived, f.moving, f:move_to(vec3(5, 0, 0)))
  end,
  function()
    local w = find("Walker")
    print(string.format("walker %.2f %s", w.position.x, tostring(w:move_to(vec3(5, 0, 0)))))
    t0 = time.now
  end,
  function()
    local w = find("Walker")
    if w.moving and not seen then seen = true; print("walker moving") end
    if seen and w.arrived then
      print(string.format("arrived %.2f %.2f", time.now - t0, w.position.x)); return true
    end
    if time.now - t0 > 6 then print("walker late"); return true end
    return false
  end,
  function() quit() end,
}
local at = 1
function on_update(dt)
  if steps[at] and steps[at]() ~= false then at = at + 1 end
end
)lua";

// The first printed line that begins with the prefix; empty when none.
std::string Line(const std::vector<std::string>& lines, const std::string& prefix) {
  // The first match wins, so print order matters: "walker " finds the line with the start position
  // because the script prints it before "walker moving".
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) return line;
  // An empty result makes the callers' comparisons fail with the expected text shown.
  return "";
}

TEST(AudioScriptRun, MusicCuesTheSpeakerAndTheWalkerAnswerAScript) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  // The tone lies beside the level, and both the script and the Speaker node name it without a
  // folder.
  ASSERT_TRUE(test::WriteToneWav(dir / "tone.wav", 440.0, 2.0));
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive(0.5f)});
  // The unit cube scaled to 0.5 high and centred at -0.25 has its top at 0. At 20 wide it reaches
  // from -10 to 10, which covers the walker's way from -5 to 5.
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.25f, 0}, .scale = {20, 0.5f, 20}});
  level.AddNode({.name = "Speaker", .translation = {0, 1, -3}, .extras = R"({"qs_sound": "tone.wav"})"});
  // Half of the 1.8 height is 0.9, so the walker's underside starts level with the floor's top.
  level.AddNode({.name = "Walker",
                 .mesh = cube,
                 .translation = {-5, 0.9f, 0},
                 .scale = {0.6f, 1.8f, 0.6f},
                 .extras = R"({"qs_ai_agent": true, "qs_body": "none"})"});
  ASSERT_TRUE(level.Write(dir / "sound.glb"));
  test::WriteText(dir / "steps.lua", kSteps);

  test::PlayerRunOptions run;
  // The script calls quit() itself after waits of at most 0.5, 3, 1 and 6 s of game time, so the
  // 120 s time-out is a backstop.
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "steps.lua").string(), "--timeout", "120",
              (dir / "sound.glb").string()};
  run.env = {{"VK_ICD_FILENAMES", "/nonexistent.json"}, {"QS_AUDIO_NULL", "1"}};
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  ASSERT_FALSE(result.timedOut);
  const std::vector<std::string> lines = test::PrintedLines(result.log);

  const std::string music = Line(lines, "music ");
  // A find at position 0 means the line starts with the text; "music silent", printed after 0.5 s
  // without sound, fails here.
  EXPECT_EQ(music.rfind("music tone.wav ", 0), 0u) << "the track sounds on the music bus\n" << result.log;
  EXPECT_LE(std::atof(music.c_str() + 15), 0.5) << music;
  EXPECT_EQ(Line(lines, "music stopped"), "music stopped") << result.log;

  // The script gave a bare file name, and the warning shows it resolved to the level's folder.
  EXPECT_NE(result.log.find("warn  Could not load sound " + (dir / "missing.wav").string()), std::string::npos)
      << result.log;
  EXPECT_EQ(Line(lines, "after missing"), "after missing") << "the game goes on";

  // Both plays fall in one frame, so the 10 s cooldown refuses the second. Values of one print are
  // two spaces apart in the log.
  EXPECT_EQ(Line(lines, "cue"), "cue  true  true  false") << result.log;
  // The refused play is counted as skipped, not as played.
  EXPECT_EQ(Line(lines, "stats"), "stats  1  1  tone.wav") << result.log;
  // Volume 2 is held to 1.0, an unknown bus answers 0.0, and a cue without clips is refused.
  EXPECT_EQ(Line(lines, "edges"), "edges  1.0  0.0  false") << result.log;
  // The difference is compared, so the test doesn't depend on which id comes first.
  EXPECT_EQ(Line(lines, "zones"), "zones  1") << "consecutive ids";
  // The last false is pcall's: removing a zone by 2.0 raises an error. The script's extra brackets
  // drop the error message that pcall returns second.
  EXPECT_EQ(Line(lines, "more"), "more  default  false  false") << result.log;

  EXPECT_EQ(Line(lines, "speaker"), "speaker playing") << result.log;
  // Read back after setting pitch 20 and volume -1: both are held to their range, at 8.0 and 0.0.
  EXPECT_EQ(Line(lines, "shaped"), "shaped  8.0  0.0") << result.log;

  // Such a node reads as arrived and not moving, and move_to refuses it with false.
  EXPECT_EQ(Line(lines, "floor"), "floor  true  false  false") << "a node without an agent";
  EXPECT_EQ(Line(lines, "walker "), "walker -5.00 true") << result.log;
  EXPECT_EQ(Line(lines, "walker moving"), "walker moving") << result.log;
  const std::string arrived = Line(lines, "arrived ");
  // The line appears only once the script has seen the walker moving, so an arrived flag that was
  // true before the walk doesn't count. A walker that takes more than 6 s prints "walker late"
  // instead and ends the test here.
  ASSERT_FALSE(arrived.empty()) << result.log;
  double seconds = 0, x = 0;
  ASSERT_EQ(std::sscanf(arrived.c_str(), "arrived %lf %lf", &seconds, &x), 2) << arrived;
  EXPECT_LE(seconds, 6.0);
  // An agent counts as arrived within 1.5 radii of its goal, and it may stop a frame's walk inside.
  EXPECT_NEAR(x, 5.0, 1.0) << "near the goal";
}

}  // namespace
}  // namespace qs
