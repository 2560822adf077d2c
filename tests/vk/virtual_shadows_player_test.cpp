// The player's Vulkan frame with the sun's virtual shadow maps switched on by a script, on
// SwiftShader with validation and a 2048 pool, seen from straight above at 160 x 90: the start line,
// pages drawn in the first frames and none once the still scene has them, and the box's shadow
// where the cascades put it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "overhead_level.h"
#include "support/ScriptLog.h"
#include "support/SwiftShader.h"

namespace qs::vk::test {
namespace {

using qs::test::Picture;

// Prints the statistics of every frame, takes the picture at frame 14 and quits at 16.
const char* kScript = R"lua(
local n = 0
function on_update()
  n = n + 1
  if n == 1 then graphics{virtual_shadows = VSM} end
  local s = render_stats()
  print('vsm', n, tostring(s.virtual_shadows), s.vsm_pages, s.vsm_drawn, s.vsm_requested, s.vsm_waiting)
  if n == 14 then screenshot(SHOT) end
  if n == 16 then quit() end
end
)lua";

// The positions follow the script's print: 0 is the frame number, 1 is "true" or "false", then
// pages, drawn, requested and waiting. The test reads the words by these indices, so a value added
// to the print or moved in it must be followed there.
struct ShadowRun {
  qs::test::PlayerRun player;
  Picture shot;
  std::vector<std::vector<std::string>> frames;  // each "vsm" line's words after the tag
};

// The picture's name carries the level and the mode, so three runs can share one directory.
// steps.lua and last.png are used again by each run, so runs have to follow one another, not
// overlap. A failed run isn't reported here: the caller checks the exit code and that the picture
// has a width.
ShadowRun RunWith(const qs::test::TempDir& dir, const std::string& level, bool virtualShadows) {
  const std::string name = level + (virtualShadows ? "_vsm.png" : "_cascades.png");
  // The two locals must stand before kScript, whose on_update reads them as upvalues. Declared
  // after it, VSM and SHOT would be unset globals inside the function.
  qs::test::WriteText(dir / "steps.lua", std::string("local VSM = ") + (virtualShadows ? "true" : "false") +
                                            "\nlocal SHOT = '" + name + "'\n" + kScript);
  qs::test::PlayerRunOptions options;
  // a screenshot run, so no statistics overlay covers the small picture
  options.args = {"--vulkan", "--size", "160", "90", "--aa", "off", "--camera", "0", "12", "0", "-90", "-89",
                  "--screenshot", (dir / "last.png").string(), "--frames", "60", "--script", (dir / "steps.lua").string(), "--timeout", "300", (dir / (level + ".glb")).string()};
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.env["QS_VK_VALIDATION"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.env["QS_LEAN"] = "0";
  options.env["QS_VSM_POOL"] = "2048";
  // Taken out of the inherited environment, so a developer's own settings can't change what is
  // drawn.
  options.unsetEnv = {"QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR", "QS_VSM_BIAS"};
  options.timeLimitSeconds = 300;
  options.workingDir = dir.path();
  ShadowRun run;
  run.player = qs::test::RunPlayer(options);
  for (const std::string& line : qs::test::ScriptLines(run.player.log)) {
    // Searching backwards from position 0 can match only at the start of the line. Dropping the
    // three letters of the tag and splitting at whitespace turns "vsm 3 true 40 0 40 0" into six
    // words.
    if (line.rfind("vsm", 0) != 0) continue;
    std::istringstream words(line.substr(3));
    std::vector<std::string> values;
    for (std::string w; words >> w;) values.push_back(w);
    run.frames.push_back(values);
  }
  qs::test::ReadPicture(SavedScreenshot(run.player, name), run.shot);
  return run;
}

TEST(VirtualShadowsPlayer, PagesComeAndSettleAndTheShadowFallsWhereTheCascadesPutIt) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  WriteOverheadLevel(dir / "sharp.glb", {.wall = false});
  WriteOverheadLevel(dir / "soft.glb", {.wall = false, .sunAngle = 0.05f});
  // The soft level gets no cascades run of its own: its picture is measured against the sharp
  // cascades' one, which is why less agreement is asked of it at the end.
  const ShadowRun vsm = RunWith(dir, "sharp", true);
  const ShadowRun cascades = RunWith(dir, "sharp", false);
  const ShadowRun soft = RunWith(dir, "soft", true);
  for (const ShadowRun* run : {&vsm, &cascades, &soft}) {
    ASSERT_EQ(run->player.exitCode, 0) << run->player.standardError << run->player.log;
    EXPECT_EQ(run->player.log.find("Vulkan validation: "), std::string::npos) << run->player.log;
    EXPECT_EQ(run->player.log.find("drawing with OpenGL instead"), std::string::npos);
    ASSERT_GT(run->shot.width, 0) << run->player.log;
  }
  for (const ShadowRun* run : {&vsm, &soft})
    EXPECT_NE(run->player.log.find("info  Vulkan: virtual shadow maps, a pool of 2048 x 2048 (256 pages of 128)"),
              std::string::npos)
        << run->player.log;
  EXPECT_EQ(cascades.player.log.find("Vulkan: virtual shadow maps, a pool"), std::string::npos)
      << "the pool is made on the first enabled frame only";

  // words: frame, on, pages, drawn, requested, waiting
  for (const ShadowRun* run : {&vsm, &soft}) {
    ASSERT_GE(run->frames.size(), 14u) << run->player.log;
    int firstDrawn = -1;
    // The index starts at 0 and the script's frames at 1. The switch is thrown in frame 1 and the
    // first two lines go unchecked, so "true" is required from frame 3. In the same way a
    // firstDrawn of 6 means frame 7.
    for (size_t i = 0; i < run->frames.size(); ++i) {
      const std::vector<std::string>& f = run->frames[i];
      ASSERT_EQ(f.size(), 6u);
      if (i >= 2) EXPECT_EQ(f[1], "true") << "frame " << f[0];
      if (firstDrawn < 0 && std::stoi(f[3]) > 0) firstDrawn = int(i);
    }
    ASSERT_GE(firstDrawn, 0) << "pages were drawn";
    EXPECT_LE(firstDrawn, 6) << "in the first frames";
    EXPECT_GT(std::stoi(run->frames[size_t(firstDrawn)][2]), 0);
    // With 16 lines these are frames 13 to 16. The unsigned subtraction can't wrap, since at least
    // 14 lines were asserted above.
    for (size_t i = run->frames.size() - 4; i < run->frames.size(); ++i) {
      EXPECT_GT(std::stoi(run->frames[i][2]), 0) << "pages stay resident";
      EXPECT_EQ(run->frames[i][3], "0") << "a still scene draws no page again, frame " << run->frames[i][0];
      EXPECT_EQ(run->frames[i][5], "0") << "nothing waits";
    }
  }
  for (const std::vector<std::string>& f : cascades.frames) EXPECT_EQ(f[1], "false");

  // the same shadow: dark behind the box, lit beside it, and the pictures' shadow pixels agree
  const float lit = Brightness(cascades.shot, Pixel(3.5f, 3.0f));
  // A pixel counts as shadow below 0.7 of the cascades' lit brightness in both pictures, so one
  // threshold judges both. Agreement is the shared shadow pixels over those dark in either: 90 in
  // each picture with 80 in common give 80 / 100 = 0.8.
  auto compare = [&](const ShadowRun& run, float agreement) {
    const float shadowed = Brightness(run.shot, Pixel(0.0f, 3.0f));
    const float beside = Brightness(run.shot, Pixel(3.5f, 3.0f));
    EXPECT_LE(shadowed, 0.7f * beside) << "shadowed " << shadowed << ", lit " << beside;
    EXPECT_GT(Brightness(run.shot, Pixel(0.0f, -3.0f)), 0.8f * beside) << "no shadow on the sun's side";
    int both = 0, either = 0, differing = 0;
    for (int y = 0; y < run.shot.height; ++y)
      for (int x = 0; x < run.shot.width; ++x) {
        const bool a = qs::test::Brightness(run.shot.At(x, y)) < 0.7f * lit,
                   b = qs::test::Brightness(cascades.shot.At(x, y)) < 0.7f * lit;
        both += a && b;
        either += a || b;
        differing += run.shot.At(x, y) != cascades.shot.At(x, y);
      }
    // Keeps the division below from being 0 / 0 when neither picture has a shadow.
    ASSERT_GT(either, 0);
    EXPECT_GE(float(both) / float(either), agreement) << both << " of " << either << " shadow pixels in both";
    EXPECT_GT(differing, 0) << "the maps, not the cascades, shaded some pixels";
  };
  {
    SCOPED_TRACE("a sharp sun");
    compare(vsm, 0.8f);
  }
  {
    SCOPED_TRACE("a soft sun");
    compare(soft, 0.7f);
  }
}

}  // namespace
}  // namespace qs::vk::test
