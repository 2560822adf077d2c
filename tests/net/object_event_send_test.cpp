// The host's object events: an event given for any entity goes to the clients addressed to the
// nearest numbered replicated entity up its parent chain; a client or an unreplicated tree sends
// nothing.
#include <gtest/gtest.h>

#include "net_fixture.h"
#include "net/NetComponents.h"
#include "physics/PhysicsWorld.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "script/ScriptSystem.h"

namespace qs::test {
namespace {

TEST(NetObjectEventSend, TheHostAddressesTheNearestReplicatedAncestorAndOthersSendNothing) {
  glObjectsEnabled = false;
  Scene scene;
  PhysicsWorld physics;
  ScriptSystem scripts;
  Network network;
  const Entity body = scene.CreateEntity("Body");
  scene.registry.Emplace<Replicated>(body, Replicated{9, "Body", {}, false});
  const Entity hand = scene.CreateEntity("Hand");
  scene.registry.Emplace<Parent>(hand, body);
  const Entity loose = scene.CreateEntity("Loose");
  // Chains below the body: from the 63rd link down the body is the 64th entity looked at, still
  // found; from the 64th link it is the 65th, beyond the walk.
  Entity deep = hand, deeper = NullEntity;
  for (int link = 2; link <= 64; ++link) {
    const Entity below = scene.CreateEntity("Bone");
    scene.registry.Emplace<Parent>(below, link == 2 ? hand : deep);
    if (link == 64) {
      deeper = below;
    } else {
      deep = below;
    }
  }
  scene.settings.network_ids = 9;  // the level file numbered the body itself
  network.SendObjectEvent(body, {{"get_up", "early"}});  // no session yet: nothing, no crash
  network.StartLevel(scene, physics, scripts, "/games/demo/maps/yard.glb", "Yard", "");
  const int port = HostOnFreePort(network);
  ASSERT_NE(port, 0);
  RawPeer peer(port);
  ASSERT_TRUE(PumpUntil({&network}, [&] {
    peer.Service();
    return !peer.Of("welcome").empty();
  }));

  network.SendObjectEvent(loose, {{"get_up", "loose"}});
  network.SendObjectEvent(deeper, {{"get_up", "too deep"}});
  network.SendObjectEvent(deep, {{"get_up", "deep"}});
  network.SendObjectEvent(hand, {{"get_up", "stand"}, {"blend", 0.5}});
  ASSERT_TRUE(PumpUntil({&network}, [&] {
    peer.Service();
    return !peer.Of("obj").empty();
  }));
  ASSERT_TRUE(PumpUntil({&network}, [&] {
    peer.Service();
    return peer.Of("obj").size() >= 2;
  }));
  PumpFor({&network}, 0.2, [&] { peer.Service(); });
  const std::vector<nlohmann::json> sent = peer.Of("obj");
  ASSERT_EQ(sent.size(), 2u) << "the unreplicated entity and the one too deep send nothing";
  EXPECT_EQ(sent[0]["ev"], (nlohmann::json{{"get_up", "deep"}}));
  EXPECT_EQ(sent[1]["id"], 9);
  EXPECT_EQ(sent[1]["ev"], (nlohmann::json{{"get_up", "stand"}, {"blend", 0.5}}));
  EXPECT_TRUE(sent[0].contains("level"));
}

}  // namespace
}  // namespace qs::test
