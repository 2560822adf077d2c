// The player on SwiftShader with the vendor libraries absent, and a copy of it beside stand-ins
// that lack every entry point: each library is reported as the engine finds it, and the built-in
// test level is drawn with TAA, validation-clean, on the driver's swapchain.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/SwiftShader.h"
#include "vk/VendorLibrary.h"

namespace qs::vk::test {
namespace {

// Starts the player executable once per configuration and judges the run from outside, by its exit
// code, its screenshot and how often a line turns up in its log. RunVendorPlayer sets up each
// three-frame run, makes the checks they share and hands back the log and picture, which the tests
// search with Count and Drawn. The vendor libraries are looked up next to the executable, so a
// test chooses what is found by copying the player into a folder beside the files it wants. Count
// moves on by one character after a match, so overlapping matches count too.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct VendorRun {
  qs::test::PlayerRun run;
  qs::test::Picture picture;
  bool pictureRead = false;
};

// The checks in here are EXPECTs because gtest's ASSERT can't be used in a function that returns a
// value. A failed run therefore still comes back to the caller, with pictureRead false when the
// screenshot couldn't be read.
VendorRun RunVendorPlayer(const qs::test::TempDir& dir, const std::string& label, const std::filesystem::path& executable,
              const std::map<std::string, std::string>& env) {
  qs::test::PlayerRunOptions options;
  const std::string shot = (dir / (label + ".png")).string();
  options.args = {"--vulkan", "--size", "320", "240", "--frames", "3", "--screenshot", shot};
  options.executable = executable;
  options.env = env;
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.env["QS_AUDIO_NULL"] = "1";
  // Keeps switches set in the surrounding environment out of the run. One test passes QS_FSR in
  // env although it is listed here, so it needs env to be applied over this list.
  options.unsetEnv = {"QS_FSR", "QS_XESS", "QS_STREAMLINE", "QS_LEAN", "QS_SINGLE_TARGET", "QS_SHADER_DIR"};
  options.timeLimitSeconds = 240;
  options.workingDir = dir.path();
  // Two runs can share one dir; the label keeps their screenshots and user folders apart.
  options.userDir = dir / (label + "-user");
  VendorRun r{qs::test::RunPlayer(options), {}, false};
  EXPECT_EQ(r.run.exitCode, 0) << r.run.standardError;
  EXPECT_EQ(Count(r.run.log, "drawing with OpenGL instead"), 0u) << r.run.log;
  r.pictureRead = qs::test::ReadPicture(shot, r.picture);
  EXPECT_TRUE(r.pictureRead) << r.run.log;
  return r;
}

// The picture has more than one colour: the level was drawn.
bool Drawn(const VendorRun& r) {
  if (!r.pictureRead) return false;
  const auto first = r.picture.At(0, 0);
  // Every seventh pixel of every seventh row is compared with the top left one: 46 by 35 samples
  // at 320x240. A channel has to differ by more than 8, so 10 against 18 counts as the same and 10
  // against 19 as drawn.
  for (int y = 0; y < r.picture.height; y += 7)
    for (int x = 0; x < r.picture.width; x += 7)
      for (int c = 0; c < 3; ++c)
        if (std::abs(r.picture.At(x, y)[c] - first[c]) > 8) return true;
  return false;
}

TEST(VendorPlayer, AbsentLibrariesAreReportedAndFsrWithFrameGenerationStaysOnTaa) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  VendorRun r = RunVendorPlayer(dir, "absent", qs::test::PlayerPath(),
                    {{"QS_UPSCALER", "fsr"}, {"QS_RENDER_SCALE", "0.5"}, {"QS_FRAME_GENERATION", "1"},
                     {"QS_VK_VALIDATION", "1"}});
  const std::string& log = r.run.log;
  // Exactly one line is expected over the three frames, so a report repeated per frame fails as
  // well.
  EXPECT_EQ(Count(log, "info  FSR: libamd_fidelityfx_vk.so isn't next to the engine; the TAA upscaler stays"), 1u)
      << log;
  EXPECT_EQ(Count(log, "info  XeSS: libxess.so isn't next to the engine"), 1u) << log;
  EXPECT_EQ(Count(log, "Streamline"), 0u) << log;
  EXPECT_EQ(Count(log, "Vulkan validation: "), 0u) << log;
  EXPECT_EQ(Count(log, "frame generation swapchain"), 0u) << "the driver's swapchain throughout";
  EXPECT_TRUE(Drawn(r));
}

TEST(VendorPlayer, QsFsrZeroLeavesNoFsrLine) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  VendorRun r = RunVendorPlayer(dir, "nofsr", qs::test::PlayerPath(), {{"QS_FSR", "0"}});
  EXPECT_EQ(Count(r.run.log, "FSR"), 0u) << r.run.log;
  // The XeSS line is the control: it shows that the switch silences FSR alone while the search for
  // XeSS goes on.
  EXPECT_EQ(Count(r.run.log, "XeSS: libxess.so isn't next to the engine"), 1u) << r.run.log;
}

TEST(VendorPlayer, StandInsWithoutEntryPointsAreRefusedAndTheRunGoesOnWithTaa) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  const std::filesystem::path game = dir / "game";
  std::filesystem::create_directories(game);
  std::filesystem::copy_file(qs::test::PlayerPath(), game / "emberwell_player");
  for (const char* name : {"libamd_fidelityfx_vk.so", "libxess.so", "libsl.interposer.so"})
    std::filesystem::copy_file(QS_VENDOR_STUB_PATH, game / name);
  VendorRun r = RunVendorPlayer(dir, "stubs", game / "emberwell_player", {{"QS_UPSCALER", "fsr"}});
  const std::string& log = r.run.log;
  EXPECT_EQ(Count(log, "warn  FSR: libamd_fidelityfx_vk.so is missing ffx-api functions; not using it"), 1u) << log;
  EXPECT_EQ(Count(log, "warn  XeSS: libxess.so lacks its Vulkan functions; not using it"), 1u) << log;
  // The stub is there, yet the reason given is the GPU and not missing functions: SwiftShader is
  // no NVIDIA device.
  EXPECT_EQ(Count(log, "info  Streamline: no NVIDIA GPU here; DLSS and its Reflex stay off"), 1u) << log;
  EXPECT_TRUE(Drawn(r));
}

TEST(VendorPlayer, WithTheRecordingLibrariesBesideItTheFrameRunsEachUpscalerValidationClean) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  const std::filesystem::path game = dir / "game";
  std::filesystem::create_directories(game);
  std::filesystem::copy_file(qs::test::PlayerPath(), game / "emberwell_player");
  for (const char* name : {"libamd_fidelityfx_vk.so", "libxess.so"})
    std::filesystem::copy_file(VendorLibraryNextToEngine(name), game / name);
  // A render scale of 0.5 is the ratio that XeSS calls performance, hence the word in its line.
  const struct {
    const char* upscaler;
    const char* line;
  } cases[] = {{"fsr", "info  FSR: upscaler ready for 320x240 (fake 3.1)"},
               {"xess", "info  XeSS: upscaler ready for 320x240, performance (1.3.7)"}};
  for (const auto& c : cases) {
    VendorRun r = RunVendorPlayer(dir, c.upscaler, game / "emberwell_player",
                                  {{"QS_UPSCALER", c.upscaler}, {"QS_RENDER_SCALE", "0.5"}, {"QS_VK_VALIDATION", "1"}});
    EXPECT_EQ(Count(r.run.log, c.line), 1u) << r.run.log;
    EXPECT_EQ(Count(r.run.log, "Vulkan validation: "), 0u) << r.run.log;
    EXPECT_EQ(Count(r.run.log, "TAA stays"), 0u) << r.run.log;
  }
  // the game offers what it found
  qs::test::WriteText(dir / "list.lua", "print('upscalers: ' .. table.concat(graphics_upscalers(), ','))\n"
                                        "after(0.2, function() quit() end)\n");
  // This run takes no screenshot and has no frame limit: the script prints the list and quits
  // after 0.2 seconds, with the timeout behind it.
  qs::test::PlayerRunOptions options;
  options.args = {"--vulkan", "--size", "160", "120", "--script", (dir / "list.lua").string(), "--timeout", "120"};
  options.executable = game / "emberwell_player";
  options.env = {{"VK_ICD_FILENAMES", qs::test::kSwiftShaderIcd}, {"QS_AUDIO_NULL", "1"}};
  options.unsetEnv = {"QS_FSR", "QS_XESS", "QS_STREAMLINE"};
  options.timeLimitSeconds = 240;
  options.workingDir = dir.path();
  options.userDir = dir / "list-user";
  qs::test::PlayerRun listed = qs::test::RunPlayer(options);
  EXPECT_EQ(listed.exitCode, 0) << listed.standardError;
  EXPECT_EQ(Count(listed.log, "upscalers: taa,fsr,xess"), 1u) << listed.log;
}

}  // namespace
}  // namespace qs::vk::test
