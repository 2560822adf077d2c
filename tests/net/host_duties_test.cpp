// What the host tells its clients about the level: the level file and sequence, the run-time
// objects and destroyed level objects a newcomer must know, the owners, and owners given back
// when a player leaves. Raw ENet clients read exactly what was sent.
#include <gtest/gtest.h>

#include "level_side.h"
#include "net_fixture.h"
#include "physics/PhysicsWorld.h"
#include "script/ScriptSystem.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

// One host with a level already running, ready for raw clients to join. The constructor seeds what
// a newcomer has to be told: level object 5, run-time object 0x100001 at (1, 2, 3) and destroyed
// id 7. Join adds raw clients, and the tests then wait with Until and compare the messages each
// client received.
struct HostedLevel {
  HostedLevel() {
    glObjectsEnabled = false;
    crate = scene.CreateEntity("Crate");
    scene.registry.Emplace<PhysicsBody>(crate).kind = 1;
    scene.registry.Emplace<Replicated>(crate, Replicated{5, "Crate", {}, false});
    Transform at;
    at.position = glm::vec3(1, 2, 3);
    spawned = scene.CreateEntity("Spawned", at);
    scene.registry.Emplace<Replicated>(spawned, Replicated{0x100001, "Crate", {}, false});
    scene.settings.network_ids = 20;
    scene.UpdateWorldTransforms();
    network.StartLevel(scene, physics, scripts, "/games/demo/maps/cave.glb", "Cave", "");
    // The run-time object is the host's own; the level numbering leaves it to the replication.
    network.Internals().replicated[0x100001] = spawned;
    network.Internals().destroyedLevelIds.insert(7);
    port = HostOnFreePort(network);
  }
  // The peers sit behind unique_ptr, so a reference from an earlier Join stays valid when a later
  // one grows the vector. The wait's result isn't checked here: a test sees a failed join as an
  // empty "welcome" list.
  RawPeer& Join() {
    peers.push_back(std::make_unique<RawPeer>(port));
    RawPeer& peer = *peers.back();
    PumpUntil({&network}, [&] {
      Service();
      return !peer.Of("welcome").empty();
    });
    return peer;
  }
  // PumpUntil is given the host's network alone, so raw clients send and receive only when a wait
  // calls this.
  void Service() {
    for (auto& p : peers) p->Service();
  }
  // Services the raw clients before asking `done`, so the condition sees what has just arrived.
  bool Until(const std::function<bool()>& done) {
    return PumpUntil({&network}, [&] {
      Service();
      return done();
    });
  }
  // Members are destroyed in reverse order: the raw clients first, then the network, and only then
  // the scripts, physics and scene it was given in StartLevel.
  Scene scene;
  PhysicsWorld physics;
  ScriptSystem scripts;
  Network network;
  Entity crate = NullEntity;
  Entity spawned = NullEntity;
  int port = 0;
  std::vector<std::unique_ptr<RawPeer>> peers;
};

TEST(NetHostDuties, ANewcomerLearnsTheLevelItsObjectsAndOwners) {
  HostedLevel level;
  level.network.Internals().SetOwner(5, 9, false);  // a player long gone, still on record
  RawPeer& peer = level.Join();
  ASSERT_EQ(peer.Of("welcome").size(), 1u);
  const Json welcome = peer.Of("welcome")[0];
  EXPECT_EQ(welcome["level"], "cave.glb") << "the file name without its folder";
  EXPECT_EQ(welcome["seq"], 1);
  EXPECT_EQ(welcome["players"], Json::array({1, 2}));
  EXPECT_EQ(welcome["names"], Json({{"1", "Player"}}));
  EXPECT_EQ(welcome["owners"], Json::array({Json::array({5, 9})}));
  // The destroy message is awaited, and the spawn must already be there with no further pumping,
  // so this also pins their order.
  ASSERT_TRUE(level.Until([&] { return !peer.Of("destroy").empty(); }));
  ASSERT_EQ(peer.Of("spawn").size(), 1u);
  const Json spawn = peer.Of("spawn")[0];
  EXPECT_EQ(spawn["id"], 0x100001);
  EXPECT_EQ(spawn["source"], "Crate");
  EXPECT_EQ(spawn["level"], 1);
  EXPECT_EQ(spawn["p"], Json::array({1.0, 2.0, 3.0}));
  // Whole-object comparison: an extra or missing field fails too. The level number matches the
  // welcome's sequence, 1.
  EXPECT_EQ(peer.Of("destroy")[0], Json({{"t", "destroy"}, {"id", 7}, {"level", 1}}));

  // A new level: every client hears its file and the next sequence.
  level.network.StartLevel(level.scene, level.physics, level.scripts, "maps\\arena.glb", "Arena", "");
  ASSERT_TRUE(level.Until([&] { return !peer.Of("level").empty(); }));
  // A backslash path is cut to its file name as well, and the second StartLevel moves the sequence
  // from 1 to 2.
  EXPECT_EQ(peer.Of("level")[0], Json({{"t", "level"}, {"file", "arena.glb"}, {"seq", 2}}));
}

TEST(NetHostDuties, AClientsLevelFollowsTheHost) {
  LogCapture log;
  HostedLevel level;
  Scene clientScene;
  PhysicsWorld clientPhysics;
  ScriptSystem clientScripts;
  Network client;
  client.StartLevel(clientScene, clientPhysics, clientScripts, "/elsewhere/start.glb", "Start", "");
  ASSERT_TRUE(client.Join("127.0.0.1", level.port));
  ASSERT_TRUE(PumpUntil({&level.network, &client}, [&] { return client.IsConnected(); }));
  EXPECT_TRUE(log.Has("info ", "Multiplayer: joined as player 2 (host's level: cave.glb)"));
  EXPECT_EQ(client.TakeLevelChange(), "cave.glb");
  EXPECT_EQ(client.TakeLevelChange(), "") << "taken once";
  EXPECT_EQ(client.Internals().hostLevelSeq, 1u);

  level.network.StartLevel(level.scene, level.physics, level.scripts, "/games/demo/maps/cave.glb", "Cave", "");
  // Waits on the sequence because the file name is the same as before and couldn't show that a new
  // level began.
  ASSERT_TRUE(PumpUntil({&level.network, &client}, [&] { return client.Internals().hostLevelSeq == 2u; }));
  EXPECT_EQ(client.TakeLevelChange(), "cave.glb") << "even the level already running";
}

TEST(NetHostDuties, TakesAreAnsweredAndALeaversObjectsGoBackToTheHost) {
  HostedLevel level;
  RawPeer& two = level.Join();
  RawPeer& three = level.Join();
  // Ids follow join order: the host is 1, `two` is 2 and `three` is 3, which the owner numbers
  // below rely on.
  ASSERT_EQ(three.Of("welcome")[0]["id"], 3);

  two.SendText(R"({"t":"take","id":5})");
  ASSERT_TRUE(level.Until([&] { return !three.Of("owner").empty(); }));
  EXPECT_EQ(three.Of("owner")[0], Json({{"t", "owner"}, {"id", 5}, {"owner", 2}, {"touch", true}}));
  ASSERT_TRUE(level.Until([&] { return !two.Of("owner").empty(); })) << "the taker hears it too";

  // Touched a moment ago by its owner: refused, and the taker alone is told the owner.
  three.SendText(R"({"t":"take","id":5})");
  // Of keeps earlier messages, so the grant is still entry 0 and the refusal is entry 1, without a
  // "touch" field.
  ASSERT_TRUE(level.Until([&] { return three.Of("owner").size() == 2; }));
  EXPECT_EQ(three.Of("owner")[1], Json({{"t", "owner"}, {"id", 5}, {"owner", 2}}));
  // Time for a stray copy of the refusal to reach `two`, whose count must stay at 1.
  PumpFor({&level.network}, 0.1, [&] { level.Service(); });
  EXPECT_EQ(two.Of("owner").size(), 1u);

  enet_peer_disconnect_now(two.m_peer, 0);
  enet_host_flush(two.m_host);
  ASSERT_TRUE(level.Until([&] { return !three.Of("left").empty(); }));
  // Read once "left" has arrived, with no more pumping: the owner message giving object 5 to
  // player 1, the host, has to come by then.
  EXPECT_EQ(three.Of("owner").back(), Json({{"t", "owner"}, {"id", 5}, {"owner", 1}}));
  EXPECT_EQ(three.Of("left")[0]["id"], 2);
  EXPECT_EQ(level.network.Internals().OwnerOfId(5), 1);
}

}  // namespace
}  // namespace qs::test
