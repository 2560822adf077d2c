// Remote players' bodies: built from a small model with its clips tagged per player, the model's
// speeds and arm bones, the capsule that shows without a model, taken down with its clips
// retired, animated, crouched and seated; the avatar paths a peer may ask for; the player list.
#include <gtest/gtest.h>

#include <filesystem>

#include "anim/AnimationOptions.h"
#include "body_level.h"
#include "net/NetComponents.h"
#include "net_fixture.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "support/Humanoid.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

namespace fs = std::filesystem;
using Impl = Network::Impl;

// Two bodies are built from one model file, to show that clips, bones and colliders are kept apart
// per player and that taking one down leaves the other whole.
TEST(NetBodies, EachRemoteGetsItsOwnTaggedClipsSpeedsAndArmBones) {
  BodyLevel level;
  level.WriteModel("bot.glb", {"player_walk", "player_jump"}, R"({"qs_walk_speed": 0.1, "qs_run_speed": 3.5})");
  level.impl.avatar = "bot.glb";
  LogCapture log;
  // Both references are used after further players are added, so the container behind remotes must
  // not move its elements when it grows.
  Impl::Remote& two = level.impl.GetOrAddRemote(2);
  Impl::Remote& three = level.impl.GetOrAddRemote(3);

  // Clips are appended body by body in the model's own order, each name tagged with "#net" and the
  // player's id.
  EXPECT_EQ(level.ClipNames(),
            (std::vector<std::string>{"player_walk#net2", "player_jump#net2", "player_walk#net3", "player_jump#net3"}));
  EXPECT_TRUE(log.Has("info ", "Multiplayer: player 2's body added"));
  EXPECT_TRUE(log.Has("info ", "Multiplayer: player 3's body added"));
  EXPECT_FLOAT_EQ(two.walkSpeed, 0.3f) << "0.1 is raised to the floor";
  EXPECT_FLOAT_EQ(two.runSpeed, 3.5f);
  EXPECT_TRUE(two.hasJumpClip);
  EXPECT_FALSE(two.hasCrouchWalkClip);
  EXPECT_EQ(level.scene.FindByName("Player 2"), two.root);
  // Until a first state arrives the body waits 1000 m below the level, out of sight.
  EXPECT_EQ(level.scene.registry.Get<Transform>(two.root).position, glm::vec3(0, -1000, 0)) << "no state yet";
  // Asserted, because the name of one of these bones is read from the registry next.
  for (Entity bone : {two.rightArm, two.rightForeArm, two.rightHand}) ASSERT_NE(bone, NullEntity);
  EXPECT_EQ(level.scene.registry.Get<NameComponent>(two.rightHand).name, "RightHand");
  EXPECT_NE(two.rightHand, three.rightHand);
  ASSERT_TRUE(level.scene.registry.Valid(two.collider));
  EXPECT_FALSE(level.scene.registry.Get<MeshRenderer>(two.collider).visible) << "the model shows, not the capsule";
  EXPECT_TRUE(level.physics.HasBody(two.collider));
  EXPECT_EQ(level.scene.registry.Get<Parent>(two.collider).parent, two.root);
  EXPECT_EQ(level.scene.registry.Get<PhysicsBody>(two.collider).kind, 2u);

  // Copied first, because RemoveRemoteBody resets two.root to NullEntity.
  const Entity root = two.root;
  level.impl.RemoveRemoteBody(two);
  // Player 2's two slots stay in the list with empty names, so player 3's clips keep positions 2
  // and 3.
  EXPECT_EQ(level.ClipNames(), (std::vector<std::string>{"", "", "player_walk#net3", "player_jump#net3"}))
      << "retired, never erased";
  EXPECT_FALSE(level.scene.registry.Valid(root));
  EXPECT_EQ(two.root, NullEntity);
  EXPECT_TRUE(two.tag.empty());
  EXPECT_FALSE(level.scene.PlayAnimation("player_walk#net2", PlayOptions{}, NullEntity));

  // Once nothing after them stays, the retired clips leave the list, the playing ones first.
  ASSERT_TRUE(level.scene.PlayAnimation("player_walk#net3", PlayOptions{}, NullEntity));
  // With player 3 gone all four slots are retired, nothing live follows them, and the list shrinks
  // to empty. The entry that was playing has to go as well, or it would outlive its clip.
  level.impl.RemoveRemoteBody(three);
  EXPECT_TRUE(level.ClipNames().empty());
  EXPECT_TRUE(level.scene.playing.empty());
  // The next body fills the list from the start again.
  level.impl.GetOrAddRemote(4);
  EXPECT_EQ(level.ClipNames(), (std::vector<std::string>{"player_walk#net4", "player_jump#net4"}));
}

// A model that cannot be loaded is no error for the caller: the body is still built, with the
// capsule shown and default speeds.
TEST(NetBodies, WithoutAModelTheBodyIsTheVisibleCapsule) {
  BodyLevel level;
  level.impl.avatar = "missing.glb";
  // The record is made here without a body. GetOrAddRemote then finds it and builds the body at
  // the position already known instead of far below the level.
  level.impl.remotes[2].hasState = true;
  level.impl.remotes[2].position = glm::vec3(3, 0, 4);
  Impl::Remote& two = level.impl.GetOrAddRemote(2);
  EXPECT_TRUE(two.tag.empty());
  EXPECT_FLOAT_EQ(two.walkSpeed, 1.4f);
  EXPECT_FLOAT_EQ(two.runSpeed, 2.6f);
  EXPECT_EQ(level.scene.registry.Get<Transform>(two.root).position, glm::vec3(3, 0, 4));
  const MeshRenderer& capsule = level.scene.registry.Get<MeshRenderer>(two.collider);
  EXPECT_TRUE(capsule.visible);
  ASSERT_EQ(capsule.primitives.size(), 1u);
  EXPECT_NEAR(capsule.primitives[0].first->bounds_max.y, 1.8f, 1e-4f);
  EXPECT_NEAR(capsule.primitives[0].first->bounds_max.x, 0.3f, 0.01f);
  EXPECT_EQ(capsule.primitives[0].second->base_color, glm::vec4(0.2f, 0.55f, 0.9f, 1.0f));
  // Held by value, since adding player 3 below creates entities and may move the component that
  // capsule refers to.
  const std::shared_ptr<Material> material = capsule.primitives[0].second;
  const Entity other = level.impl.GetOrAddRemote(3).collider;
  EXPECT_EQ(level.scene.registry.Get<MeshRenderer>(other).primitives[0].second, material)
      << "one material for every body";
}

// The record is still returned so that the player can be tracked; only its root stays null.
TEST(NetBodies, ALevelWithoutAPlayerBuildsNoBodies) {
  BodyLevel level;
  level.scene.settings.player = false;
  LogCapture log;
  EXPECT_EQ(level.impl.GetOrAddRemote(2).root, NullEntity);
  EXPECT_FALSE(log.Contains("body added"));
}

TEST(NetBodies, AnimatingPlacesTheRootAndPlaysTheChosenTaggedClip) {
  BodyLevel level;
  level.WriteModel("bot.glb", {"player_idle", "player_walk", "player_jump"}, "");
  level.impl.avatar = "bot.glb";
  Impl::Remote& two = level.impl.GetOrAddRemote(2);

  // After the position come the yaw in degrees, the speed, whether the player is on the ground,
  // and the frame time in seconds. 1.4 on the ground picks the walk clip over idle.
  level.impl.AnimateRemote(two, {1, 0, 2}, 90.0f, 1.4f, true, 0.016f, false);
  const Transform& t = level.scene.registry.Get<Transform>(two.root);
  EXPECT_EQ(t.position, glm::vec3(1, 0, 2));
  const glm::vec3 forward = t.rotation * glm::vec3(0, 0, -1);
  EXPECT_NEAR(glm::length(forward - glm::vec3(0, 0, 1)), 0.0f, 1e-4f) << "yaw 90 faces +Z";
  EXPECT_EQ(two.currentClip, "player_walk#net2");
  EXPECT_TRUE(level.scene.IsPlaying("player_walk#net2", NullEntity));

  // Airborne for longer than 0.12 s: the jump clip fades in over 0.12 s.
  for (int i = 0; i < 10; ++i) level.impl.AnimateRemote(two, {1, 0, 2}, 90.0f, 1.4f, false, 0.016f, false);
  // Ten steps of 0.016 s make 0.16 s in the air. Seven would give 0.112 s and still be too short;
  // the eighth, at 0.128 s, passes the limit.
  EXPECT_EQ(two.currentClip, "player_jump#net2");
  EXPECT_TRUE(level.scene.IsPlaying("player_jump#net2", NullEntity));
  // One frame on the ground at speed 0 is enough to leave the jump clip; landing has no delay like
  // the one for taking off.
  level.impl.AnimateRemote(two, {1, 0, 2}, 90.0f, 0.0f, true, 0.016f, false);
  EXPECT_EQ(two.currentClip, "player_idle#net2");
}

// One collider entity is followed through crouching, standing and sitting: its mesh and its
// physics body change, the entity itself does not.
TEST(NetBodies, CrouchingSwapsTheCapsuleOnceAndASeatTakesItsBody) {
  BodyLevel level;
  Impl::Remote& two = level.impl.GetOrAddRemote(2);
  const Entity collider = two.collider;
  level.impl.UpdateRemoteCollider(two, true);
  const MeshRenderer& renderer = level.scene.registry.Get<MeshRenderer>(collider);  // no entity is made below
  EXPECT_NEAR(renderer.primitives[0].first->bounds_max.y, 1.2f, 1e-4f);
  EXPECT_TRUE(level.physics.HasBody(collider));
  // Holding the pointer keeps this mesh alive, so the equality below cannot come from a new mesh
  // placed at a freed address.
  const std::shared_ptr<Mesh> crouched = renderer.primitives[0].first;
  level.impl.UpdateRemoteCollider(two, true);
  EXPECT_EQ(renderer.primitives[0].first, crouched) << "the same flag again does nothing";
  level.impl.UpdateRemoteCollider(two, false);
  EXPECT_NEAR(renderer.primitives[0].first->bounds_max.y, 1.8f, 1e-4f);

  const Entity car = level.scene.CreateEntity("Car");
  level.scene.registry.Emplace<Vehicle>(car);
  // A seat is a network id looked up in replicated, and the entity found there must carry a
  // Vehicle. Id 9 leads to the car.
  level.impl.replicated[9] = car;
  two.playedSeat = 9;
  level.impl.SeatAvatar(two);
  EXPECT_TRUE(two.seated);
  EXPECT_FALSE(level.physics.HasBody(collider)) << "a seated body leaves the physics world";
  // The flag stays false along with the size, so it goes on describing the capsule as it really
  // is.
  level.impl.UpdateRemoteCollider(two, true);
  EXPECT_FALSE(two.colliderCrouched) << "a seated capsule keeps its size";
  // Seat 0 means on foot, and leaving the seat puts the body back into the physics world.
  two.playedSeat = 0;
  level.impl.SeatAvatar(two);
  EXPECT_FALSE(two.seated);
  EXPECT_TRUE(level.physics.HasBody(collider));

  // The id is known but its entity has no Vehicle, so the player stays on foot.
  const Entity crate = level.scene.CreateEntity("Crate");
  level.impl.replicated[10] = crate;
  two.playedSeat = 10;
  level.impl.SeatAvatar(two);
  EXPECT_FALSE(two.seated) << "a seat that is no vehicle";
}

// Paths are read relative to the level folder game/levels, and the limit is its parent, game. So
// ".." is allowed as long as the result stays inside that folder.
TEST(NetBodies, OnlyModelsInsideTheGamesFolderMayBeAskedFor) {
  BodyLevel level;
  const fs::path root = level.dir.path();
  fs::create_directories(root / "game/models");
  // Nearly all the refused paths point at files that do exist, so they are refused by a rule and
  // not for want of a file.
  for (const char* file : {"game/levels/a.glb", "game/models/b.gltf", "game/levels/C.GLB", "outside.glb",
                           "game/levels/notes.txt", "game/levels/arena.gltf", "game/hub.glb"})
    WriteText(root / file, "x");
  level.impl.levelFile = (root / "game/levels/arena.gltf").string();  // the running level
  // By its name the link lies in the level folder, but its target does not: the check has to
  // follow links and cannot work on the text alone.
  fs::create_symlink(root / "outside.glb", root / "game/levels/link.glb");
  // The same file is accepted as "a.glb"; the absolute form alone gets it refused.
  const std::string absolute = (root / "game/levels/a.glb").string();

  struct Case {
    std::string path;
    bool allowed;
  };
  // An empty path asks for no model and is allowed. Backslashes count as separators and the
  // extension's case is ignored. "../models/../../outside.glb" goes from game/levels to
  // game/models, then up two folders and out of game. The running level is refused however its
  // path is spelled.
  const std::vector<Case> cases = {
      {"", true},
      {"a.glb", true},
      {"../models/b.gltf", true},
      {"..\\models\\b.gltf", true},
      {"C.GLB", true},
      {"./a.glb", true},
      {"missing.glb", false},
      {"C:/game/levels/a.glb", false},
      {"c:a.glb", false},
      {absolute, false},
      {"/a.glb", false},
      {"\\a.glb", false},
      {"../../outside.glb", false},
      {"link.glb", false},
      {"notes.txt", false},
      {"../models/../../outside.glb", false},
      {"arena.gltf", false},
      {"./arena.gltf", false},
      {"../levels/arena.gltf", false},
      {"../hub.glb", true},  // a level file, but not the running one: worn as a model
      {std::string(196, 'a') + ".glb", false},  // 200 bytes, but nothing there
      {std::string(197, 'a') + ".glb", false},  // 201 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(level.impl.IsAllowedAvatarPath(c.path), c.allowed) << c.path;

  // 196 letters and ".glb" make 200 bytes. The same name was refused in the table only because the
  // file did not exist yet.
  WriteText(root / "game/levels" / (std::string(196, 'a') + ".glb"), "x");
  EXPECT_TRUE(level.impl.IsAllowedAvatarPath(std::string(196, 'a') + ".glb")) << "200 bytes is the limit";
  Impl detached;
  EXPECT_FALSE(detached.IsAllowedAvatarPath("a.glb")) << "no level attached";
}

TEST(NetBodies, TheSameAvatarTwiceRebuildsNothing) {
  BodyLevel level;
  Network network;
  Impl& n = network.Internals();
  // Scene and physics are attached by hand, as the network object was not given a level in any
  // other way.
  n.scene = &level.scene;
  n.physics = &level.physics;
  const Entity first = n.GetOrAddRemote(2).root;
  network.SetAvatar("missing.glb");
  // Read again from the record, because the change of avatar took the old body down and built a
  // new one. The file is missing, but the differing name alone is enough to rebuild.
  const Entity rebuilt = n.remotes[2].root;
  EXPECT_NE(rebuilt, first);
  EXPECT_FALSE(level.scene.registry.Valid(first));
  network.SetAvatar("missing.glb");
  EXPECT_EQ(n.remotes[2].root, rebuilt);
}

TEST(NetBodies, ThePlayerListNamesEveryoneAndPlacesTheirHands) {
  BodyLevel level;
  Network network;
  // Hosting gives the local player id 1, which the first entry below relies on.
  ASSERT_NE(HostOnFreePort(network), 0);
  Impl& n = network.Internals();
  n.scene = &level.scene;
  n.physics = &level.physics;
  n.name = "Host";
  n.localState.position = glm::vec3(1, 2, 3);
  n.localState.crouched = true;
  Impl::Remote& three = n.GetOrAddRemote(3);
  three.position = glm::vec3(5, 0, 5);
  three.crouching = true;
  three.look = "bot.glb";
  n.GetOrAddRemote(1);  // as a client knows the host
  n.hostNames[1] = "Ada";

  // The local player is listed first, then the remotes by id, which gives 1, 1 and 3.
  std::vector<NetPlayer> players = network.Players();
  ASSERT_EQ(players.size(), 3u);
  EXPECT_EQ(players[0].id, 1);
  EXPECT_EQ(players[0].name, "Host") << "the local player comes first by id here";
  EXPECT_EQ(players[0].entity, NullEntity);
  EXPECT_EQ(players[0].position, glm::vec3(1, 2, 3));
  EXPECT_TRUE(players[0].crouching);
  EXPECT_EQ(players[1].id, 1);
  EXPECT_EQ(players[1].name, "Ada") << "the host's name from the welcome";
  EXPECT_EQ(players[2].name, "Player 3");
  EXPECT_EQ(players[2].entity, three.root);
  EXPECT_EQ(players[2].look, "bot.glb");
  // Without a hand bone the hand is put 1.3 m above the player's position.
  EXPECT_EQ(players[2].hand, glm::vec3(5, 1.3f, 5)) << "a capsule has no hand bone";
  n.hostNames.clear();
  // With neither a name of its own nor one from the welcome, a player is called by its id.
  EXPECT_EQ(network.Players()[1].name, "Player 1");

  level.scene.settings.player = false;
  // The reference three is dead from here on, so the entry is reached through the list instead.
  n.RemoveRemote(3);
  n.GetOrAddRemote(3);
  players = network.Players();
  ASSERT_EQ(players.size(), 3u) << "players are listed without bodies";
  EXPECT_EQ(players[2].entity, NullEntity);

  network.Leave();
  EXPECT_TRUE(network.Players().empty());
}

}  // namespace
}  // namespace qs::test
