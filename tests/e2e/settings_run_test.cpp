// Runs of the real player around "settings.json": the first run and the next, the runs whose
// overrides must never become stored settings, and a damaged file.
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qs {
namespace {
namespace fs = std::filesystem;

// Options for a short run in the given user folder. The caller owns that folder, so two runs can
// share it and the second finds what the first saved. Extra arguments go behind the fixed ones.
test::PlayerRunOptions OpenGlRun(const fs::path& userDir, std::vector<std::string> args = {}) {
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--timeout", "1"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.env["QS_AUDIO_NULL"] = "1";
  run.userDir = userDir;
  run.timeLimitSeconds = 60;
  return run;
}

bool Has(const test::PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

TEST(SettingsRun, TheFirstRunUsesThePresetAndTheNextTheSavedSettings) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir user;
  const fs::path settings = user / "Emberwell" / "settings.json";
  test::PlayerRun first = test::RunPlayer(OpenGlRun(user.path()));
  EXPECT_EQ(first.exitCode, 0) << first.standardError;
  // The text stops in the middle of the bracket, so whatever follows the renderer's name may vary.
  EXPECT_TRUE(Has(first, "info  Graphics quality: low (first run on llvmpipe")) << first.log;
  // Fatal, because the lines below read and parse this file.
  ASSERT_TRUE(fs::exists(settings)) << "the shut-down saves";
  const nlohmann::json saved = nlohmann::json::parse(test::ReadText(settings));
  EXPECT_EQ(saved["graphics"]["preset"], "low");
  EXPECT_EQ(saved["fullscreen"], false);

  // With the old log gone, a "first run" found below can only come from the second run.
  fs::remove(user / "Emberwell" / "log.txt");
  test::PlayerRun next = test::RunPlayer(OpenGlRun(user.path()));
  EXPECT_EQ(next.exitCode, 0) << next.standardError;
  EXPECT_TRUE(Has(next, "info  Graphics quality: low (saved settings)")) << next.log;
  EXPECT_FALSE(Has(next, "first run"));
}

TEST(SettingsRun, OverridesThatMustNotBeStoredSkipTheSave) {
  QS_SKIP_WITHOUT_DISPLAY();
  // folder has a default, so only the scripted case names its own: a run with a script keeps its
  // files in a different folder.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* folder = "Emberwell";
  };
  test::TempDir scripts;
  // The script holds just a Lua comment: the run counts as scripted but nothing in it changes a
  // setting.
  test::WriteText(scripts / "t.lua", "-- nothing to check\n");
  const std::vector<Case> cases = {
      {"--aa off", {"--aa", "off"}, {}},
      {"--ssr 1", {"--ssr", "1"}, {}},
      {"QS_RENDER_SCALE", {}, {{"QS_RENDER_SCALE", "0.5"}}},
      {"--script", {"--script", (scripts / "t.lua").string()}, {}, "Emberwell Tests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh user folder for each case, so each run is a first run and no settings file can be
    // left from the case before.
    test::TempDir user;
    test::PlayerRunOptions run = OpenGlRun(user.path(), c.args);
    for (const auto& [key, value] : c.env) run.env[key] = value;
    test::PlayerRun result = test::RunPlayer(run);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_TRUE(Has(result, "(first run on ")) << result.log;
    // The log proves that this is the folder the run used; without it, the missing settings file
    // could just mean a wrong path.
    EXPECT_TRUE(fs::exists(user / c.folder / "log.txt"));
    EXPECT_FALSE(fs::exists(user / c.folder / "settings.json"));
  }
}

// Tests hand their runs cheap settings; a file the run never reads would leave them on the defaults.
TEST(SettingsRun, PlainSettingsReachRunsWithAndWithoutAScript) {
  QS_SKIP_WITHOUT_DISPLAY();
  struct Case {
    const char* name;
    bool scripted;
    const char* graphics;
    const char* quality;
  };
  test::TempDir scripts;
  test::WriteText(scripts / "t.lua", "-- nothing to check\n");
  // An empty graphics object is still reported as the low preset, while one pass switched back on
  // turns the quality into "custom".
  const Case cases[] = {
      {"plain", false, "{}", "low"},
      {"plain, scripted", true, "{}", "low"},
      {"one pass back on, scripted", true, R"({"ssao": true})", "custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir user;
    test::PlayerRunOptions run =
        OpenGlRun(user.path(), c.scripted ? std::vector<std::string>{"--script", (scripts / "t.lua").string()}
                                          : std::vector<std::string>{});
    // Takes the run with its arguments and user folder already filled in, and must come before
    // RunPlayer, which reads the result.
    test::WritePlainSettings(run, c.graphics);
    test::PlayerRun result = test::RunPlayer(run);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_TRUE(Has(result, std::string("info  Graphics quality: ") + c.quality + " (saved settings)")) << result.log;
    EXPECT_FALSE(Has(result, "first run")) << result.log;
  }
}

TEST(SettingsRun, ADamagedFileIsReplacedByTheDefaults) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir user;
  const fs::path settings = user / "Emberwell" / "settings.json";
  // Cut off inside the word "true". The volume of 0.4 stands complete before the break, which lets
  // the test tell a partial reading from the defaults.
  test::WriteText(settings, "{\"volume\": 0.4, \"graphics\": {\"ssao\": tr");
  test::PlayerRun result = test::RunPlayer(OpenGlRun(user.path()));
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_TRUE(Has(result, "warn  Settings: " + settings.string() + " is damaged; using the defaults")) << result.log;
  EXPECT_TRUE(Has(result, "(first run on ")) << result.log;
  // With exceptions off, a parse failure gives a discarded value that is not an object, so the
  // next line fails with the file's text instead of throwing.
  const nlohmann::json saved = nlohmann::json::parse(test::ReadText(settings), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << test::ReadText(settings);
  // The default and not the 0.4 of the damaged file: nothing is kept from the part before the
  // break.
  EXPECT_EQ(saved["volume"], 1.0);
  EXPECT_TRUE(saved["graphics"].is_object());
}

}  // namespace
}  // namespace qs
