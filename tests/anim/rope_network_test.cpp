// The grapple rope between two real sessions on loopback: the host's rope, sent as the frame
// sends it, appears as "Grapple Rope Player 1" on the client and goes hidden once the rope is in.
#include <gtest/gtest.h>

#include "anim/RopeSharing.h"
#include "net/shared_objects.h"
#include "scene/SceneComponents.h"

namespace qs::test {
namespace {

// Runs two machines in one process and checks the rope's whole way: RopeSender decides when the
// host sends, the network carries the points, and RemoteRopes turns the client's player list into
// entities. The test looks them up by name in the client's scene. A missing entity and a hidden
// one both count as not shown, so the test asks for existence separately where the difference
// matters.
bool Shown(Scene& scene, const std::string& name) {
  const Entity e = scene.FindByName(name);
  const MeshRenderer* mr = e != NullEntity ? scene.registry.TryGet<MeshRenderer>(e) : nullptr;
  return mr && mr->visible;
}

TEST(RopeNetworkTest, TheHostsRopeReachesTheClientWithinHalfASecondAndGoesWithTheRelease) {
  Machine host, client;
  host.Start();
  client.Start();
  const int port = HostOnFreePort(host.network);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(client.network.Join("127.0.0.1", port));
  host.local.position = glm::vec3(0.0f, 0.0f, -4.0f);
  // Waits for the avatar entity as well as the player's id, because RemoteRopes draws no rope for
  // a player without one.
  auto hostListed = [&] {
    for (const NetPlayer& p : client.network.Players())
      if (p.id == 1 && p.entity != NullEntity) return true;
    return false;
  };
  ASSERT_TRUE(FramesUntil({&host, &client}, hostListed, 10.0f)) << "the client sees the host's body";

  RopeSender sender;
  RemoteRopes ropes;
  std::vector<glm::vec3> rope;
  // Sends only when Step says a send is due, but updates the drawn ropes on every call, as the
  // client must follow whatever has arrived.
  auto frame = [&] {
    if (sender.Step(1.0f / 60.0f, rope)) host.network.SendRope(rope);
    ropes.Update(client.scene(), client.network.Players(), RopeStyle{});
  };
  frame();
  EXPECT_EQ(ropes.Find(1), nullptr) << "no rope out yet";

  // Two points are sent; the client adds the hand as the third, and three points make two
  // segments, the second named with a trailing " 2".
  rope = {glm::vec3(0.0f, 12.0f, -10.0f), glm::vec3(2.0f, 6.0f, -8.0f)};
  EXPECT_TRUE(FramesUntil({&host, &client}, [&] { return Shown(client.scene(), "Grapple Rope Player 1 2"); }, 0.5f,
                          frame))
      << "the anchor, the wrap point and the host's hand: two segments";
  EXPECT_TRUE(Shown(client.scene(), "Grapple Rope Player 1"));

  rope.clear();
  EXPECT_TRUE(FramesUntil({&host, &client}, [&] { return !Shown(client.scene(), "Grapple Rope Player 1"); }, 0.5f,
                          frame));
  EXPECT_FALSE(Shown(client.scene(), "Grapple Rope Player 1 2"));
  EXPECT_NE(client.scene().FindByName("Grapple Rope Player 1"), NullEntity) << "hidden, kept for the next rope";

  // Leaving the session doesn't replace the explicit DestroyAll, which is what removes the rope
  // entities from the scene.
  client.network.Leave();
  ropes.DestroyAll();
  EXPECT_EQ(client.scene().FindByName("Grapple Rope Player 1"), NullEntity);
}

}  // namespace
}  // namespace qs::test
