// Real player runs on both renderers of a level and a script full of numbers a new user might
// type or a tool might write: NaN game speed, camera kicks and looks, a NaN sound position, a NaN
// walking speed, a lamp of 1e39 and one of 1e12, a crate of 1e30 kg, a dynamic node of scale 0,
// particle budgets of millions and billions, and a settings file with a shadow distance of 1e39.
// Each gives its warning, and 60 frames later the world is finite, the speaker is as loud as
// before, the walker walks, the crate rests on the floor and the picture is a picture; the
// emitters beside a capped one go on, and the run ends at its time-out.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"
#include "support/SwiftShader.h"
#include "support/Wav.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace qs {
namespace {

const char* kSteps = R"lua(
local frame, heard = 0, 0
local walker, speaker, crate, flat = find("Walker"), find("Speaker"), find("Crate"), find("Flat")
local function point(key, v) print(string.format("m %s %f %f %f", key, v.x, v.y, v.z)) end
function on_update()
  frame = frame + 1
  if frame == 2 then
    set_time_scale(0/0)
    camera.kick(0/0)
    look(0/0, 0)
    camera.set(vec3(0/0, 0, 1))
    look(0, 0)
    walker.nav_speed = 0/0
    print("m moved " .. (walker:move_to(vec3(-3, 4, 0)) and 1 or 0))
  elseif frame == 20 then
    heard = speaker.sound_level
    speaker.position = vec3(0/0, 5, 1)
  elseif frame == 62 then
    print("m time_scale " .. time_scale())
    print("m now " .. time.now)
    print(string.format("m level_db %f", 20 * math.log(speaker.sound_level / heard, 10)))
    print("m nav_speed " .. walker.nav_speed)
    point("forward", camera.forward())
    point("walker", walker.position)
    point("speaker", speaker.position)
    point("crate", crate.position)
    point("flat", flat.position)
    point("flat_scale", flat.scale)
  end
end
)lua";

void WriteLevel(const test::TempDir& dir) {
  ASSERT_TRUE(test::WriteToneWav(dir / "tone.wav", 440.0, 2.0));
  test::LevelBuilder level;
  const int grey = level.AddMaterial({.name = "Grey", .base_color = {0.6f, 0.6f, 0.6f, 1.0f}, .metallic = 0.0f});
  const int red = level.AddMaterial({.name = "Red", .base_color = {0.8f, 0.1f, 0.1f, 1.0f}, .metallic = 0.0f});
  const int floor = level.AddMesh({test::CubePrimitive(0.5f, grey)});
  const int cube = level.AddMesh({test::CubePrimitive(0.5f, red)});
  level.AddNode({.name = "Floor", .mesh = floor, .translation = {0, -0.25f, 0}, .scale = {24, 0.5f, 24},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Start", .translation = {0, 0, 6}, .extras = R"({"qs_player_start": true})"});
  level.AddNode({.name = "Crate", .mesh = cube, .translation = {1, 0.5f, 0},
                 .extras = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 1e30})"});
  level.AddNode({.name = "Flat", .mesh = cube, .translation = {3, 0.5f, -2}, .scale = {0, 1, 1},
                 .extras = R"({"qs_body": "dynamic", "qs_shape": "box"})"});
  level.AddNode({.name = "Walker", .mesh = cube, .translation = {-3, 0.9f, 0}, .scale = {0.6f, 1.8f, 0.6f},
                 .extras = R"({"qs_ai_agent": true, "qs_body": "none"})"});
  level.AddNode({.name = "Speaker", .translation = {2, 1, 2},
                 .extras = R"({"qs_sound": "tone.wav", "qs_sound_loop": true, "qs_sound_autoplay": true})"});
  for (const auto& [name, intensity, x] : {std::tuple{"Infinite", 1e39, -4.0f}, {"Blinding", 1e12, 4.0f}}) {
    const int light = level.AddLight("point", {1.0f, 0.9f, 0.8f}, intensity, 6.0);
    level.AddNode({.name = name, .translation = {x, 2.0f, -3.0f},
                   .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(light) + "}}"});
  }
  ASSERT_TRUE(level.Write(dir / "numbers.glb"));
}


class BadNumbersRun : public ::testing::TestWithParam<const char*> {
 protected:
  test::PlayerRun Run(const std::vector<std::string>& args, double timeout = 180) {
    test::PlayerRunOptions run;
    run.args = {GetParam(), "--size", "160", "90"};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env["QS_AUDIO_NULL"] = "1";
    const bool vulkan = std::string(GetParam()) == "--vulkan";
    run.env["VK_ICD_FILENAMES"] = vulkan ? qs::test::kSwiftShaderIcd : "/nonexistent.json";
    run.userDir = m_user.path();
    run.timeLimitSeconds = timeout;
    return test::RunPlayer(run);
  }
  test::TempDir m_dir, m_user;
};

TEST_P(BadNumbersRun, EachBadNumberIsWarnedAndTheWorldGoesOnFiniteAndDrawn) {
  WriteLevel(m_dir);
  test::WriteText(m_dir / "steps.lua", kSteps);
  // A screenshot run: its picture has no overlay on it.
  const test::PlayerRun run =
      Run({"--screenshot", (m_dir / "numbers.png").string(), "--frames", "64", "--script",
           (m_dir / "steps.lua").string(), "--timeout", "150", (m_dir / "numbers.glb").string()});
  ASSERT_EQ(run.exitCode, 0) << run.standardError;
  ASSERT_FALSE(run.timedOut);
  for (const char* warning :
       {"Script set_time_scale: ignored a value that is not a finite number",
        "Script camera.kick: ignored a value that is not a finite number",
        "Script look: ignored a value that is not a finite number",
        "Script camera.set: ignored a value that is not a finite number",
        "Script nav_speed: ignored a value that is not a finite number",
        "Script position: ignored a value that is not a finite number",
        "Level: lamp 'Infinite' has a colour, intensity or range that is not a finite number; it is left out",
        "Level: key qs_mass of 'Crate' is 1e+30, outside 1e-06 to 1e+06; using 1e+06",
        "Level: node 'Flat' has a transform that can't be split into position, rotation and scale; it keeps its "
        "position with scale 1"})
    EXPECT_EQ(test::Occurrences(run.log, warning), 1) << warning << "\n" << run.log;
  EXPECT_NE(run.log.find("Level: lamp 'Blinding' intensity 1e+12 is outside 0 to "), std::string::npos);

  const std::map<std::string, double> m = test::Measures(run.log);
  const std::map<std::string, glm::vec3> at = test::MeasuredPoints(run.log);
  for (const char* key : {"moved", "time_scale", "now", "level_db", "nav_speed"})
    ASSERT_TRUE(m.count(key)) << key << run.log;
  for (const char* key : {"forward", "walker", "speaker", "crate", "flat", "flat_scale"})
    ASSERT_TRUE(at.count(key)) << key << run.log;
  EXPECT_EQ(m.at("moved"), 1.0) << "the walker takes the way with its own speed";
  EXPECT_FLOAT_EQ(m.at("time_scale"), 1.0f);
  EXPECT_GT(m.at("now"), 0.9) << "game time runs on";
  EXPECT_NEAR(m.at("level_db"), 0.0, 1.0) << "the speaker is as loud as before";
  EXPECT_FLOAT_EQ(m.at("nav_speed"), 3.0f);
  EXPECT_NEAR(glm::length(at.at("forward")), 1.0f, 1e-3f);
  EXPECT_GT(at.at("forward").y, 0.99f) << "look(0, 0) faces +Y";
  EXPECT_GT(glm::distance(at.at("walker"), glm::vec3(-3, 0, 0.9f)), 1.0f) << "it walked";
  EXPECT_EQ(at.at("speaker"), glm::vec3(2, -2, 1)) << "the NaN position was refused";
  EXPECT_NEAR(at.at("crate").z, 0.5f, 0.1f) << "a thousand tonnes rest on the floor";
  EXPECT_NEAR(at.at("flat").x, 3.0f, 0.1f) << "where the file put it, not at the origin";
  EXPECT_EQ(at.at("flat_scale"), glm::vec3(1.0f));

  test::Picture picture;
  ASSERT_TRUE(test::ReadPicture((m_dir / "numbers.png").string(), picture)) << run.log;
  EXPECT_TRUE(test::IsPicture(picture));
}

// The settings file is written at the end of a run without scripts.
TEST_P(BadNumbersRun, AShadowDistanceOf1e39IsReadAsItsDefaultAndNeverWrittenAsNull) {
  const std::filesystem::path settings = m_user / "Emberwell" / "settings.json";
  test::WriteText(settings, R"({"graphics": {"shadow_distance": 1e39, "ssao": false}})");
  const test::PlayerRun run = Run({"--screenshot", (m_dir / "shot.png").string(), "--frames", "3"});
  ASSERT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(test::Occurrences(run.log, "Settings: key \"shadow_distance\" is not a finite number; using its default"),
            1)
      << run.log;
  const std::string text = test::ReadText(settings);
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
  const nlohmann::json written = nlohmann::json::parse(text);
  EXPECT_EQ(written["graphics"]["shadow_distance"], 120.0);
  EXPECT_EQ(written["graphics"]["ssao"], false) << "the other keys as they were";
}

// The capped emitter asks for millions or billions of slots and gets what an emitter carries; it
// ends at its time-out all the same, and the ordinary emitter beside it is simulated and drawn. A Vulkan run on
// the CPU driver spends its first ten seconds starting, so there a run of eight frames shows the
// drawing, and the ten-second run only its end.
const char* kParticleSteps = R"lua(
local frame = 0
function on_update()
  frame = frame + 1
  if frame >= 5 then
    print("m sparks " .. find("Sparks").particle_count)
    print("m flood " .. find("Flood").particle_count)
  end
end
)lua";

TEST_P(BadNumbersRun, AnEmitterAskingForMillionsOrBillionsIsCappedAndTheRunEndsOnTime) {
  const bool vulkan = std::string(GetParam()) == "--vulkan";
  const struct {
    const char* budget;
    const char* shown;  // as the warning writes it
    const char* timeout;
    bool drawn;  // the run gets to its eighth frame before the time-out
  } runs[] = {{"5000000", "5e+06", vulkan ? "120" : "10", true}, {"2000000000", "2e+09", "10", !vulkan}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.budget);
    test::LevelBuilder level;
    const int grey = level.AddMaterial({.name = "Grey", .base_color = {0.3f, 0.3f, 0.3f, 1.0f}, .metallic = 0.0f});
    level.AddNode({.name = "Floor", .mesh = level.AddMesh({test::CubePrimitive(0.5f, grey)}),
                   .translation = {0, -0.25f, 0}, .scale = {24, 0.5f, 24}});
    level.AddNode({.name = "Sparks", .translation = {-1, 1, -3},
                   .extras = R"({"qs_particles": true, "qs_p_rate": 200, "qs_p_max": 400, "qs_p_size_start": 0.3})"});
    level.AddNode({.name = "Flood", .translation = {2, 1, -4},
                   .extras = std::string(R"({"qs_particles": true, "qs_p_rate": 60, "qs_p_max": )") + r.budget + "}"});
    level.SetSceneExtras(R"({"qs_camera_position": [0, 6, 2], "qs_camera_target": [0, -3, 1]})");
    ASSERT_TRUE(level.Write(m_dir / "flood.glb"));
    test::WriteText(m_dir / "flood.lua", kParticleSteps);
    const test::PlayerRun run = Run({"--screenshot", (m_dir / "sparks.png").string(), "--frames", "8", "--script",
                                     (m_dir / "flood.lua").string(), "--timeout", r.timeout,
                                     (m_dir / "flood.glb").string()},
                                    150);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_FALSE(run.timedOut) << "it ended by itself";
    EXPECT_EQ(test::Occurrences(run.log, std::string("Level: key qs_p_max of 'Flood' is ") + r.shown +
                                             ", outside 0 to 100000; using 100000"),
              1)
        << run.log;
    EXPECT_EQ(run.log.find("GL_INVALID"), std::string::npos);
    EXPECT_EQ(run.log.find("switched off"), std::string::npos) << "both rings fit";
    if (!r.drawn) continue;
    const std::map<std::string, double> m = test::Measures(run.log);
    ASSERT_TRUE(m.count("sparks")) << "frames were drawn\n" << run.log;
    EXPECT_GT(m.at("sparks"), 0.0) << "the other emitter is simulated";
    EXPECT_GT(m.at("flood"), 0.0) << "and the capped one too";
    test::Picture picture;
    ASSERT_TRUE(test::ReadPicture((m_dir / "sparks.png").string(), picture)) << run.log;
    EXPECT_TRUE(test::IsPicture(picture));
    // Both glow over the dark floor: the sparks on the left half, the capped flood on the right.
    const int floorTop = picture.height * 11 / 20, middle = picture.width / 2;
    EXPECT_GT(test::LumaRange(picture, 0, floorTop, middle, picture.height).second, 180) << "the sparks are drawn";
    EXPECT_GT(test::LumaRange(picture, middle, floorTop, picture.width, picture.height).second, 180)
        << "the flood is drawn";
  }
}

// An emitter born full: millions asked for at once and at most. Its held ring is alive from the
// first frames, yet the player draws at least a frame a second on both renderers and the run ends
// at its time-out, a few seconds on.
TEST_P(BadNumbersRun, AnEmitterBornWithMillionsKeepsDrawingAndEndsAtItsTimeOut) {
  const bool vulkan = std::string(GetParam()) == "--vulkan";
  test::LevelBuilder level;
  const int grey = level.AddMaterial({.name = "Grey", .base_color = {0.3f, 0.3f, 0.3f, 1.0f}, .metallic = 0.0f});
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({test::CubePrimitive(0.5f, grey)}),
                 .translation = {0, -0.25f, 0}, .scale = {24, 0.5f, 24}});
  level.AddNode({.name = "Storm", .translation = {0, 1, -3},
                 .extras = R"({"qs_particles": true, "qs_p_burst": 5000000, "qs_p_max": 5000000, "qs_p_rate": 0,
                              "qs_p_life": 1000, "qs_p_speed": 0.5, "qs_p_box": [1, 1, 1]})"});
  level.SetSceneExtras(R"({"qs_camera_position": [0, 6, 2], "qs_camera_target": [0, -3, 1]})");
  ASSERT_TRUE(level.Write(m_dir / "storm.glb"));
  test::WriteText(m_dir / "storm.lua", R"lua(
local frame = 0
function on_update()
  frame = frame + 1
  print("storm " .. frame .. " " .. find("Storm").particle_count)
end
)lua");
  // The CPU Vulkan driver takes its first ten seconds or so to start, and keeps a smaller ring.
  const double timeout = vulkan ? 40.0 : 8.0;
  const int full = vulkan ? 4096 : 100000;
  const test::PlayerRun run = Run({"--size", "320", "240", "--script", (m_dir / "storm.lua").string(), "--timeout",
                                   std::to_string(static_cast<int>(timeout)), (m_dir / "storm.glb").string()},
                                  120);
  ASSERT_FALSE(run.timedOut) << "it ended by itself\n" << run.log;
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(test::Occurrences(run.log, "Level: key qs_p_max of 'Storm' is 5e+06, outside 0 to 100000; using 100000"),
            1)
      << run.log;
  if (vulkan)
    EXPECT_EQ(test::Occurrences(run.log, "Particles: 'Storm' asks for 100000 particles (qs_p_max); this renderer "
                                         "runs at most 4096"),
              1);
  EXPECT_EQ(test::Occurrences(run.log, "Timed out after " + std::to_string(static_cast<int>(timeout)) + " s"), 1)
      << run.log;
  EXPECT_LT(run.seconds, timeout + 8.0) << "it ends at its time-out, not a long frame later";
  // The frames as they came once the ring was alive: each within a second of the one before.
  std::vector<double> at;
  int alive = 0;
  for (const test::TimedLine& line : run.errorLines) {
    const size_t p = line.text.find("lua: storm ");
    if (p == std::string::npos) continue;
    int frame = 0, count = 0;
    if (std::sscanf(line.text.c_str() + p + 11, "%d %d", &frame, &count) != 2) continue;
    alive = std::max(alive, count);
    if (count >= full * 9 / 10) at.push_back(line.seconds);
  }
  EXPECT_GE(alive, full * 9 / 10) << "the held ring fills\n" << run.log;
  EXPECT_LE(alive, full);
  ASSERT_GE(at.size(), 2u) << "frames drawn with the ring full\n" << run.log;
  std::vector<double> gaps;
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  // A frame a second on an idle machine; the bounds leave room for one busy with other runs, and
  // still fail the stall this guards against (no frame for 40 s and more).
  EXPECT_LT(gaps[gaps.size() / 2], 3.0) << "a frame every few seconds at least";
  EXPECT_LT(gaps.back(), 8.0) << "and no frame stalls";
  EXPECT_GE(3.0 * static_cast<double>(at.size() - 1), at.back() - at.front()) << "over the whole run";
}

// Geometry past the world's reach beside an ordinary floor and crate: meshes 1e13 m away, a triangle
// with corners at +-1e13, a vertex at 1e38 under a body. Each far node is named in a warning, and the
// level plays its 60 frames: the crate falls onto the floor and the picture is a picture.
TEST_P(BadNumbersRun, FarMeshesAreLeftOutWithAWarningAndTheLevelPlays) {
  test::LevelBuilder level;
  const int grey = level.AddMaterial({.name = "Grey", .base_color = {0.6f, 0.6f, 0.6f, 1.0f}, .metallic = 0.0f});
  const int cube = level.AddMesh({test::CubePrimitive(0.5f, grey)});
  test::PrimitiveSpec wide, spike;
  wide.positions = {{-1e13f, 0, -1e13f}, {1e13f, 0, -1e13f}, {0, 1e13f, 1e13f}};
  spike.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1e38f, 0}};
  for (test::PrimitiveSpec* p : {&wide, &spike}) {
    p->normals = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
    p->indices = {0, 1, 2};
  }
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.25f, 0}, .scale = {24, 0.5f, 24},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Start", .translation = {0, 0, 6}, .extras = R"({"qs_player_start": true})"});
  level.AddNode({.name = "Crate", .mesh = cube, .translation = {1, 3, 0}, .extras = R"({"qs_body": "dynamic", "qs_shape": "box"})"});
  level.AddNode({.name = "Far", .mesh = cube, .translation = {1e13f, 1e13f, 1e13f}, .extras = R"({"qs_body": "static"})"});
  level.AddNode({.name = "Wide", .mesh = level.AddMesh({wide}), .extras = R"({"qs_body": "static"})"});
  level.AddNode({.name = "Spike", .mesh = level.AddMesh({spike}), .translation = {-2, 1, 0},
                 .extras = R"({"qs_body": "dynamic", "qs_shape": "convex"})"});
  ASSERT_TRUE(level.Write(m_dir / "far.glb"));
  test::WriteText(m_dir / "far.lua", R"lua(
local frame = 0
function on_update()
  frame = frame + 1
  local p = find("Crate").position
  if frame == 58 then print(string.format("m crate %f %f %f", p.x, p.y, p.z)) end
end
)lua");
  const test::PlayerRun run = Run({"--screenshot", (m_dir / "far.png").string(), "--frames", "60", "--script",
                                   (m_dir / "far.lua").string(), "--timeout", "150", (m_dir / "far.glb").string()});
  ASSERT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(test::Occurrences(run.log, "Level: node 'Far' lies beyond the world's reach of 1e+06 m; it is left out "
                                       "with its children"),
            1)
      << run.log;
  for (const char* node : {"Wide", "Spike"})
    EXPECT_EQ(test::Occurrences(run.log, std::string("Level: node '") + node +
                                             "' has a mesh reaching beyond the world's reach of 1e+06 m; its mesh is "
                                             "left out"),
              1)
        << node;
  const std::map<std::string, glm::vec3> at = test::MeasuredPoints(run.log);
  ASSERT_TRUE(at.count("crate")) << run.log;
  EXPECT_NEAR(at.at("crate").z, 0.5f, 0.1f) << "it fell 2.5 m onto the floor";
  test::Picture picture;
  ASSERT_TRUE(test::ReadPicture((m_dir / "far.png").string(), picture)) << run.log;
  EXPECT_TRUE(test::IsPicture(picture));
}

INSTANTIATE_TEST_SUITE_P(Renderers, BadNumbersRun, ::testing::Values("--opengl", "--vulkan"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(2);
                         });

}  // namespace
}  // namespace qs


