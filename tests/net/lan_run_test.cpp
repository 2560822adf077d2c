// Real players finding each other on a LAN of their own, OpenGL under one display: a host and a
// searcher in one network namespace (found at 127.0.0.1), and in two namespaces joined by a veth
// pair (found by the broadcast at the host's veth address), then joined at the found address.
#include <gtest/gtest.h>

#include <thread>

#include "loopback_players.h"
#include "netns.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

const char* kHost = R"(
net.set_name("LanHost")
function on_player_joined(id) log("host sees player " .. id) end
function on_net_message(name) if name == "done" then after(0.5, function() quit() end) end end
after(40, function() quit() end)
)";

const char* kSearcher = R"(
local joining = false
function on_update(dt)
  if joining then return end
  local games = net.lan_games()
  if #games > 0 then
    local g = games[1]
    log(string.format("searcher found %s %d %s %d/%d %s", g.address, g.port, g.host, g.players, g.max, tostring(g.online)))
    joining = true
    net.join(g.address, g.port)
  end
end
function on_connected(id)
  log("searcher connected " .. id)
  net.send("done", 0)
  after(1.0, function() quit() end)
end
after(40, function() quit() end)
)";

struct LanRuns {
  PlayerRun host, searcher;
};

// Starts the host where `hostSide` leaves this thread's namespace and the searcher where
// `searcherSide` does (each player is made in the namespace of the thread that starts it).
LanRuns RunOnLan(const TempDir& dir, int port, const std::function<void()>& hostSide,
                 const std::function<void()>& searcherSide) {
  LanRuns runs;
  hostSide();
  std::thread hostThread([&] {
    runs.host = RunPlayer(PlayerOptions(dir.path(), "lan.glb", "host.lua", {"--host", std::to_string(port)}, 90));
  });
  searcherSide();
  std::thread searcherThread(
      [&] { runs.searcher = RunPlayer(PlayerOptions(dir.path(), "lan.glb", "searcher.lua", {}, 90)); });
  hostThread.join();
  searcherThread.join();
  return runs;
}

void ExpectFoundAt(const LanRuns& runs, const std::string& address, int port) {
  EXPECT_EQ(runs.host.exitCode, 0) << runs.host.standardError;
  EXPECT_EQ(runs.searcher.exitCode, 0) << runs.searcher.standardError;
  EXPECT_TRUE(Has(runs.searcher, "lua: searcher found " + address + " " + std::to_string(port) + " LanHost 1/8 false"))
      << runs.searcher.log;
  EXPECT_TRUE(Has(runs.searcher, "lua: searcher connected 2")) << runs.searcher.log;
  EXPECT_TRUE(Has(runs.host, "lua: host sees player 2")) << runs.host.log;
}

struct LanFolder {
  TempDir dir;
  LanFolder() {
    EXPECT_TRUE(WriteFloorLevel(dir / "lan.glb"));
    WriteText(dir / "host.lua", kHost);
    WriteText(dir / "searcher.lua", kSearcher);
  }
};

TEST(LanRun, ASearcherFindsTheHostOnItsMachineAndJoins) {
  DisplayHold display;
  LanFolder folder;
  InOwnNetwork([&] {
    const LanRuns runs = RunOnLan(folder.dir, 27961, [] {}, [] {});
    ExpectFoundAt(runs, "127.0.0.1", 27961);
  });
}

TEST(LanRun, TheBroadcastFindsTheHostAcrossAVethPair) {
  DisplayHold display;
  LanFolder folder;
  OnVethPair([&](const VethPair& pair) {
    const LanRuns runs = RunOnLan(folder.dir, 27961, [&] { pair.Enter(pair.first); }, [&] { pair.Enter(pair.second); });
    ExpectFoundAt(runs, "10.213.0.1", 27961);
  });
}

}  // namespace
}  // namespace qs::test
