// Two and three real players on loopback, OpenGL under one display: hosting and joining from the
// command line and from scripts, messages and shared state through the `net` table, players
// leaving and the host going away.
#include <gtest/gtest.h>

#include <thread>

#include "net_fixture.h"
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"

namespace qs::test {
namespace {

PlayerRunOptions Player(const TempDir& dir, const std::string& script, std::vector<std::string> args) {
  PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "120", "--script", (dir / script).string()};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.env["QS_AUDIO_NULL"] = "1";
  run.env["QS_FPS_LIMIT"] = "20";  // the scripts wait for game time: more frames only cost
  // Three players draw side by side on a CPU driver: the sessions are the test, not the shadows.
  run.userDir = dir / ("user-" + script);
  WritePlainSettings(run);
  run.timeLimitSeconds = 180;
  return run;
}

bool Has(const PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

// The host answers the first client, shares a value, and leaves once the third player is in.
const char* kHost = R"(
function on_player_joined(id)
  log("host heard joined " .. id)
  net.set("door", "open")
  net.send("welcome_gift", {coins = 3}, id)
  if id == 3 then after(1.5, function() quit() end) end
end
function on_player_left(id) log("host heard left " .. id) end
function on_net_message(name, value, from)
  log("host got " .. name .. " " .. tostring(value.x) .. " from " .. from)
end
after(40, function() quit() end)
)";

// The first client: greets, reads the host's state, tries to set it, and quits.
const char* kFirst = R"(
function on_connected(id)
  log("client connected " .. id .. " host " .. tostring(net.is_host()) .. " client " .. tostring(net.is_client()))
  net.send("greeting", {x = 42})
  after(1.0, function()
    log("client read door " .. tostring(net.get("door", "none")) .. " and " .. tostring(net.get("nothing", "fallback")))
    net.set("door", "shut")
    after(0.5, function() quit() end)
  end)
end
function on_net_message(name, value, from) log("client got " .. name .. " " .. value.coins .. " from " .. from) end
after(40, function() quit() end)
)";

// The second client joins from its script once the first has gone, then outlives the host.
const char* kSecond = R"(
after(%DELAY%, function() log("second joins " .. tostring(net.join("127.0.0.1", %PORT%))) end)
function on_connected(id) log("second connected " .. id) end
function on_disconnected(reason)
  log("second disconnected " .. reason .. " active " .. tostring(net.active()))
  after(0.3, function() quit() end)
end
after(40, function() quit() end)
)";

// The players share the built-in level, whose sun casts shadows.
void WriteScript(const std::filesystem::path& path, const std::string& text) { WriteText(path, kNoSunShadows + text); }

std::string Replace(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  return text;
}

TEST(NetPlayers, HostAndClientsMeetTalkShareAndPart) {
  TempDir dir;
  WriteScript(dir / "host.lua", kHost);
  WriteScript(dir / "client.lua", kFirst);
  PlayerRun host, first, second;
  int port = 0;
  // Another run may take the free port between the look-up and the host's start: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = FreeUdpPort();
    WriteScript(dir / "second.lua", Replace(Replace(kSecond, "%PORT%", std::to_string(port)), "%DELAY%", "9"));
    std::thread hostThread([&] { host = RunPlayer(Player(dir, "host.lua", {"--host", std::to_string(port)})); });
    std::thread firstThread([&] {
      first = RunPlayer(Player(dir, "client.lua", {"--join", "127.0.0.1:" + std::to_string(port)}));
    });
    std::thread secondThread([&] { second = RunPlayer(Player(dir, "second.lua", {})); });
    hostThread.join();
    firstThread.join();
    secondThread.join();
    if (!Has(host, "can't host")) break;
  }
  ASSERT_FALSE(Has(host, "can't host")) << host.log;

  EXPECT_EQ(host.exitCode, 0) << host.standardError;
  EXPECT_TRUE(Has(host, "Multiplayer: hosting on port " + std::to_string(port))) << host.log;
  EXPECT_TRUE(Has(host, "Multiplayer: player 2 joined")) << host.log;
  EXPECT_TRUE(Has(host, "lua: host heard joined 2")) << host.log;
  EXPECT_TRUE(Has(host, "lua: host got greeting 42 from 2")) << host.log;
  EXPECT_TRUE(Has(host, "lua: host heard left 2")) << host.log;
  EXPECT_TRUE(Has(host, "Multiplayer: player 2 left")) << host.log;
  EXPECT_TRUE(Has(host, "Multiplayer: player 3 joined")) << "the next client is 3, never 2: " << host.log;

  EXPECT_EQ(first.exitCode, 0) << first.standardError;
  EXPECT_TRUE(Has(first, "Multiplayer: joining 127.0.0.1:" + std::to_string(port))) << first.log;
  EXPECT_TRUE(Has(first, "Multiplayer: joined as player 2 (host's level: ")) << first.log;
  EXPECT_TRUE(Has(first, "lua: client connected 2 host false client true")) << first.log;
  EXPECT_TRUE(Has(first, "lua: client got welcome_gift 3 from 1")) << first.log;
  EXPECT_TRUE(Has(first, "lua: client read door open and fallback")) << first.log;
  EXPECT_TRUE(Has(first, "Multiplayer: net.set(\"door\") only works on the host (send the host a message instead)"))
      << first.log;

  EXPECT_EQ(second.exitCode, 0) << second.standardError;
  EXPECT_TRUE(Has(second, "lua: second joins true")) << second.log;
  EXPECT_TRUE(Has(second, "lua: second connected 3")) << second.log;
  EXPECT_TRUE(Has(second, "Multiplayer: lost the connection to the host")) << second.log;
  EXPECT_TRUE(Has(second, "lua: second disconnected lost active false")) << second.log;
}

TEST(NetPlayers, AJoinNobodyAnswersSaysItIsStillAsking) {
  TempDir dir;
  WriteScript(dir / "wait.lua", "after(11, function() quit() end)\n");
  const int port = FreeUdpPort();
  PlayerRun run = RunPlayer(Player(dir, "wait.lua", {"--join", "127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_TRUE(Has(run, "Multiplayer: no answer from the host yet (10 s); still asking")) << run.log;
}

}  // namespace
}  // namespace qs::test
