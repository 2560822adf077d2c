// The launcher window for real: a copy of the game folder with a game.json that enables it, a web
// server on loopback with a feed and archives signed by a key only this test holds, and the player
// run under Xvfb with the launcher's test hooks.
#include "launcher/Update.h"
#include "launcher/UpdateArchive.h"
#include "launcher/UpdateKeys.h"
#include "launcher/UpdateServer.h"
#include "support/LevelBuilder.h"
#include "support/Png.h"
#include "support/PlayerRunner.h"
#include "support/XScreen.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <X11/keysym.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

namespace qs::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ArchiveEntry;
using test::ReadText;
using test::TempDir;
using test::WriteText;

constexpr const char* kId = "lrun";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The player, its game.json and a level whose scene script quits after a second.
void MakeGame(const fs::path& folder, const json& extra) {
  fs::create_directories(folder);
  fs::copy_file(test::PlayerPath(), folder / "emberwell_player", fs::copy_options::overwrite_existing);
  json game = {{"title", "Launcher Run"}, {"id", kId}, {"version", "1.0"}, {"scene", "quit.gltf"}};
  game.update(extra);
  WriteText(folder / "game.json", game.dump());
  test::LevelBuilder level;
  level.AddNode({.name = "Ground"});
  level.SetSceneExtras(R"js({"qs_scene_script": "after(1, function() print('game ' .. 'played') quit() end)"})js");
  ASSERT_TRUE(level.Write(folder / "quit.gltf", test::LevelFormat::Text));
}

// Counts the pixels within 6 per channel of a colour.
int CountNear(const test::Picture& picture, std::array<int, 3> colour) {
  int count = 0;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      const auto p = picture.At(x, y);
      if (std::abs(p[0] - colour[0]) <= 6 && std::abs(p[1] - colour[1]) <= 6 && std::abs(p[2] - colour[2]) <= 6) ++count;
    }
  return count;
}

class LauncherRun : public ::testing::Test {
 public:  // the failure table's publishers take the fixture
  TempDir top;
  TempDir user;
  fs::path game, web;
  std::unique_ptr<test::UpdateServer> server;
  test::TestKey maker{7};
  test::DisplayHold display;

  void SetUp() override {
    game = top / "game";
    web = top / "web";
    fs::create_directories(web);
    server = std::make_unique<test::UpdateServer>(web);
    ASSERT_TRUE(server->Running()) << "python3 didn't start the test server";
  }

  void MakeLauncherGame(const std::string& feed = "") {
    MakeGame(game, {{"update_feed", feed.empty() ? server->Url() : feed}, {"update_key", maker.publicKey}});
  }

  // An archive of the new version inside one top folder: a real player whose game.json turns the
  // launcher off, so the restarted game plays its level and ends.
  std::vector<ArchiveEntry> NewVersion(const std::string& version) {
    std::vector<ArchiveEntry> entries = {{ArchiveEntry::Folder, "game-" + version + "/", ""}};
    entries.push_back({ArchiveEntry::File, "game-" + version + "/emberwell_player", ReadText(test::PlayerPath())});
    json gameJson = {{"title", "Launcher Run"}, {"id", kId}, {"version", version}, {"scene", "quit.gltf"},
                     {"launcher", false}};
    entries.push_back({ArchiveEntry::File, "game-" + version + "/game.json", gameJson.dump()});
    entries.push_back({ArchiveEntry::File, "game-" + version + "/quit.gltf", ReadText(game / "quit.gltf")});
    entries.push_back({ArchiveEntry::File, "game-" + version + "/new.txt", "new " + version});
    return entries;
  }

  // Writes the archive and a feed signed by the maker; tamper may change the feed after signing.
  void Publish(const std::string& version, const std::vector<ArchiveEntry>& entries, const std::string& url = "update.zip",
               const std::function<void(json&)>& tamper = {}) {
    ASSERT_TRUE(test::WriteZip(web / "update.zip", entries));
    const std::string bytes = ReadText(web / "update.zip");
    Info info;
    info.version = version;
    info.url = url;
    info.sha512 = test::Sha512Base64(bytes);
    info.size = bytes.size();
    info.page = "https://example.com/launcher-run";
    info.notes = "Faster boats";
    json feed = {{"version", info.version}, {"url", info.url},     {"sha512", info.sha512},
                 {"size", info.size},       {"page", info.page},   {"notes", info.notes},
                 {"sig", maker.Sign(SignedText(kId, info))},       {"key_chain", json::array()}};
    if (tamper) tamper(feed);
    WriteText(web / (std::string(kId) + ".json"), feed.dump());
  }

  test::PlayerRun Launch(std::map<std::string, std::string> env, double timeLimit = 180) {
    test::PlayerRunOptions options;
    options.executable = game / "emberwell_player";
    options.env = std::move(env);
    options.env["QS_USER_DIR"] = user.path().string();
    options.env.emplace("VK_ICD_FILENAMES", "/nonexistent.json");
    options.unsetEnv = {"XR_RUNTIME_JSON", "QS_LAUNCHER"};
    options.workingDir = game;
    options.timeLimitSeconds = timeLimit;
    return test::RunPlayer(options);
  }

  // Runs the launcher on an X server of its own (keys typed there reach no other test's window) with
  // its standard error in a file, waits until that holds the awaited text, then types Escape into
  // the launcher window.
  test::PlayerRun LaunchThenEscape(std::map<std::string, std::string> env, const std::string& awaited) {
    const fs::path errors = top / "stderr.txt";
    const fs::path display = top / "display.txt";
    fs::remove(errors);
    fs::remove(display);
    test::PlayerRunOptions options;
    options.executable = "/usr/bin/xvfb-run";
    options.args = {"-a", "-s", "-screen 0 1280x1024x24 -noreset", "/bin/sh", "-c",
                    "echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY\" > \"$2\"; exec \"$0\" 2>\"$1\"",
                    (game / "emberwell_player").string(), errors.string(), display.string()};
    options.env = std::move(env);
    options.env["QS_USER_DIR"] = user.path().string();
    options.env.emplace("VK_ICD_FILENAMES", "/nonexistent.json");
    options.unsetEnv = {"XR_RUNTIME_JSON"};
    options.workingDir = game;
    options.timeLimitSeconds = 150;
    auto running = std::async(std::launch::async, [&] { return test::RunPlayer(options); });
    for (int i = 0; i < 1200 && !Contains(ReadText(errors), awaited); ++i)
      if (running.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
    std::string server = ReadText(display);
    while (!server.empty() && server.back() == '\n') server.pop_back();
    // Focus the window, then hold Escape through XTEST until the launcher ends: a key that goes down
    // and up between two frames never reaches the UI's key state, and a loaded machine draws slowly.
    escaped = !server.empty() &&
              std::system(("env " + server + " timeout 60 xdotool search --sync --onlyvisible --name '^Launcher Run$' "
                           "windowfocus --sync >/dev/null 2>&1 && env " + server + " xdotool keydown Escape")
                              .c_str()) == 0;
    running.wait_for(std::chrono::seconds(60));
    if (!server.empty()) std::system(("env " + server + " xdotool keyup Escape >/dev/null 2>&1").c_str());
    test::PlayerRun run = running.get();
    run.standardError = ReadText(errors);
    return run;
  }
  bool escaped = false;

  fs::path Settings() const { return user / "Launcher Run" / "settings.json"; }
};

TEST_F(LauncherRun, ChoosingOpenGlWithAnUpdateOfferedRemembersTheChoiceAndStartsTheGame) {
  QS_SKIP_WITHOUT_DISPLAY();
  MakeLauncherGame();
  Publish("1.1", NewVersion("1.1"));
  WriteText(Settings(), R"({"volume": 0.25})");
  const std::string shot = (top / "s.png").string();
  const test::PlayerRun run = Launch({{"QS_LAUNCHER_SCREENSHOT", shot}, {"QS_LAUNCHER_PRESS", "opengl"}});
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_TRUE(Contains(run.standardError, "Launcher: opengl")) << run.standardError;
  EXPECT_FALSE(Contains(run.standardError, "Launcher: opengl (remembered)"));
  // The game's own window is the second OpenGL context, and Vulkan was never tried.
  EXPECT_NE(run.standardError.find("OpenGL ", run.standardError.find("Launcher: opengl")), std::string::npos)
      << "the game starts on OpenGL\n" << run.standardError;
  EXPECT_FALSE(Contains(run.standardError, "Vulkan didn't start")) << run.standardError;
  EXPECT_TRUE(Contains(run.standardError, "lua: game played")) << run.standardError;

  const json settings = json::parse(ReadText(Settings()), nullptr, false);
  ASSERT_TRUE(settings.is_object()) << ReadText(Settings());
  EXPECT_EQ(settings["launcher"], json::parse(R"({"mode": "opengl", "remember": false})"));
  EXPECT_EQ(settings["volume"], 0.25) << "the game's own save keeps the other keys and the launcher's object";

  test::Picture picture;
  ASSERT_TRUE(test::ReadPicture(shot, picture)) << shot;
  EXPECT_EQ(picture.width, 640);
  EXPECT_EQ(picture.height, 610) << "the window grows for the offer";
  EXPECT_GT(CountNear(picture, {26, 56, 41}), 20000) << "the green update panel";
  EXPECT_GT(CountNear(picture, {51, 107, 179}), 15000) << "Play is the pre-selected choice";
  EXPECT_GT(CountNear(picture, {41, 74, 122}), 15000) << "OpenGL is a plain button";
  EXPECT_GT(CountNear(picture, {31, 51, 83}), 15000) << "VR is dimmed: no VR software";
  int firstGreenRow = -1;
  for (int y = 0; y < picture.height && firstGreenRow < 0; ++y)
    if (picture.At(320, y) == std::array<int, 3>{26, 56, 41}) firstGreenRow = y;
  EXPECT_GT(firstGreenRow, 40) << "the title comes first: the picture's top is the window's top";
  EXPECT_LT(firstGreenRow, 200);
}

TEST_F(LauncherRun, UpdateNowDownloadsHandsOverAndTheNewVersionRestarts) {
  QS_SKIP_WITHOUT_DISPLAY();
  MakeLauncherGame();
  Publish("1.1", NewVersion("1.1"));
  const test::PlayerRun run = Launch({{"QS_LAUNCHER_PRESS", "update"}});
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_TRUE(Contains(run.standardError, " will replace this version when it closes")) << run.standardError;
  EXPECT_TRUE(Contains(run.standardError, "Launcher: quitting so the update can be put in")) << run.standardError;
  // The restarted game shares the run's pipes: it played its level before the pipes closed.
  EXPECT_TRUE(Contains(run.standardError, "lua: game played")) << run.standardError;
  EXPECT_EQ(ReadText(game / "new.txt"), "new 1.1");
  EXPECT_TRUE(Contains(ReadText(game / "game.json"), "\"1.1\""));
  for (int i = 0; i < 100 && fs::exists(game / "update"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(game / "update"));
  EXPECT_FALSE(fs::exists(Settings()) && Contains(ReadText(Settings()), "launcher")) << "quitting writes no choice";
}

TEST_F(LauncherRun, AFailedUpdateIsShownAndLeavesTheGameAsItWas) {
  struct Case {
    const char* what;
    std::function<void(LauncherRun&)> publish;
    const char* sentence;
  } cases[] = {
      {"wrong digest",
       [](LauncherRun& t) {
         t.Publish("1.1", t.NewVersion("1.1"));  // the signed digest stays; the archive changes after
         WriteText(t.web / "update.zip", ReadText(t.web / "update.zip").replace(100, 4, "XXXX"));
       },
       "Update failed: the download is damaged (its checksum doesn't match)"},
      {"entry escaping the folder",
       [](LauncherRun& t) {
         t.Publish("1.1", {{ArchiveEntry::File, "../escaped.txt", "out"}, {ArchiveEntry::File, "emberwell_player", "x"}});
       },
       "Update failed: couldn't unpack the update"},
      {"truncated body", [](LauncherRun& t) { t.Publish("1.1", t.NewVersion("1.1"), "truncated/update.zip"); },
       "Update failed: the download broke off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(game);
    MakeLauncherGame();
    WriteText(game / "old.txt", "old");
    c.publish(*this);
    // The panel shows the failure and the window stays until Escape.
    const test::PlayerRun run = LaunchThenEscape({{"QS_LAUNCHER_PRESS", "update"}}, "Update failed:");
    EXPECT_TRUE(Contains(run.standardError, c.sentence)) << run.standardError;
    EXPECT_TRUE(escaped);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_FALSE(Contains(run.standardError, "Launcher: ")) << "Escape quits";
    EXPECT_EQ(ReadText(game / "old.txt"), "old");
    EXPECT_FALSE(fs::exists(game / "new.txt"));
    EXPECT_FALSE(fs::exists(top / "escaped.txt"));
    EXPECT_FALSE(fs::exists(game / "escaped.txt"));
  }
}

// The rows [first, last] of the colour's run down column x that holds row y; {-1, -1} when the
// pixel there isn't of that colour.
std::pair<int, int> RunDown(const test::ScreenGrab& grab, int x, int y, std::array<int, 3> colour) {
  const auto near = [&](int row) {
    const auto p = grab.At(x, row);
    return std::abs(p[0] - colour[0]) <= 6 && std::abs(p[1] - colour[1]) <= 6 && std::abs(p[2] - colour[2]) <= 6;
  };
  if (!near(y)) return {-1, -1};
  int first = y, last = y;
  while (first > 0 && near(first - 1)) --first;
  while (last + 1 < grab.height && near(last + 1)) ++last;
  return {first, last};
}

// The update panel's rows and those of the button in it: the panel's left margin (inside it, left
// of its text) gives the panel, the button, drawn at the panel's text margin, its own. Rows -1 for
// what isn't there.
struct PanelRows {
  int top = -1, bottom = -1, buttonTop = -1, buttonBottom = -1;
};
PanelRows FindPanel(const test::ScreenGrab& grab) {
  const std::array<int, 3> green{26, 56, 41}, button{41, 74, 122};
  PanelRows rows;
  for (int y = 0; y < grab.height && rows.top < 0; ++y) std::tie(rows.top, rows.bottom) = RunDown(grab, 38, y, green);
  for (int y = rows.top; rows.top >= 0 && y <= rows.bottom && rows.buttonTop < 0; ++y)
    std::tie(rows.buttonTop, rows.buttonBottom) = RunDown(grab, 60, y, button);
  return rows;
}

TEST_F(LauncherRun, TheFailedPanelHoldsItsWrappedSentenceAndTheWholeButton) {
  MakeLauncherGame();
  Publish("1.1", NewVersion("1.1"));  // the signed digest stays; the archive changes after
  WriteText(web / "update.zip", ReadText(web / "update.zip").replace(100, 4, "XXXX"));
  // The launcher on a screen of its own size: its window stands at the screen's corner.
  test::XScreen screen(640, 610);
  ASSERT_TRUE(screen.Ready()) << "Xvfb didn't start";
  const fs::path errors = top / "stderr.txt";
  test::PlayerRunOptions options;
  options.executable = "/bin/sh";
  options.args = {"-c", "exec \"$0\" 2>\"$1\"", (game / "emberwell_player").string(), errors.string()};
  options.env = {{"DISPLAY", screen.DisplayName()}, {"QS_LAUNCHER_PRESS", "update"},
                 {"QS_USER_DIR", user.path().string()}, {"VK_ICD_FILENAMES", "/nonexistent.json"}};
  options.unsetEnv = {"XR_RUNTIME_JSON", "QS_LAUNCHER"};
  options.workingDir = game;
  options.timeLimitSeconds = 150;
  auto running = std::async(std::launch::async, [&] { return test::RunPlayer(options); });
  for (int i = 0; i < 1200 && !Contains(ReadText(errors), "Update failed:"); ++i)
    if (running.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  ASSERT_TRUE(screen.WaitForWindow(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few frames of the failed panel
  const test::ScreenGrab grab = screen.Grab();
  test::KeepGrab(grab, "launcher_failed.png");
  while (running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) screen.Tap(XK_Escape, 300, 700);
  const test::PlayerRun run = running.get();
  const std::string standardError = ReadText(errors);
  ASSERT_TRUE(Contains(standardError, "Update failed: the download is damaged (its checksum doesn't match)"))
      << standardError;
  EXPECT_EQ(run.exitCode, 0) << standardError;

  const auto [top, bottom, buttonTop, buttonBottom] = FindPanel(grab);
  ASSERT_GE(top, 0) << "no update panel";
  ASSERT_GE(buttonTop, 0) << "no \"Open the download page\" button in the panel";
  EXPECT_GE(buttonBottom - buttonTop + 1, 22) << "the button stands whole, as tall as a line and its frame";
  EXPECT_LT(buttonBottom, bottom - 4) << "panel rows under the button: the panel holds all of it";
  EXPECT_GT(buttonTop - top, 3 * 18) << "the version line and the sentence's two lines come first";
  EXPECT_LT(bottom, grab.height - 200) << "the choices still fit under the panel";
  // Play, pre-selected (and hovered: the pointer rests at the screen's middle), whole under the panel.
  auto play = RunDown(grab, 60, bottom + 60, {51, 107, 179});
  if (play.first < 0) play = RunDown(grab, 60, bottom + 60, {56, 102, 168});
  EXPECT_GT(play.first, bottom);
  EXPECT_EQ(play.second - play.first + 1, 48) << "the Play button";
}

TEST_F(LauncherRun, NotesOfManyLinesAreCutAndTheUpdateButtonStaysInsideTheOfferPanel) {
  MakeLauncherGame();
  // The notes aren't signed: a feed altered on its way may bring any number of lines.
  std::string notes;
  for (int i = 1; i <= 12; ++i) notes += "Line " + std::to_string(i) + " of notes that run on\n";
  Publish("1.1", NewVersion("1.1"), "update.zip", [&](json& feed) { feed["notes"] = notes; });
  test::XScreen screen(640, 610);
  ASSERT_TRUE(screen.Ready()) << "Xvfb didn't start";
  test::PlayerRunOptions options;
  options.executable = game / "emberwell_player";
  options.env = {{"DISPLAY", screen.DisplayName()}, {"QS_USER_DIR", user.path().string()},
                 {"VK_ICD_FILENAMES", "/nonexistent.json"}};
  options.unsetEnv = {"XR_RUNTIME_JSON", "QS_LAUNCHER"};
  options.workingDir = game;
  options.timeLimitSeconds = 150;
  auto running = std::async(std::launch::async, [&] { return test::RunPlayer(options); });
  ASSERT_TRUE(screen.WaitForWindow(60));
  // The offer comes once the check has answered; grab until the panel shows.
  test::ScreenGrab grab;
  for (int tries = 0; tries < 100 && FindPanel(grab).top < 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    grab = screen.Grab();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few frames of the whole panel
  grab = screen.Grab();
  test::KeepGrab(grab, "launcher_notes.png");
  while (running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) screen.Tap(XK_Escape, 300, 700);
  const test::PlayerRun run = running.get();
  EXPECT_EQ(run.exitCode, 0) << run.standardError;

  const auto [top, bottom, buttonTop, buttonBottom] = FindPanel(grab);
  ASSERT_GE(top, 0) << "no update panel";
  ASSERT_GE(buttonTop, 0) << "no \"Update now\" button in the panel";
  EXPECT_GE(buttonBottom - buttonTop + 1, 22) << "the button stands whole";
  EXPECT_LT(buttonBottom, bottom - 4) << "the panel holds all of the button";
  EXPECT_GT(buttonTop - top, 4 * 16) << "the version line and three lines of notes come first";
  EXPECT_LT(buttonTop - top, 6 * 18) << "and no more of them";
  EXPECT_LT(bottom, grab.height - 200) << "the choices still fit under the panel";
}

TEST_F(LauncherRun, AFeedChangedAfterSigningIsNotOffered) {
  QS_SKIP_WITHOUT_DISPLAY();
  MakeLauncherGame();
  Publish("1.1", NewVersion("1.1"), "update.zip", [](json& feed) { feed["version"] = "1.2"; });
  const test::PlayerRun run = Launch({{"QS_LAUNCHER_PRESS", "play"}});
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_TRUE(Contains(run.standardError, "Update 1.2 not offered: the update isn't signed by this game's maker")) << run.standardError;
  EXPECT_TRUE(Contains(run.standardError, "Launcher: play")) << run.standardError;
  EXPECT_FALSE(Contains(run.standardError, "will replace this version"));
}

TEST_F(LauncherRun, ARememberedChoiceAnswersWithoutAWindowAfterTheCheckGivesUp) {
  QS_SKIP_WITHOUT_DISPLAY();
  // The feed accepts and never answers: the remembered mode comes after the check's 2 s.
  MakeLauncherGame(server->Url("silent/"));
  struct Case {
    const char* mode;
    const char* logged;
  } cases[] = {{"opengl", "Launcher: opengl (remembered; hold Shift as the game starts to choose again)"},
               {"vr", "Launcher: play (remembered; hold Shift as the game starts to choose again)"}};
  for (const Case& c : cases) {
    WriteText(Settings(), json{{"launcher", {{"mode", c.mode}, {"remember", true}}}}.dump());
    const auto start = std::chrono::steady_clock::now();
    const test::PlayerRun run = Launch({{"QS_LAUNCHER_SCREENSHOT", (top / "never.png").string()}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_TRUE(Contains(run.standardError, c.logged)) << run.standardError;
    EXPECT_GE(seconds, 1.9) << c.mode;
    EXPECT_FALSE(fs::exists(top / "never.png")) << "no window opens";
  }
}

TEST_F(LauncherRun, VrSoftwareEnablesAndPreselectsTheVrChoice) {
  QS_SKIP_WITHOUT_DISPLAY();
  MakeGame(game, {{"vr", true}});
  const std::string shot = (top / "vr.png").string();
  const test::PlayerRun run =
      Launch({{"XR_RUNTIME_JSON", (top / "none.json").string()}, {"QS_LAUNCHER_SCREENSHOT", shot},
              {"QS_LAUNCHER_PRESS", "vr"}});
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_TRUE(Contains(run.standardError, "Launcher: vr")) << run.standardError;
  EXPECT_EQ(json::parse(ReadText(Settings()))["launcher"]["mode"], "vr");
  test::Picture picture;
  ASSERT_TRUE(test::ReadPicture(shot, picture));
  EXPECT_EQ(picture.height, 500) << "no offer, no growth";
  EXPECT_GT(CountNear(picture, {51, 107, 179}), 15000) << "VR is pre-selected";
  EXPECT_LT(CountNear(picture, {31, 51, 83}), 2000) << "and not dimmed";
}

TEST_F(LauncherRun, EscapeQuitsAndLeavesTheSettingsAlone) {
  MakeGame(game, json::object());
  const std::string before = R"({"launcher": {"mode": "opengl", "remember": true}, "volume": 1})";
  WriteText(Settings(), before);
  // QS_LAUNCHER stands for Shift held: the window opens over the remembered choice.
  const test::PlayerRun run = LaunchThenEscape({{"QS_LAUNCHER", "1"}}, "OpenGL ");
  EXPECT_TRUE(escaped) << "xdotool found no launcher window";
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_FALSE(Contains(run.standardError, "Launcher: ")) << run.standardError;
  EXPECT_FALSE(Contains(run.standardError, "lua: game played")) << "the game doesn't start";
  EXPECT_EQ(ReadText(Settings()), before);
}

}  // namespace
}  // namespace qs::update
