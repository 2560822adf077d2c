// What the frame's update does with the objects others simulate: played-back poses written to
// the entity (a parented one keeping its world scale), predicted ones left alone, hidden ones
// hidden, destroyed ones gone a tenth of a second later; and the teleport counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "level_side.h"
#include "net_fixture.h"
#include "physics/PhysicsWorld.h"
#include "script/ScriptSystem.h"

namespace qs::test {
namespace {

// Drives the playback of remote objects by filling sample buffers by hand and calling the frame
// steps directly with chosen times, then reads the resulting transforms and tables. Buffers,
// predictions and pending destroys are all keyed by net id, so the same id links a sample to the
// entity it moves. The last test instead hosts a real session, because teleport counters stay
// untouched offline. Samples made here keep the default teleport counter unless a test sets it.
Impl::ObjectSample Pose(float time, glm::vec3 p, glm::quat q, bool visible) {
  Impl::ObjectSample s;
  s.time = time;
  s.position = p;
  s.rotation = q;
  s.visible = visible;
  return s;
}

TEST(NetObjectPlayback, ObjectsFollowTheirSamplesUnlessPredicted) {
  Side client(false);
  const Entity held = client.scene.FindByName("Held");
  // The scale of 2 on the parent makes a lost world scale on its child visible: with a scale of 1
  // everywhere the last check would prove nothing.
  client.scene.registry.Get<Transform>(client.crate).scale = glm::vec3(2.0f);
  client.scene.UpdateWorldTransforms();
  const glm::quat turned = glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 0, 1));

  client.impl.objectBuffers[5].Push(Pose(1.0f, {4, 5, 6}, turned, false));
  client.impl.objectBuffers[7].Push(Pose(1.0f, {10, 0, 0}, turned, true));
  client.impl.objectBuffers[6].Push(Pose(1.0f, {9, 9, 9}, turned, true));
  // The entry for id 6 marks the wall as predicted, so its sample at (9, 9, 9) must leave it at
  // the origin.
  client.impl.predicted[6] = -1.0f;
  client.impl.ApplyObjectSamples(0.0f);

  const Transform& crate = client.scene.registry.Get<Transform>(client.crate);
  EXPECT_EQ(crate.position, glm::vec3(4, 5, 6));
  EXPECT_NEAR(glm::dot(crate.rotation, turned), 1.0f, 1e-6f);
  EXPECT_EQ(crate.scale, glm::vec3(2.0f)) << "a root keeps its own scale";
  EXPECT_FALSE(client.scene.registry.Get<MeshRenderer>(client.crate).visible) << "the host hid it";
  EXPECT_EQ(client.scene.registry.Get<Transform>(client.wall).position, glm::vec3(0.0f)) << "predicted: not moved";

  // Playback writes local transforms, so the world matrices have to be rebuilt before the child is
  // measured. Its sample is a world pose: it must land on (10, 0, 0) although its parent moved and
  // turned too.
  client.scene.UpdateWorldTransforms();
  const glm::mat4 world = client.scene.WorldMatrix(held);
  EXPECT_NEAR(glm::length(glm::vec3(world[3]) - glm::vec3(10, 0, 0)), 0.0f, 1e-4f);
  EXPECT_NEAR(glm::length(ScaleOf(world) - glm::vec3(2.0f)), 0.0f, 1e-4f) << "the child keeps its world scale";
}

// Frame by frame, a crate moved 10 m glides there; one teleported there jumps, never seen between.
TEST(NetObjectPlayback, AnObjectGlidesBetweenItsSamplesButJumpsWhereItTeleported) {
  for (const bool teleported : {false, true}) {
    SCOPED_TRACE(teleported ? "teleported" : "moved");
    Side client(false);
    const glm::quat none(1, 0, 0, 0);
    Impl::ObjectSample there = Pose(1.1f, {10, 0, 0}, none, true);
    // A counter that differs from the previous sample's is what marks the jump; position and times
    // are the same in both runs.
    there.teleports = teleported ? 1 : 0;
    client.impl.objectBuffers[5].Push(Pose(1.0f, {0, 0, 0}, none, true));
    client.impl.objectBuffers[5].Push(there);
    // The third sample repeats the place and the counter, so playback has something to run on to
    // after the arrival.
    there.time = 1.2f;
    client.impl.objectBuffers[5].Push(there);
    std::vector<float> xs;
    // Thirty frames of 0.01 s play 0.3 s, more than the 0.2 s the samples span.
    for (int frame = 0; frame < 30; ++frame) {
      client.impl.ApplyObjectSamples(0.01f);
      xs.push_back(client.scene.registry.Get<Transform>(client.crate).position.x);
    }
    EXPECT_EQ(xs.front(), 0.0f);
    EXPECT_EQ(xs.back(), 10.0f);
    EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end())) << "it never goes back";
    // A glide covers 10 m in 0.1 s, about 1 m a frame, so several frames fall inside this range; a
    // jump leaves none there.
    const bool between = std::any_of(xs.begin(), xs.end(), [](float x) { return x > 0.5f && x < 9.5f; });
    EXPECT_EQ(between, !teleported);
  }
}

TEST(NetObjectPlayback, ADestroyedObjectGoesATenthOfASecondLater) {
  Side client(false);
  client.Message(1, {{"t", "destroy"}, {"id", 5}, {"level", 4}});
  // Indexing creates an empty buffer, so that its absence later shows it was removed with the
  // object.
  client.impl.objectBuffers[5];
  client.impl.TickPendingDestroys(0.05f);
  EXPECT_EQ(client.impl.replicated.count(5), 1u) << "not at once";
  client.impl.TickPendingDestroys(0.05f);
  EXPECT_EQ(client.impl.replicated.count(5), 0u);
  EXPECT_EQ(client.impl.objectBuffers.count(5), 0u);
  EXPECT_TRUE(client.impl.pendingDestroys.empty());
}

TEST(NetTeleports, CountersWrapAndOnlyOwnedObjectsCount) {
  Scene scene;
  PhysicsWorld physics;
  ScriptSystem scripts;
  Network network;
  const Entity crate = scene.CreateEntity("Crate");
  scene.registry.Emplace<Replicated>(crate, Replicated{5, "Crate", {}, false});
  scene.settings.network_ids = 5;
  network.StartLevel(scene, physics, scripts, "a.glb", "a", "");
  Impl& n = network.Internals();
  network.BumpObjectTeleport(crate);
  // Looked up with count, since indexing would itself create the entry.
  EXPECT_EQ(n.teleportCounters.count(5), 0u) << "offline";

  ASSERT_NE(HostOnFreePort(network), 0);
  network.BumpObjectTeleport(crate);
  EXPECT_EQ(n.teleportCounters[5], 1);
  n.owners[5] = 2;
  network.BumpObjectTeleport(crate);
  EXPECT_EQ(n.teleportCounters[5], 1) << "another player owns it";
  n.owners.clear();
  // The counter has sixteen values: 1 + 15 = 16 wraps to 0. Clearing the owners first gives the
  // crate back to the host, whose bumps count.
  for (int i = 0; i < 15; ++i) network.BumpObjectTeleport(crate);
  EXPECT_EQ(n.teleportCounters[5], 0) << "fifteen bumps from 1 wrap to 0";
  network.BumpObjectTeleport(scene.CreateEntity("Plain"));
  EXPECT_EQ(n.teleportCounters.size(), 1u);

  // The player's own counter wraps the same way: 17 bumps from 0 end at 1.
  for (int i = 0; i < 17; ++i) network.BumpLocalTeleport();
  EXPECT_EQ(n.localTeleport, 1);
}

}  // namespace
}  // namespace qs::test
