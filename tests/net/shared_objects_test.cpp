// A host and a client, each with its own physics world, on loopback: both number the level's
// crates alike, the client's copy follows the host's, run-time copies come and go on both, and
// the client takes a crate by grabbing it and gives it back once it rests.
#include <gtest/gtest.h>

#include "shared_objects.h"

namespace qs::test {
namespace {

struct Yard {
  explicit Yard(Machine& m) {
    m.level.AddBox("Floor", glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(60.0f, 1.0f, 60.0f));
    far = m.AddCrate("Far", 30.0f, 0.0f);
    near = m.AddCrate("Near", 3.0f, 0.0f);
    m.local.has_player = true;  // standing at the start, the origin
    m.Start();
  }
  Entity far, near;
};

int CountNamed(Machine& m, const std::string& name) {
  int count = 0;
  m.scene().registry.View<NameComponent>().Each([&](Entity, const NameComponent& n) { count += n.name == name; });
  return count;
}

TEST(NetSharedObjects, BothSidesShareTheCratesAndTheClientTakesOneByGrabbingIt) {
  Machine host, client;
  Yard hostYard(host), clientYard(client);
  ASSERT_NE(HostOnFreePort(host.network), 0);
  const int port = host.impl().port;
  ASSERT_TRUE(client.network.Join("127.0.0.1", port));
  ASSERT_TRUE(FramesUntil({&host, &client}, [&] { return client.network.IsConnected(); }, 30.0f));

  for (Machine* m : {&host, &client}) {
    EXPECT_EQ(m->network.EntityOf(1), m == &host ? hostYard.far : clientYard.far);
    EXPECT_EQ(m->network.EntityOf(2), m == &host ? hostYard.near : clientYard.near);
  }
  EXPECT_FALSE(client.physics().IsDynamic(clientYard.far)) << "mirrored";

  // The host moves Far; two seconds later the client's stands there too.
  const glm::vec3 moved(30.0f, 0.5f, 40.0f);
  host.physics().SetBodyTransform(hostYard.far, moved, glm::quat(1, 0, 0, 0));
  FramesUntil({&host, &client}, [] { return false; }, 2.0f);
  EXPECT_LT(glm::length(client.Position(clientYard.far) - host.Position(hostYard.far)), 0.05f);
  EXPECT_LT(glm::length(host.Position(hostYard.far) - moved), 0.05f);

  // A copy the host makes appears on the client, and goes when the host destroys it.
  const Entity copy = host.scripts.SpawnCopy("Far", glm::vec3(20.0f, 0.5f, 5.0f), glm::quat(1, 0, 0, 0));
  ASSERT_NE(copy, NullEntity);
  ASSERT_TRUE(FramesUntil({&host, &client}, [&] { return client.network.EntityOf(0x100000) != NullEntity; }, 5.0f));
  const Entity mirrored = client.network.EntityOf(0x100000);
  EXPECT_EQ(CountNamed(client, "Far"), 2);
  FramesUntil({&host, &client}, [] { return false; }, 0.5f);
  EXPECT_LT(glm::length(client.Position(mirrored) - host.Position(copy)), 0.05f);
  host.scripts.DestroyEntity(copy);
  ASSERT_TRUE(FramesUntil({&host, &client}, [&] { return !client.scene().registry.Valid(mirrored); }, 5.0f));
  EXPECT_EQ(CountNamed(client, "Far"), 1);
  EXPECT_EQ(client.network.EntityOf(0x100000), NullEntity);

  // The same copy made by a client stays the client's own.
  const Entity local = client.scripts.SpawnCopy("Far", glm::vec3(-5.0f, 0.5f, 5.0f), glm::quat(1, 0, 0, 0));
  FramesUntil({&host, &client}, [] { return false; }, 0.2f);
  EXPECT_EQ(client.impl().NetIdOf(local), 0u);
  EXPECT_EQ(CountNamed(host, "Far"), 1) << "the host hears of nothing";
  EXPECT_TRUE(client.physics().IsDynamic(local));

  // The client grabs Near once it predicts it: it becomes Near's owner on both sides.
  ASSERT_TRUE(FramesUntil({&host, &client}, [&] { return client.network.IsPredicted(clientYard.near); }, 5.0f));
  EXPECT_FALSE(client.network.IsPredicted(clientYard.far)) << "30 m away";
  client.physics().holdPoint = glm::vec3(3.0f, 1.5f, 0.0f);
  ASSERT_TRUE(client.physics().Grab(clientYard.near));
  ASSERT_TRUE(FramesUntil({&host, &client}, [&] {
    return host.network.OwnerOf(hostYard.near) == 2 && client.network.OwnerOf(clientYard.near) == 2;
  }, 5.0f));
  EXPECT_TRUE(client.network.IsMine(clientYard.near));
  EXPECT_FALSE(host.physics().IsDynamic(hostYard.near)) << "the host mirrors the client's crate";
  FramesUntil({&host, &client}, [] { return false; }, 1.0f);
  EXPECT_LT(glm::length(host.Position(hostYard.near) - client.Position(clientYard.near)), 0.1f)
      << "the host follows the client's reports";

  // Dropped, it falls and rests; a second later both sides read the host as its owner again.
  client.physics().Drop(glm::vec3(0.0f));
  ASSERT_TRUE(FramesUntil({&host, &client}, [&] {
    return host.network.OwnerOf(hostYard.near) == 1 && client.network.OwnerOf(clientYard.near) == 1;
  }, 5.0f));
  EXPECT_TRUE(host.physics().IsDynamic(hostYard.near));
  EXPECT_LT(std::abs(host.Position(hostYard.near).y - 0.5f), 0.05f) << "back on the floor on the host";
}

TEST(NetSharedObjects, ARawClientMovesNothingTheHostOwns) {
  Machine host;
  Yard yard(host);
  const int port = HostOnFreePort(host.network);
  ASSERT_NE(port, 0);
  RawPeer raw(port);
  ASSERT_TRUE(FramesUntil({&host}, [&] { raw.Service(); return !raw.Of("welcome").empty(); }, 30.0f));
  const glm::vec3 before = host.Position(yard.far);
  for (int i = 0; i < 5; ++i) {
    raw.SendSnapshot(ClientSnapshot(0.1f * i, glm::vec3(0.0f), 0, {{1, {5.0f, 9.0f, 5.0f}, false}}));
    raw.SendText(R"({"t":"return","id":1,"p":[5,9,5],"q":[0,0,0,1],"v":[0,30,0],"w":[0,0,0]})");
    FramesUntil({&host}, [&] { raw.Service(); return false; }, 0.1f);
  }
  FramesUntil({&host}, [&] { raw.Service(); return false; }, 0.5f);
  EXPECT_LT(glm::length(host.Position(yard.far) - before), 0.01f);
  EXPECT_TRUE(host.physics().IsDynamic(yard.far));
  EXPECT_EQ(host.network.OwnerOf(yard.far), 1);
  EXPECT_TRUE(raw.Of("owner").empty()) << "nothing changed hands";
}

}  // namespace
}  // namespace qs::test
