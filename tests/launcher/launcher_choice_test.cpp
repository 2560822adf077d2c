// The launcher's remembered choice in the settings file, where VR software is looked for, and which
// download pages may be opened.
#include "launcher/Launcher.h"
#include "platform/Process.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace qs::launcher {
namespace {

using nlohmann::json;

// Without a "mode" in a launcher object, the game's vr flag picks Vr or Play. A "mode" that is
// there but unknown or not a string gives Play even for a VR game, and a "remember" that isn't a
// boolean counts as false.
TEST(LauncherChoice, SettingsGiveTheModeAndRememberFlagOrTheDefaults) {
  Game plain, vrGame;
  vrGame.vr = true;
  struct Case {
    const char* settings;
    const Game& game;
    Mode mode;
    bool remember;
  } cases[] = {
      {R"({})", plain, Play, false},
      {R"({})", vrGame, Vr, false},
      {R"({"launcher": {"mode": "opengl", "remember": true}})", plain, OpenGl, true},
      {R"({"launcher": {"mode": "vr"}})", plain, Vr, false},
      {R"({"launcher": {"mode": "fullscreen"}})", vrGame, Play, false},  // a "mode" that isn't known is Play
      {R"({"launcher": {"mode": 2, "remember": "yes"}})", vrGame, Play, false},
      {R"({"launcher": {"remember": true}})", vrGame, Vr, true},
      {R"({"launcher": "opengl"})", plain, Play, false},
      {R"([1, 2])", vrGame, Vr, false},
      {R"("text")", plain, Play, false},
  };
  for (const Case& c : cases) {
    const Choice choice = ReadChoice(json::parse(c.settings), c.game);
    EXPECT_EQ(choice.mode, c.mode) << c.settings;
    EXPECT_EQ(choice.remember, c.remember) << c.settings;
  }
}

TEST(LauncherChoice, WritingTheChoiceKeepsEveryOtherKey) {
  const json before = json::parse(R"({"volume": 0.5, "graphics": {"ssao": false}, "launcher": {"mode": "vr", "x": 1}})");
  // The launcher object is replaced whole, so its "x" goes, while the keys beside it stay.
  const json after = WithChoice(before, {OpenGl, false});
  EXPECT_EQ(after["volume"], 0.5);
  EXPECT_EQ(after["graphics"], before["graphics"]);
  EXPECT_EQ(after["launcher"], json::parse(R"({"mode": "opengl", "remember": false})"));
  // Settings that aren't an object can't take a key: the array is dropped for a new object holding
  // just the choice.
  EXPECT_EQ(WithChoice(json::array({1}), {Play, true}), json::parse(R"({"launcher": {"mode": "play", "remember": true}})"));
}

TEST(LauncherChoice, OnlyHttpAndHttpsPagesAreOpened) {
  struct Case {
    const char* page;
    bool web;
  } cases[] = {
      {"https://example.com/game", true}, {"http://example.com/", true},  {"HTTPS://example.com/", true},
      {"file:///etc/passwd", false},      {"javascript:alert(1)", false}, {"", false},
      {"example.com", false},             {"https:example.com", false},   {"ftp://example.com/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWebAddress(c.page), c.web) << c.page;
}

// Points the loader's places at a folder of the test's, and puts the environment back afterwards.
class VrSoftwareTest : public ::testing::Test {
 protected:
  test::TempDir config;
  // Values from before the test; an empty optional means the variable was unset, and TearDown
  // unsets it again.
  std::map<std::string, std::optional<std::string>> saved;

  void Set(const char* name, const std::string& value) {
    // Only the first value is saved: a second Set of the same name would otherwise store the
    // test's own value as the one to put back.
    if (!saved.count(name)) saved[name] = platform::GetEnv(name);
    setenv(name, value.c_str(), 1);
  }
  void SetUp() override {
    // Saved here by hand because Set would define the variable, and the test needs it absent: even
    // an empty value counts as VR software.
    if (!saved.count("XR_RUNTIME_JSON")) saved["XR_RUNTIME_JSON"] = platform::GetEnv("XR_RUNTIME_JSON");
    unsetenv("XR_RUNTIME_JSON");
    Set("XDG_CONFIG_HOME", (config / "home").string());
    Set("XDG_CONFIG_DIRS", (config / "dirs").string());
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
};

TEST_F(VrSoftwareTest, FoundThroughTheVariableOrAnActiveRuntimeFile) {
  // The fixture redirects the two XDG places but not /etc, so a runtime there would answer true
  // throughout and fail the last check.
  if (VrSoftwarePresent()) GTEST_SKIP() << "this machine has an OpenXR runtime in /etc";
  Set("XR_RUNTIME_JSON", "");  // set, whatever its value
  EXPECT_TRUE(VrSoftwarePresent());
  unsetenv("XR_RUNTIME_JSON");

  test::WriteText(config / "home" / "openxr" / "1" / "active_runtime.json", "{}");
  EXPECT_TRUE(VrSoftwarePresent());
  // Each place is emptied before the next is tried, so a true answer can come only from the file
  // just written.
  std::filesystem::remove_all(config / "home");
  test::WriteText(config / "dirs" / "openxr" / "1" / "active_runtime.x86_64.json", "{}");
  EXPECT_TRUE(VrSoftwarePresent());
  std::filesystem::remove_all(config / "dirs");
  test::WriteText(config / "dirs" / "openxr" / "1" / "runtime.json", "{}");
  EXPECT_FALSE(VrSoftwarePresent()) << "only the loader's active-runtime names count";
}

}  // namespace
}  // namespace qs::launcher
