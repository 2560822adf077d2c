// The `net` script table over the context's network, and its neutral answers without one.
#include "net/NetComponents.h"
#include "net_fixture.h"
#include "physics/PhysicsWorld.h"
#include "script/script_system_fixture.h"

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// host and join answer false, and name and look answer empty strings, which is the gap before the
// last "false". The value set for 'k' is kept nowhere: the last get has no default and prints nil.
TEST_F(ScriptSystemTest, NetWithoutANetworkAnswersNeutrally) {
  AddFile("t.lua",
          "print(net.host(1), net.max_players(), net.name(), net.look('x.glb'), net.join('127.0.0.1', 5))\n"
          "print(net.active(), net.is_host(), net.is_client(), net.connected(), net.id(), net.get('k', 'd'))\n"
          "net.send('m', 1) net.set('k', 2) net.set_name('N') net.leave()\n"
          "print(net.get('k'))");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"false  0      false", "false  false  false  false  0  d", "nil"}));
  EXPECT_TRUE(Errors().empty());
}

// With no network a plain entity, not even Replicated, belongs to player 1, the host's id, and
// counts as mine. Setting the prediction to 5 still reads 0.0, and give passes silently.
TEST_F(ScriptSystemTest, NetObjectsWithoutANetworkAreMineAndTheHosts) {
  AddScripted("Crate", "");
  AddFile("t.lua",
          "local c = find('Crate') net.give(c, 2)\n"
          "print(net.predict(5), net.predicted(c), net.object(1), net.owner(c), net.mine(c))");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"0.0  false  nil  1  true"}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptSystemTest, NetObjectsReachTheNetworksOwnersAndPrediction) {
  Network network;
  context.network = &network;
  const Entity crate = AddScripted("Crate", "");
  scene.registry.Emplace<Replicated>(crate, Replicated{0, "Crate", {}, false});
  AddScripted("Plain", "");
  PhysicsWorld physics;
  // Crate is the only Replicated entity, so it gets id 1. Plain has none, and its owner falls back
  // to 1.
  network.StartLevel(scene, physics, scripts, "yard.glb", "Yard", "");
  ASSERT_EQ(network.EntityOf(1), crate);
  // The owner is planted by hand. Without a session, mine(c) is still true although the owner
  // reads 3.
  network.Internals().owners[1] = 3;
  // The prediction starts at 10, -3 is clamped to 0, 12.5 is taken, and 'x' leaves that as it is.
  // Ids that name nothing, 99 and -1, give nil and no error.
  AddFile("t.lua",
          "local c, p = find('Crate'), find('Plain')\n"
          "print(net.object(1) == c, net.object(99), net.object(-1), net.owner(c), net.owner(p), net.mine(c))\n"
          "print(net.predict(), net.predict(-3), net.predict(12.5), net.predict('x'), net.predicted(c))\n"
          "net.give(c, 2.6)");
  // Each faulty call has a file of its own, since an error ends the script it happens in.
  AddFile("e.lua", "net.object(2.0)");
  AddFile("f.lua", "net.owner(5)");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"true  nil  nil  3  1  true", "10.0  0.0  12.5  12.5  false"}));
  EXPECT_EQ(Errors().size(), 2u) << "a float id and a number for an entity";
  EXPECT_TRUE(log.Has("warn ", "Multiplayer: net.give only works on the host"));
}

TEST_F(ScriptSystemTest, NetCallsReachTheNetwork) {
  Network network;
  context.network = &network;
  // The port is chosen beforehand because it has to be written into the script's text.
  const int port = FreeUdpPort();
  // 'pos' is set offline and reads back with its nested table, but hosting starts a fresh session,
  // so the later get falls back to 'gone'. The player limit goes from 8 to the 4 passed to host.
  AddFile("t.lua",
          "net.set('pos', {1, 2, {z = 3}}) local p = net.get('pos') print(p[1], p[3].z, net.get('none', 'dflt'))\n"
          "net.set_name('Zed') print(net.name(), net.look('m.glb'), net.look(), net.max_players())\n"
          "print(net.host(" +
              std::to_string(port) +
              ", 4), net.is_host(), net.is_client(), net.connected(), net.id(), "
              "net.max_players(), net.get('pos', 'gone'))\n"
              "net.leave() print(net.active())");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"1  3  dflt", "Zed  m.glb  m.glb  8", "true  true  false  true  1  4  gone", "false"}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptSystemTest, NetArgumentsOfTheWrongTypeAreScriptErrors) {
  Network network;
  context.network = &network;
  AddFile("a.lua", "net.send(5)");
  AddFile("b.lua", "net.set_name({})");
  AddFile("c.lua", "net.join()");
  scripts.Start(context);
  EXPECT_EQ(Errors().size(), 3u);
  // The rejected calls must leave no trace: no join was started and the default name stands.
  EXPECT_FALSE(network.IsActive());
  EXPECT_EQ(network.Name(), "Player");
}

}  // namespace
}  // namespace qs::test
