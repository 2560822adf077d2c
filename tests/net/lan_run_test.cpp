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
  EXPECT_TRUE(Has(runs.searcher, "lua: searcher connected 2 relayed false")) << runs.searcher.log;
  EXPECT_TRUE(Has(runs.host, "lua: host sees player 2")) << runs.host.log;
}

struct LanFolder {
  TempDir dir;
  LanFolder() {
    EXPECT_TRUE(WriteFloorLevel(dir / "lan.glb"));
    WriteText(dir / "host.lua", HostScript("LanHost"));
    WriteText(dir / "searcher.lua", FinderScript("searcher", "net.lan_games"));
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
