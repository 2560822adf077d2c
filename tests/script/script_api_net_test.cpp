// The `net` functions over a real network: the port and info a script's host uses, the players
// list of a connected client in the script frame, the avatar, and the reads that take loose types.
#include "net/NetComponents.h"
#include "net/net_fixture.h"
#include "physics/PhysicsWorld.h"
#include "script_system_fixture.h"

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

class ScriptNetTest : public ScriptSystemTest {
 protected:
  // Links the network for every test of this fixture. The member is built before this body runs,
  // so its address is ready.
  ScriptNetTest() { context.network = &network; }
  // Unlike a version that empties the script list first, this adds to what is there, so a test
  // calls it once and adds further files by hand.
  void Run(const std::string& text) {
    AddFile("t.lua", text);
    scripts.Start(context);
  }
  Network network;
};

TEST_F(ScriptNetTest, HostAdvertisesTheGamesTitleAndAFloatPortCountsAsAbsent) {
  context.title = "Lantern Run";
  const int port = FreeUdpPort();
  // The first call asks for 0 players and gets 1. Leaving frees the port before the second call,
  // whose 27000.5 must be ignored rather than cut down to 27000.
  Run("print(net.host(" + std::to_string(port) + ", 0), net.max_players())\n"
      "net.leave() net.host(27000.5)");
  EXPECT_EQ(Printed(), (Lines{"true  1"})) << "a maximum of 0 keeps one player";
  // The float port means the default; another program may hold it, so either line shows the port.
  EXPECT_TRUE(log.Has("info ", "Multiplayer: hosting on port 27960") ||
              log.Has("error", "Multiplayer: can't host on port 27960 (in use?)"))
      << "27000.5 is not an integer";
  EXPECT_FALSE(log.Contains("port 27000"));
  network.Leave();
  ASSERT_TRUE(network.Host(port, 4));
  // Stale values on purpose: the script's net.host has to replace the info with the game's title
  // and raise the advertise flag again.
  network.Internals().advertisedInfo = {{"mode", "duel"}};
  network.Internals().advertise = false;
  AddFile("h.lua", "print(net.host(" + std::to_string(port) + "))");
  scripts.Start(context);
  EXPECT_EQ(network.Internals().advertisedInfo, (nlohmann::json{{"game", "Lantern Run"}}));
  EXPECT_TRUE(network.Internals().advertise) << "hosting switches advertising back on";
}

TEST_F(ScriptNetTest, AFailedHostAdvertisesNothing) {
  // Holds the port for the whole test, so the script's net.host on the same number must fail.
  Network holder;
  const int port = HostOnFreePort(holder);
  ASSERT_NE(port, 0);
  // Put there so the check at the end can tell an untouched info from one the failed host wrote.
  network.Internals().advertisedInfo = {{"game", "old"}};
  Run("print(net.host(" + std::to_string(port) + "))");
  EXPECT_EQ(Printed(), (Lines{"false"}));
  EXPECT_TRUE(log.Has("error", "Multiplayer: can't host on port " + std::to_string(port) + " (in use?)"));
  EXPECT_EQ(network.Internals().advertisedInfo, (nlohmann::json{{"game", "old"}}));
}

TEST_F(ScriptNetTest, PlayersListThisClientFirstInTheScriptFrame) {
  Network host;
  const int port = HostOnFreePort(host);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(network.Join("127.0.0.1", port));
  // Join has just begun and nothing has been pumped yet, so the list must be empty, without even
  // this client in it.
  Run("function on_update() print(#net.players()) end");
  Frame();
  EXPECT_EQ(Printed(), (Lines{"0"})) << "nothing while the join is under way";
  // Both ends are pumped in turn because the join needs the host's answer, and the two live in
  // this one thread.
  ASSERT_TRUE(PumpUntil({&host, &network}, [&] { return network.IsConnected(); }));

  const Entity me = scene.CreateEntity("Me");
  context.player = me;
  LocalPlayerState local;
  local.has_player = true;
  // Engine coordinates with y up. The script frame has z up, so (x, y, z) reads as (x, -z, y): (4,
  // 5, 6) becomes (4, -6, 5), and the host's (1, 2, 3) becomes (1, -3, 2).
  local.position = {4, 5, 6};
  local.crouched = true;
  network.Update(0.01f, local);
  // The host is player 1. Its state is written straight into the client's record, so the expected
  // line doesn't depend on when a packet arrives.
  Network::Impl::Remote& remote = network.Internals().remotes[1];
  remote.position = {1, 2, 3};
  remote.crouching = false;
  remote.look = "knight.glb";
  log.Clear();
  AddFile("p.lua", R"(
local list = net.players()
for i, p in ipairs(list) do
  print(i, p.id, p.is_me, p.name, p.crouching, p.look, p.position.x, p.position.y, p.position.z, p.entity == nil)
end
print(list[1].id == net.id(), list[1].entity == find("Me"))
)");
  scripts.Start(context);
  // This client comes first although its number, 2, is the higher one. Its look is empty, which
  // leaves four spaces in a row before the position.
  EXPECT_EQ(Printed(), (Lines{"1  2  true  Player  true    4.0  -6.0  5.0  false",
                              "2  1  false  Player  false  knight.glb  1.0  -3.0  2.0  true",
                              "true  true"}))
      << "the host has no body without a level";
}

TEST_F(ScriptNetTest, AFloatRecipientCountsAsAbsentAndBroadcasts) {
  const int port = HostOnFreePort(network);
  ASSERT_NE(port, 0);
  Network client;
  ASSERT_TRUE(client.Join("127.0.0.1", port));
  ASSERT_TRUE(PumpUntil({&network, &client}, [&] { return client.IsConnected(); }));
  // Player 3 is nobody: as an integer it sends nothing, as 3.0 it is no recipient at all.
  Run("net.send('to3', 1, 3) net.send('all', vec3(1, 2, 3), 3.0) net.send('two', 'x', 2)");
  EventLog events;
  // Waits for the two expected messages; the extra 0.2 s after it gives an unwanted "to3" time to
  // turn up and spoil the comparison.
  PumpUntil({&network, &client}, [&] {
    events.Take(client);
    return events.Count(NetEvent::kMessage) >= 2;
  });
  PumpFor({&network, &client}, 0.2, [&] { events.Take(client); });
  std::vector<std::string> names;
  for (const NetEvent& e : events.events)
    if (e.kind == NetEvent::kMessage) names.push_back(e.text + " " + e.value.dump() + " " + std::to_string(e.id));
  // The lines hold name, value as JSON and the sender's number, here 1 for the host. A vec3
  // travels as an object with x, y and z in the script's own axes, with no turn into the engine's.
  EXPECT_EQ(names, (Lines{R"(all {"x":1.0,"y":2.0,"z":3.0} 1)", R"(two "x" 1)"}));
}

TEST_F(ScriptNetTest, LooseReadsAndTheAvatar) {
  const int port = HostOnFreePort(network);
  ASSERT_NE(port, 0);
  const Entity crate = scene.CreateEntity("Crate");
  scene.registry.Emplace<Replicated>(crate, Replicated{0, "Crate", {}, false});
  PhysicsWorld physics;
  // Starting the level numbers the replicated entities; the crate was made with 0 and is found
  // under 1 afterwards.
  network.StartLevel(scene, physics, scripts, "yard.glb", "Yard", "");
  ASSERT_EQ(network.EntityOf(1), crate);
  // Names an owner who isn't in the game, so a refused give can be told from one that fell back to
  // the host: the first leaves 3, the second gives 1.
  network.Internals().owners[1] = 3;
  Run(R"(
local c = find("Crate")
print(net.owner(c))
net.give(c, 2.6) print(net.owner(c))
net.give(c) print(net.owner(c))
net.set("gone", nil) print(net.get("gone", "dflt"), net.get("gone"))
net.avatar("robot.glb")
)");
  EXPECT_EQ(Printed(), (Lines{"3", "3", "1", "dflt  nil"})) << "no player means the host";
  EXPECT_TRUE(log.Has("warn ", "Multiplayer: net.give: no player 3 in this game")) << "2.6 rounds to 3";
  EXPECT_EQ(network.Avatar(), "robot.glb");
  // A number is an error here and must leave the avatar of the earlier call in place.
  AddFile("e.lua", "net.avatar(5)");
  scripts.Start(context);
  EXPECT_EQ(Errors().size(), 1u);
  EXPECT_EQ(network.Avatar(), "robot.glb");
}

// Uses the base fixture, which leaves context.network unset: the avatar call does nothing and the
// list is empty, with no error.
TEST_F(ScriptSystemTest, NetPlayersAndAvatarWithoutANetwork) {
  AddFile("t.lua", "net.avatar('a.glb') print(#net.players())");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"0"}));
  EXPECT_TRUE(Errors().empty());
}

}  // namespace
}  // namespace qs::test
