// A scripted player run of a builder level's cinematics: "intro" cuts between two camera objects
// while a clip track dollies the first one along the clock and its events come in time order;
// "outro", skipped halfway, hands out its remaining event as skipped and then its end.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "support/LevelBuilder.h"
#include "support/Png.h"
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"

namespace qs {
namespace {

// Writes a level and a Lua script to a temporary folder, runs the real player on them and judges
// the run by its exit code, its log and two screenshots. The script prints marked lines: "cam"
// lines with the camera's place on each update and "hook" lines for each cinematic callback.
// Samples and Hooks pick those lines out of the log, one into numbers and the other into plain
// text. The script also drives the sequence, since the end of the intro starts the outro and the
// end of the outro quits the player.
struct CameraSample {
  std::string cut;
  float time = 0.0f;
  glm::vec3 position{0.0f};
};

// Finds the marker anywhere in a line, so a log prefix before it does no harm, and reads on 9
// characters later, the length of the marker. A line with a missing or unreadable number is
// dropped. "CamA 0.6000 1.2000 -5.0000 2.0000" becomes cut CamA, time 0.6 and position (1.2, -5,
// 2).
std::vector<CameraSample> Samples(const std::string& log) {
  std::vector<CameraSample> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("lua: cam ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 9));
    CameraSample s;
    if (words >> s.cut >> s.time >> s.position.x >> s.position.y >> s.position.z) out.push_back(s);
  }
  return out;
}

// The "lua: hook ..." lines in order.
std::vector<std::string> Hooks(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("lua: hook ");
    // Skips the 10 characters of the marker and keeps the rest as it is, so that whole lines can
    // be compared in order.
    if (at != std::string::npos) out.push_back(line.substr(at + 10));
  }
  return out;
}

// The intro starts at 0.3 s and lasts 2 s; the outro follows 0.2 s later, is skipped 1.5 s into
// its clock and the player quits 0.3 s after that. This takes about 4.3 s, so the quit at 12 s
// only matters when a hook is lost.
TEST(CinematicRun, IntroCutsBetweenCamerasWithItsDollyAndOutroIsSkipped) {
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive(0.5f)});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {60, 1, 60},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Start", .translation = {0, 0.05f, 0}, .extras = R"({"qs_player_start": true})"});
  // Stands straight ahead of both cameras, so the middle of each shot has something to show.
  level.AddNode({.name = "Tower", .mesh = cube, .translation = {0, 2, -8}, .scale = {2, 4, 2},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  // The index is kept because the animation channel below targets this node.
  const int camA = level.AddNode({.name = "CamA", .translation = {0, 2, 5}});
  // CamB looks along +X from the far side.
  level.AddNode({.name = "CamB", .translation = {-10, 3, -8},
                 .rotation = glm::angleAxis(glm::radians(-90.0f), glm::vec3(0, 1, 0))});
  // Two keys, from x = 0 to x = 4 in 2 s, which makes the camera's x twice the clip time.
  level.AddAnimation({.name = "dolly",
                      .channels = {{.node = camA, .path = "translation", .times = {0, 2}, .values = {0, 2, 5, 4, 2, 5}}}});
  // The add-on writes the cinematics as one JSON text.
  const std::string cinematics = R"({
    "intro": {"duration": 2, "letterbox": 0.12,
              "cuts": [{"time": 1.2, "camera": "CamB"}, {"time": 0, "camera": "CamA"}],
              "tracks": [{"object": "CamA", "clip": "dolly", "start": 0, "end": 2}],
              "events": [{"time": 1.5, "name": "bang"}, {"time": 0.5, "name": "boom"}]},
    "outro": {"duration": 3, "events": [{"time": 2, "name": "late"}, {"time": 1, "name": "early"}]}})";
  // The cinematics go in as a string value inside the extras, not as nested JSON; dump takes care
  // of escaping the quotes.
  level.SetSceneExtras(nlohmann::json({{"qs_autoplay", false}, {"qs_cinematics", cinematics}}).dump());
  ASSERT_TRUE(level.Write(dir / "show.glb"));

  // Each cut is captured once, well inside its own span: CamA after 0.6 s of 1.2 and CamB after
  // 1.5 s of 2. The shots table stops later updates from taking it again.
  test::WriteText(dir / "show.lua", R"(
function on_cinematic_event(name, event, skipped) print(string.format("hook %s %s %s", name, event, tostring(skipped))) end
function on_cinematic_end(name, skipped)
  print(string.format("hook %s end %s", name, tostring(skipped)))
  if name == "intro" then
    after(0.2, function()
      cinematic.play("outro")
      after(1.5, function() cinematic.skip() end)
    end)
  else
    after(0.3, quit)
  end
end
local shots = {}
function on_update(dt)
  local cut = cinematic.camera()
  if cinematic.playing() == "intro" and cut then
    local p = camera.position()
    print(string.format("cam %s %.4f %.4f %.4f %.4f", cut, cinematic.time(), p.x, p.y, p.z))
    if not shots[cut] and cinematic.time() > (cut == "CamA" and 0.6 or 1.5) then
      shots[cut] = true
      screenshot(cut .. ".png")
    end
  end
end
after(0.3, function() print("hook played " .. tostring(cinematic.play("intro"))) end)
after(12, quit)  -- in case a hook never comes
)");
  test::TempDir user;
  test::PlayerRunOptions run;
  // A folder of its own for the files the player writes; the screenshots are read back from there
  // below.
  run.userDir = user.path();
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "show.lua").string(), "--timeout", "200",
              (dir / "show.glb").string()};
  test::WritePlainSettings(run);
  run.env["QS_AUDIO_NULL"] = "1";
  run.timeLimitSeconds = 240;
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;

  EXPECT_NE(result.log.find("Cinematics: 2 in the level"), std::string::npos) << result.log;
  EXPECT_NE(result.log.find("Cinematic \"intro\" (2.0 s)"), std::string::npos);
  EXPECT_NE(result.log.find("Cinematic \"intro\" ended"), std::string::npos);
  EXPECT_NE(result.log.find("Cinematic \"outro\" skipped"), std::string::npos);
  // The events are listed out of time order in the level but must arrive sorted. The skip comes at
  // 1.5 s, so "early" at 1 s has already fired normally, and "late" at 2 s is handed out as
  // skipped just before the end.
  const std::vector<std::string> expected = {"played true",        "intro boom false", "intro bang false",
                                             "intro end false",    "outro early false", "outro late true",
                                             "outro end true"};
  EXPECT_EQ(Hooks(result.log), expected);

  // Script frame: CamA at engine (2t, 2, 5) reads (2t, -5, 2); CamB at (-10, 3, -8) reads (-10, 8, 3).
  const std::vector<CameraSample> samples = Samples(result.log);
  int onA = 0, onB = 0;
  for (const CameraSample& s : samples) {
    if (s.cut == "CamA") {
      ++onA;
      EXPECT_LT(s.time, 1.2f + 1e-3f);
      // The clip starts at 0 with the cinematic, so x = 2t; the tolerance of 0.03 allows for 0.015
      // s of clock.
      EXPECT_NEAR(s.position.x, 2.0f * s.time, 0.03f) << "at " << s.time;
      EXPECT_NEAR(s.position.y, -5.0f, 1e-3f);
      EXPECT_NEAR(s.position.z, 2.0f, 1e-3f);
    } else {
      ++onB;
      EXPECT_EQ(s.cut, "CamB");
      EXPECT_GE(s.time, 1.2f - 1e-3f);
      EXPECT_NEAR(s.position.x, -10.0f, 1e-3f);
      EXPECT_NEAR(s.position.y, 8.0f, 1e-3f);
      EXPECT_NEAR(s.position.z, 3.0f, 1e-3f);
    }
  }
  // Without these counts the loop above would pass on a log with no samples at all.
  EXPECT_GE(onA, 2) << result.log;
  EXPECT_GE(onB, 1);

  // What the player saw: letterbox bars over each shot.
  test::Picture a, b;
  ASSERT_TRUE(test::ReadPicture((user / "Emberwell Tests" / "CamA.png").string(), a));
  ASSERT_TRUE(test::ReadPicture((user / "Emberwell Tests" / "CamB.png").string(), b));
  // True if a row is black: every eighth pixel is looked at and its three channels may add up to 6
  // at most, which leaves room for slight rounding.
  auto dark = [](const test::Picture& p, int y) {
    for (int x = 0; x < p.width; x += 8) {
      const auto c = p.At(x, y);
      if (c[0] + c[1] + c[2] > 6) return false;
    }
    return true;
  };
  // Rows near the edges must be black all the way across, while in the middle row one brighter
  // pixel is enough.
  for (const test::Picture* p : {&a, &b}) {
    EXPECT_TRUE(dark(*p, 2)) << "the top bar";
    EXPECT_TRUE(dark(*p, p->height - 3)) << "the bottom bar";
    EXPECT_FALSE(dark(*p, p->height / 2)) << "the shot between them";
  }
}

}  // namespace
}  // namespace qs
