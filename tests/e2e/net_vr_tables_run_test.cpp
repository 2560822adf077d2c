// Runs of the real player for the script tables over optional services: two players meeting over
// ENet on loopback through the `net` table, and one desktop run through `vr`, `tr` and
// `localisation`, `profiler`, `replay` and `cinematic` on a level written here.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace qs {
namespace {
namespace fs = std::filesystem;

// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeUdpPort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  close(s);
  return ntohs(address.sin_port);
}

std::string Replace(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  return text;
}

bool Has(const test::PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

test::PlayerRunOptions Player(const test::TempDir& dir, const std::string& script) {
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "120", "--script", (dir / script).string(), "--timeout", "30"};
  run.env["QS_AUDIO_NULL"] = "1";
  run.userDir = dir / ("user-" + script);
  // Two players draw side by side on a CPU driver: the session is the test, not the shadows.
  test::WritePlainSettings(run);
  run.timeLimitSeconds = 90;
  return run;
}

const char* kHost = R"(
print("host", net.host(%PORT%), net.is_host(), net.id())
function on_player_joined(id)
  net.set("k", 5)
  net.send("hi", vec3(1, 2, 3), id)
end
function on_player_left(id) after(0.2, quit) end
after(25, quit)
)";

const char* kClient = R"(
print("join", net.join("127.0.0.1", %PORT%), #net.players())
function on_net_message(name, value, from)
  print("got", name, value, from)
  local me = net.players()[1]
  print("me", me.id == net.id(), me.is_me, net.id(), net.get("k"), net.players()[2].id)
  net.set("x", 1)
  print("second host", net.host(%PORT%))
  after(0.2, quit)
end
after(25, quit)
)";

TEST(ScriptTablesRun, TwoPlayersMeetThroughTheNetTable) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::DisplayHold display;
  test::TempDir dir;
  test::PlayerRun host, client;
  int port = 0;
  // Another run may take the free port between the look-up and the host's start: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = FreeUdpPort();
    // both play the built-in level, whose sun casts shadows
    test::WriteText(dir / "host.lua", test::kNoSunShadows + Replace(kHost, "%PORT%", std::to_string(port)));
    test::WriteText(dir / "client.lua", test::kNoSunShadows + Replace(kClient, "%PORT%", std::to_string(port)));
    std::thread hostThread([&] { host = test::RunPlayer(Player(dir, "host.lua")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread clientThread([&] { client = test::RunPlayer(Player(dir, "client.lua")); });
    hostThread.join();
    clientThread.join();
    if (!Has(host, "lua: host  false")) break;
  }
  const std::string p = std::to_string(port);
  EXPECT_EQ(host.exitCode, 0) << host.standardError;
  EXPECT_TRUE(Has(host, "info  Multiplayer: hosting on port " + p)) << host.log;
  EXPECT_TRUE(Has(host, "lua: host  true  true  1")) << host.log;

  EXPECT_EQ(client.exitCode, 0) << client.standardError;
  EXPECT_TRUE(Has(client, "Multiplayer: joining 127.0.0.1:" + p)) << client.log;
  EXPECT_TRUE(Has(client, "lua: join  true  0")) << "no players while joining: " << client.log;
  EXPECT_TRUE(Has(client, "lua: got  hi  vec3(1.000, 2.000, 3.000)  1")) << client.log;
  EXPECT_TRUE(Has(client, "lua: me  true  true  2  5  1")) << client.log;
  EXPECT_TRUE(Has(client, "warn  Multiplayer: net.set(\"x\") only works on the host (send the host a message instead)"))
      << client.log;
  EXPECT_TRUE(Has(client, "error Multiplayer: can't host on port " + p + " (in use?)")) << client.log;
  EXPECT_TRUE(Has(client, "lua: second host  false")) << client.log;
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// The first start checks the tables and asks for a recording, which reloads the level; the
// reloaded level (told apart by the carried `game` table) stops it and quits.
const char* kTables = R"(
if not game.recorded then
  game.recorded = true
  local function v(p) return string.format("%g %g %g", p.x, p.y, p.z) end
  print("vr", vr.active(), v(vr.head().forward), vr.aim_hand(), vr.hand("Left").active)
  print("tr", tr("k", {name = "Ann"}), localisation.load("lang/strings.json"))
  print("tr2", tr("k", {name = "Ann"}), tr("k", {name = 3}), tr("k", {}))
  print("prof", profiler.tracy(), replay.status().mode)
  profiler.enable(0)
  print("cin", cinematic.playing(), cinematic.time(), table.concat(cinematic.list(), ","))
  print("play", cinematic.play("intro"), cinematic.playing())
  print("abs", replay.record([[%ABS%]]))
  after(0.3, function()
    print("glyphs", localisation.has_glyphs(""), localisation.has_glyphs("😀"), profiler.enabled())
    print("record", replay.record("run.rec"), replay.recording())
  end)
else
  print("reloaded", replay.recording(), replay.status().mode)
  after(0.5, function() replay.stop() print("stopped", replay.status().mode) quit() end)
end
)";

TEST(ScriptTablesRun, TheDesktopAnswersEveryOptionalTable) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::DisplayHold display;
  test::TempDir dir;
  test::LevelBuilder builder;
  builder.AddNode({.name = "Box", .mesh = builder.AddMesh({test::CubePrimitive()})});
  builder.SetSceneExtras(R"({"qs_cinematics": "{\"intro\": {\"duration\": 5}}"})");
  ASSERT_TRUE(builder.Write(dir / "yard.glb"));
  // In a folder of its own: a "strings.json" right beside the level loads with it.
  test::WriteText(dir / "lang" / "strings.json", R"({"default": "en", "strings": {"k": {"en": "Hello {name}!"}}})");
  test::WriteText(dir / "tables.lua", Replace(kTables, "%ABS%", (dir / "abs.rec").string()));

  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "120", "--script", (dir / "tables.lua").string(), "--timeout", "30",
              (dir / "yard.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.userDir = dir / "user";
  fs::create_directories(run.userDir);
  run.timeLimitSeconds = 90;
  const test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  for (const char* line : {"lua: vr  false  0 1 0  right  false", "lua: tr  k  true",
                           "lua: tr2  Hello Ann!  Hello 3!  Hello {name}!", "lua: prof  off  off",
                           "lua: cin  nil  0.0  intro", "lua: play  true  intro", "lua: abs  false",
                           "lua: glyphs  true  false  true", "lua: record  true  false",
                           "lua: reloaded  true  recording", "lua: stopped  off"})
    EXPECT_TRUE(Has(result, line)) << line << "\n" << result.log;
  EXPECT_TRUE(Has(result, "Replay: replay.record writes only inside the user folder")) << result.log;
  EXPECT_FALSE(fs::exists(dir / "abs.rec"));
  EXPECT_TRUE(fs::exists(run.userDir / "Emberwell Tests" / "run.rec")) << result.log;
}

}  // namespace
}  // namespace qs
