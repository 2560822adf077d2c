// Real players finding each other through the test lobby on 127.0.0.1, OpenGL under one display:
// a host listed with --lobby, a second player that finds it in net.online_games and joins it
// directly, through the relay at once (QS_NET_RELAY=1) or after a direct attempt at port 9 fails
// (QS_NET_RELAY=2); an unknown game and a silent lobby fail the join with their reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake_lobby.h"
#include "loopback_players.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "test_lobby.h"

namespace qs::test {
namespace {

const char* kListed = R"(
net.list_online(true)
local said = false
function on_update(dt)
  local s = net.online_status()
  if not said and s.state == "listed" then
    said = true
    log("host status " .. s.state .. " " .. s.id)
  end
end)";

// One player alone: an unknown game on the test lobby, then a lobby that never answers.
const char* kAlone = R"(
after(0.2, function() log("join gone " .. tostring(net.join("online:nope"))) end)
function on_disconnected(reason)
  log("alone disconnected " .. reason)
  if reason ~= "gone" then return end
  net.lobby("127.0.0.1:SILENT")
  log("join silent " .. tostring(net.join("online:x")))
  local function ask() net.online_games() after(0.25, ask) end
  ask()
  after(5.9, function() log("mark 5.9") end)
  after(6.5, function() log("status at 6.5 " .. net.online_status().state) end)
  after(7.5, function() log("status at 7.5 " .. net.online_status().state) quit() end)
end
after(30, function() quit() end)
)";

size_t At(const PlayerRun& run, const std::string& text) { return run.log.find(text); }

PlayerRunOptions Options(const TempDir& dir, const std::string& script, const std::vector<std::string>& args) {
  PlayerRunOptions run = PlayerOptions(dir.path(), "yard.glb", script, args, 90);
  run.unsetEnv = {"QS_NET_RELAY"};
  return run;
}

struct Pair {
  PlayerRun host, client;
  std::vector<std::string> ops;  // what the lobby was asked
  int forwarded = 0;             // datagrams its relays carried
};

// A host listed on a fresh test lobby and a client joining it, the client with QS_NET_RELAY.
Pair RunThroughLobby(const char* relayMode) {
  TempDir dir;
  EXPECT_TRUE(WriteFloorLevel(dir / "yard.glb"));
  WriteText(dir / "host.lua", HostScript("Hoster", kListed));
  WriteText(dir / "client.lua", FinderScript("client", "net.online_games"));
  Pair runs;
  for (int attempt = 0; attempt < 3; ++attempt) {
    TestLobby lobby;
    const int port = FreeUdpPort();
    PlayerRunOptions client = Options(dir, "client.lua", {"--lobby", lobby.Text()});
    if (*relayMode) client.env["QS_NET_RELAY"] = relayMode;
    std::thread hostThread(
        [&] { runs.host = RunPlayer(Options(dir, "host.lua", {"--lobby", lobby.Text(), "--host", std::to_string(port)})); });
    std::thread clientThread([&] { runs.client = RunPlayer(client); });
    hostThread.join();
    clientThread.join();
    runs.ops = lobby.Ops();
    runs.forwarded = lobby.Forwarded();
    if (!Has(runs.host, "can't host")) break;
  }
  return runs;
}

void ExpectFoundAndJoined(const Pair& runs, bool relayed) {
  EXPECT_EQ(runs.host.exitCode, 0) << runs.host.standardError;
  EXPECT_EQ(runs.client.exitCode, 0) << runs.client.standardError;
  EXPECT_TRUE(Has(runs.host, "lua: host status listed g")) << runs.host.log;
  EXPECT_TRUE(Has(runs.client, "lua: client found online:g")) << runs.client.log;
  EXPECT_TRUE(Has(runs.client, " 0 Hoster 1/8 true")) << runs.client.log;
  EXPECT_TRUE(Has(runs.client, "lua: client join true")) << runs.client.log;
  EXPECT_TRUE(Has(runs.client, "Multiplayer: introduced; joining 127.0.0.1:")) << runs.client.log;
  EXPECT_EQ(Has(runs.client, " (the lobby server's relay)"), relayed) << runs.client.log;
  EXPECT_TRUE(Has(runs.client, std::string("lua: client connected 2 relayed ") + (relayed ? "true" : "false")))
      << runs.client.log;
  EXPECT_TRUE(Has(runs.host, "lua: host sees player 2")) << runs.host.log;
  EXPECT_EQ(Has(runs.host, "Multiplayer: a player joins through the lobby server's relay (port "), relayed)
      << runs.host.log;
  // The session's own datagrams went through the relay only when relayed (the handshake alone is several).
  if (relayed) EXPECT_GT(runs.forwarded, 4);
  else EXPECT_EQ(runs.forwarded, 0);
  // The host said "bye" once as it quit.
  EXPECT_EQ(std::count(runs.ops.begin(), runs.ops.end(), "bye"), 1);
  EXPECT_GT(std::count(runs.ops.begin(), runs.ops.end(), "list"), 0);
}

TEST(LobbyRun, AListedHostIsFoundAndJoinedDirectly) {
  DisplayHold display;
  const Pair runs = RunThroughLobby("");
  ExpectFoundAndJoined(runs, false);
  EXPECT_TRUE(Has(runs.host, "Multiplayer: the lobby introduced a player at 127.0.0.1:")) << runs.host.log;
}

TEST(LobbyRun, RelayModeOneJoinsThroughTheRelayAtOnce) {
  DisplayHold display;
  const Pair runs = RunThroughLobby("1");
  ExpectFoundAndJoined(runs, true);
  EXPECT_FALSE(Has(runs.client, "Multiplayer: no way through to the host directly")) << runs.client.log;
}

TEST(LobbyRun, RelayModeTwoTriesPortNineThenTheRelay) {
  DisplayHold display;
  const Pair runs = RunThroughLobby("2");
  ExpectFoundAndJoined(runs, true);
  EXPECT_TRUE(Has(runs.client, "Multiplayer: introduced; joining 127.0.0.1:9\n") ||
              Has(runs.client, "Multiplayer: introduced; joining 127.0.0.1:9\r"))
      << runs.client.log;
  EXPECT_LT(At(runs.client, "Multiplayer: introduced; joining 127.0.0.1:9"),
            At(runs.client, "Multiplayer: no way through to the host directly; asking the lobby server to relay"))
      << runs.client.log;
  EXPECT_NE(At(runs.client, "Multiplayer: no way through to the host directly; asking the lobby server to relay"),
            std::string::npos);
}

TEST(LobbyRun, AnUnknownGameIsGoneAndASilentLobbyUnreachable) {
  DisplayHold display;
  TempDir dir;
  ASSERT_TRUE(WriteFloorLevel(dir / "yard.glb"));
  TestLobby lobby;
  FakeLobby silent;  // reads nothing, answers nothing
  std::string script = kAlone;
  script.replace(script.find("SILENT"), 6, std::to_string(silent.port));
  WriteText(dir / "alone.lua", script);
  const PlayerRun run = RunPlayer(Options(dir, "alone.lua", {"--lobby", lobby.Text()}));
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_TRUE(Has(run, "lua: join gone true")) << run.log;
  EXPECT_TRUE(Has(run, "Multiplayer: couldn't join the online game (gone)")) << run.log;
  EXPECT_TRUE(Has(run, "lua: join silent true")) << run.log;
  const size_t gone = At(run, "lua: alone disconnected gone");
  const size_t mark = At(run, "lua: mark 5.9");
  const size_t failed = At(run, "Multiplayer: couldn't join the online game (unreachable)");
  const size_t unreachable = At(run, "lua: alone disconnected unreachable");
  const size_t connecting = At(run, "lua: status at 6.5 connecting");
  const size_t late = At(run, "lua: status at 7.5 unreachable");
  for (size_t at : {gone, mark, failed, unreachable, connecting, late}) ASSERT_NE(at, std::string::npos) << run.log;
  EXPECT_LT(gone, mark);
  EXPECT_LT(mark, failed) << "the join waits 6 s";
  EXPECT_LT(failed, unreachable);
  EXPECT_LT(unreachable, connecting) << "and fails before 6.5 s";
  EXPECT_LT(connecting, late);
}

}  // namespace
}  // namespace qs::test
