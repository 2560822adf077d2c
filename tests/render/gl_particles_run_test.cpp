// Runs of the real player on OpenGL with the driver's debug output: a sprite sheet and an additive
// emitter before a black wall, and a block of liquid in an open container before a white wall.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace qs {
namespace {
namespace fs = std::filesystem;

// Looks at the wall (script points are Z-up) and prints the statistics after `frames` frames.
std::string Script(int frames) {
  // The camera is set on the first frame only. Z-up (0, -3, 1) is (0, 1, 3) in the level's axes,
  // so it faces the wall at z = -3 squarely. The script never quits; the run ends through the
  // player's --frames.
  return "local frames = 0\n"
         "function on_update()\n"
         "  frames = frames + 1\n"
         "  if frames == 1 then camera.set(vec3(0, -3, 1), vec3(0, 3, 1)) end\n"
         "  if frames == " + std::to_string(frames) + " then\n"
         "    local s = render_stats()\n"
         "    print(string.format('stats %d %d %d', s.sprites, s.particles, s.fluid_surfaces))\n"
         "  end\n"
         "end\n";
}

// The -1 values remain when no statistics line was printed, so that case can't be mistaken for a
// count of zero.
struct Stats {
  int sprites = -1, particles = -1, surfaces = -1;
};

Stats Printed(const std::string& log) {
  Stats s;
  // The numbers begin after the six characters of "stats ", which must match what Script prints.
  for (const std::string& line : test::PrintedLines(log))
    if (line.rfind("stats ", 0) == 0) std::sscanf(line.c_str() + 6, "%d %d %d", &s.sprites, &s.particles, &s.surfaces);
  return s;
}

// Adds a wall 8 m wide and 6 m high, with its front face at z = -2.95, behind whatever the tests
// place at z = -2 or -2.5. Zero metallic and full roughness keep reflections from colouring the
// pixels that are compared.
int AddWall(test::LevelBuilder& level, glm::vec3 colour) {
  test::MaterialSpec wall;
  wall.base_color = glm::vec4(colour, 1.0f);
  wall.metallic = 0.0f;
  wall.roughness = 1.0f;
  const int mesh = level.AddMesh({test::CubePrimitive(0.5f, level.AddMaterial(wall))});
  return level.AddNode({.name = "Wall", .mesh = mesh, .translation = {0, 1, -3}, .scale = {8, 6, 0.1f}});
}

// Runs one level for the given number of frames plus one and fills shot with the last picture. The
// exit code and the log's contents are left for the caller to check.
test::PlayerRun RunLevel(const fs::path& dir, const fs::path& level, int frames, const std::string& lean,
                    test::Picture& shot) {
  test::WriteText(dir / "steps.lua", Script(frames));
  // This folder object lasts only for the call, so the picture is written to dir instead.
  test::TempDir user;
  test::PlayerRunOptions run;
  // --screenshot draws without the overlays, one frame after the statistics
  const fs::path png = dir / (level.stem().string() + ".png");
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "steps.lua").string(), "--frames",
              std::to_string(frames + 1), "--screenshot", png.string(), level.string()};
  run.env = {{"QS_LEAN", lean}, {"QS_GL_DEBUG", "1"}, {"QS_AUDIO_NULL", "1"}};
  run.userDir = user.path();
  run.timeLimitSeconds = 280;
  test::PlayerRun result = test::RunPlayer(run);
  // The function returns a value, which rules out ASSERT macros; callers check the width of shot
  // before reading pixels.
  EXPECT_TRUE(test::ReadPicture(png.string(), shot)) << result.log;
  // Works only if the folder named by KEEPSHOT exists and the picture was written: this form of
  // copy_file throws on an error.
  if (getenv("KEEPSHOT")) fs::copy_file(png, fs::path(getenv("KEEPSHOT")) / png.filename(), fs::copy_options::overwrite_existing);
  return result;
}

TEST(GlParticlesRun, ASpriteShowsItsCellAndAnAdditiveEmitterBrightensTheWall) {
  test::DisplayHold hold;
  test::TempDir dir;
  // A 2 x 2 sheet: red, green on the top row; blue, white below.
  std::vector<uint8_t> sheet(8 * 8 * 4, 255);
  // The cell index counts along the top row first. Pixel (5, 1) gives 0 x 2 + 1 = 1, green, and
  // pixel (1, 6) gives 1 x 2 + 0 = 2, blue.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      uint8_t* p = &sheet[(y * 8 + x) * 4];
      const int cell = (y / 4) * 2 + x / 4;
      const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
      p[0] = colours[cell][0];
      p[1] = colours[cell][1];
      p[2] = colours[cell][2];
    }
  // The last argument is the length of a row in bytes, 8 pixels of 4 bytes.
  ASSERT_TRUE(stbi_write_png((dir / "sheet.png").string().c_str(), 8, 8, 4, sheet.data(), 32));
  test::LevelBuilder level;
  // Black leaves the sparks' added light as the thing that separates the two brightness samples
  // below.
  AddWall(level, glm::vec3(0.0f));
  // The cell number 2 counts from 1, so it picks index 1 of the sheet, the green cell the check
  // below looks for.
  level.AddNode({.name = "Sheet",
                 .translation = {-1.2f, 1.2f, -2},
                 .extras = R"({"qs_sprite": true, "qs_sprite_image": "sheet.png", "qs_sprite_grid": [2, 2],
                               "qs_sprite_first": 2, "qs_sprite_pixelated": true, "qs_sprite_size": [1, 1]})"});
  // With both random parts at zero and equal start and end values, the sparks share one life,
  // speed, size and colour, which keeps the picture steady. At 300 a second and a life of 1 s,
  // about 300 are alive at most, under the cap of 400.
  level.AddNode({.name = "Sparks",
                 .translation = {1.2f, 0.2f, -2.5f},
                 .extras = R"({"qs_particles": true, "qs_p_rate": 300, "qs_p_life": 1.0, "qs_p_life_rand": 0,
                               "qs_p_speed": 1.5, "qs_p_speed_rand": 0, "qs_p_spread": 5, "qs_p_additive": true,
                               "qs_p_color_start": [1, 1, 1, 1], "qs_p_color_end": [1, 1, 1, 1],
                               "qs_p_size_start": 0.3, "qs_p_size_end": 0.3, "qs_p_brightness": 2,
                               "qs_p_max": 400})"});
  ASSERT_TRUE(level.Write(dir / "sprites.glb"));
  test::Picture shot;
  // The statistics are printed on frame 35 and the picture is of frame 36, with lean shading.
  const test::PlayerRun result = RunLevel(dir.path(), dir / "sprites.glb", 35, "1", shot);
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
  EXPECT_EQ(result.log.find("OpenGL error"), std::string::npos) << result.log;
  const Stats stats = Printed(result.log);
  EXPECT_EQ(stats.sprites, 1) << result.log;
  EXPECT_GT(stats.particles, 0) << "the live count came back through the read-back ring\n" << result.log;
  ASSERT_EQ(shot.width, 320);
  // The sprite stands left of the centre at the camera's height; the emitter right of it, low.
  const std::array<int, 3> sprite = shot.At(shot.width * 37 / 100, shot.height * 47 / 100);
  // The three limits together single out green: the white cell would also pass the first one, but
  // fails on red and blue.
  EXPECT_GT(sprite[1], 150) << "the second cell is green";
  EXPECT_LT(sprite[0], 80);
  EXPECT_LT(sprite[2], 80);
  // Covers about x 182 to 214 and y 84 to 132, above the emitter's foot, where the sparks rise.
  const double aboveEmitter = test::MeanBrightness(
      shot, {shot.width * 57 / 100, shot.height * 35 / 100, shot.width * 67 / 100, shot.height * 55 / 100});
  // Covers about x 64 to 96 and y 156 to 192, on the side away from the emitter and below the
  // sprite.
  const double bare = test::MeanBrightness(
      shot, {shot.width * 20 / 100, shot.height * 65 / 100, shot.width * 30 / 100, shot.height * 80 / 100});
  EXPECT_GT(aboveEmitter, bare + 20.0) << "sparks over the black wall";
}

TEST(GlParticlesRun, ALiquidBlockDrawsItsSurfaceInAnOpenContainer) {
  test::DisplayHold hold;
  test::TempDir dir;
  test::LevelBuilder level;
  // A white wall shows through the half-clear liquid, so the tint can be told from the bare wall
  // beside it.
  AddWall(level, glm::vec3(1.0f));
  level.AddNode({.name = "Sun",
                 .rotation = glm::quat(glm::vec3(-0.9f, 0.3f, 0.0f)),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" +
                               std::to_string(level.AddLight("directional", {1, 1, 1}, 2.0)) + "}}"});
  // With a rate of 0 the emitter adds nothing over time, so the starting block is the whole supply
  // and its count can be checked exactly. The box and container sizes are half extents: 0.2 makes
  // a block 0.4 m wide, inside a container 0.6 m wide.
  level.AddNode({.name = "Water",
                 .translation = {0, 0.5f, -2},
                 .extras = R"({"qs_particles": true, "qs_p_fluid": true, "qs_p_rate": 0, "qs_p_box": [0.2, 0.2, 0.2],
                               "qs_p_fluid_spacing": 0.1, "qs_p_gravity": 1, "qs_p_container": [0.3, 0.3, 0.3],
                               "qs_p_color_start": [0.1, 0.3, 0.8, 0.6], "qs_p_additive": false})"});
  ASSERT_TRUE(level.Write(dir / "water.glb"));
  test::Picture shot;
  // Ninety frames leave the block time to fall and settle before the statistics and the picture;
  // full shading is used here.
  const test::PlayerRun result = RunLevel(dir.path(), dir / "water.glb", 90, "0", shot);
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
  EXPECT_EQ(result.log.find("OpenGL error"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("incomplete"), std::string::npos) << result.log;
  const Stats stats = Printed(result.log);
  EXPECT_EQ(stats.surfaces, 1) << result.log;
  // 0.4 / 0.1 gives 4 particles along each side, and 4 x 4 x 4 = 64. The equality also shows that
  // none were lost while the liquid settled.
  EXPECT_EQ(stats.particles, 64) << "a 0.4 m block at 0.1 m spacing\n" << result.log;
  ASSERT_EQ(shot.width, 320);
  // The liquid has settled into the container's lower part; the bare wall beside it at the same height.
  const std::array<int, 3> inside = shot.At(shot.width / 2, shot.height * 60 / 100);
  const std::array<int, 3> beside = shot.At(shot.width * 30 / 100, shot.height * 60 / 100);
  int difference = 0;
  for (int k = 0; k < 3; ++k) difference += std::abs(inside[k] - beside[k]);
  // The limit is on the sum over three channels, an average of 20 each.
  EXPECT_GT(difference, 60) << "liquid " << inside[0] << " " << inside[1] << " " << inside[2];
  // The difference alone would also pass for a dark or grey patch; this asks for the liquid's own
  // colour.
  EXPECT_GT(inside[2], inside[0] + 30) << "the blue liquid";
}

}  // namespace
}  // namespace qs
