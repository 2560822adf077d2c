// A player's look is worn, never played: a model file full of level keys brings its meshes, skin
// and clips to the body and none of its objects, bodies, starts, scripts, lights or sounds, on
// the host and on the other client alike; the running level is no look at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "anim/AnimComponents.h"
#include "audio/AudioComponents.h"
#include "body_level.h"
#include "net/NetComponents.h"
#include "physics/PhysicsComponents.h"
#include "render/RenderComponents.h"
#include "script/ScriptComponents.h"
#include "shared_objects.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

namespace fs = std::filesystem;
using Impl = Network::Impl;

// A free template, so that Has<Light> and its like can stand in the Families table as a plain
// function with the signature of KeyFamily::made.
template <typename T>
bool Has(const Registry& registry, Entity e) {
  return registry.AllOf<T>(e);
}

// Counts over the whole registry, not one subtree, so a component that lands outside a player's
// body shows up too. A type without a storage counts as zero instead of being dereferenced.
template <typename T>
size_t CountOf(const Registry& registry) {
  const Storage<T>* storage = registry.FindStorage<T>();
  return storage ? storage->Size() : 0;
}

// Every entity under root, root included.
std::vector<Entity> Subtree(const Registry& registry, Entity root) {
  // Parent links point upwards, so children are found by scanning the Parent components again for
  // each entity taken off the stack. That is slow but enough for test scenes. No visited set is
  // kept: a loop in the parent links would never end.
  std::vector<Entity> out, stack = {root};
  while (!stack.empty()) {
    const Entity e = stack.back();
    stack.pop_back();
    out.push_back(e);
    // The cast serves the call to View; the callback just reads the link and pushes onto the local
    // stack.
    const_cast<Registry&>(registry).View<Parent>().Each([&](Entity child, const Parent& parent) {
      if (parent.parent == e) stack.push_back(child);
    });
  }
  return out;
}

// Searches the given entities alone, so an object of the same name elsewhere in the registry can't
// be taken for a node of the look. The first match wins, and NullEntity means the name is missing.
Entity Named(const Registry& registry, const std::vector<Entity>& among, const std::string& name) {
  for (Entity e : among)
    if (const NameComponent* n = registry.TryGet<NameComponent>(e); n && n->name == name)
      return e;
  return NullEntity;
}

// One row of the table: the JSON put on a glTF node and the test for what that JSON makes. The
// same row is used in both directions, since made must be true when the file is loaded as level
// content and false when it is worn.
struct KeyFamily {
  const char* node;
  const char* extras;
  const char* extensions;
  bool drawn;  // its mesh draws as a mesh wherever it is loaded
  std::function<bool(const Registry&, Entity)> made;
};

// One node per family of level keys, each on a cube, beside a humanoid with a clip.
const std::vector<KeyFamily>& Families() {
  // Built once and handed out by reference, so WriteLook and both checking loops go through the
  // same rows: a family added here is written and checked without further changes.
  static const std::vector<KeyFamily> families = {
      {"Crate", R"({"qs_replicate": true, "qs_body": "dynamic", "qs_shape": "box"})", "", true, Has<Replicated>},
      {"Rock", R"({"qs_body": "dynamic", "qs_shape": "box"})", "", true, Has<PhysicsBody>},
      {"Zone", R"({"qs_body": "trigger", "qs_shape": "box"})", "", true, Has<PhysicsBody>},
      {"Start", R"({"qs_player_start": true})", "", true, Has<PlayerStart>},
      {"Car", R"({"qs_vehicle": true, "qs_body": "dynamic", "qs_shape": "box"})", "", true, Has<Vehicle>},
      {"Brain", R"({"qs_script": "ran = true"})", "", true, Has<Script>},
      {"Lamp", "", R"({"KHR_lights_punctual": {"light": 0}})", true, Has<Light>},
      {"Hum", R"({"qs_sound": "hum.wav"})", "", true, Has<SoundSource>},
      {"Smoke", R"({"qs_particles": true})", "", true, Has<ParticleEmitter>},
      {"Gate", R"({"qs_teleport": true})", "", true, Has<Teleporter>},
      {"Spawner", R"({"qs_template": true})", "", true, Has<Template>},
      {"Glass", R"({"qs_mirror": true})", "", true, Has<Mirror>},
      {"Tag", R"({"hp": 3})", "", true, Has<CustomProps>},
      {"Stain", R"({"qs_decal": true})", "", false, Has<Decal>},
      {"Holder", R"({"qs_model": "inner.glb"})", "", true,
       // A loaded reference takes its holder's name, the holder becoming "Holder.model".
       [](const Registry& registry, Entity e) {
         // As content, the inner model's root is now called "Holder" and hangs under
         // "Holder.model", so the parent's name proves that the reference was followed. An entity
         // without a parent, or with a nameless one, gives false.
         const Parent* parent = registry.TryGet<Parent>(e);
         const NameComponent* name = parent ? registry.TryGet<NameComponent>(parent->parent) : nullptr;
         return name && name->name == "Holder.model";
       }},
  };
  return families;
}

// The ASSERT macros return from this helper alone, not from the test that calls it, so the caller
// has to look at HasFatalFailure before it goes on.
void WriteLook(const fs::path& folder) {
  LevelBuilder inner;
  // The file named by the Holder row's qs_model. It must lie beside arena.glb, or the reference
  // would have nothing to load and the content half of the test would fail.
  inner.AddNode({.name = "Inner", .mesh = inner.AddMesh({CubePrimitive()})});
  ASSERT_TRUE(inner.Write(folder / "inner.glb"));

  LevelBuilder look;
  HumanoidSpec spec;
  spec.name = "Bot";
  spec.clips.push_back({.name = "player_walk", .bones = {"Hips"}});
  AddHumanoid(look, spec);
  const int cube = look.AddMesh({CubePrimitive()});
  // The first light added is index 0, the one the Lamp row's extension refers to.
  look.AddLight("point", {1, 1, 1}, 5.0);
  // Raised before use, so the nodes stand in a row at x = 3.5, 5.0, 6.5 and so on, clear of the
  // humanoid.
  float x = 2.0f;
  for (const KeyFamily& family : Families())
    look.AddNode({.name = family.node, .mesh = cube, .translation = {x += 1.5f, 0.5f, 0},
                  .extensions = family.extensions, .extras = family.extras});
  // Scene keys rather than node keys: these two are meant to survive as a look, and the test reads
  // them back as the remote's walkSpeed and runSpeed.
  look.SetSceneExtras(R"({"qs_walk_speed": 1.1, "qs_run_speed": 3.3})");
  ASSERT_TRUE(look.Write(folder / "arena.glb"));
}

TEST(NetLooks, ALookBringsItsMeshesSkinClipsAndSpeedsAndNoneOfItsLevelKeys) {
  BodyLevel level;
  const fs::path folder = level.dir / "game/levels";
  WriteLook(folder);
  ASSERT_FALSE(HasFatalFailure());

  // The same file as level content makes every family's component: the fixture can show a fault.
  Scene asContent;
  asContent.level_folder = folder.string();
  const std::vector<Entity> roots = asContent.LoadGltf((folder / "arena.glb").string());
  ASSERT_FALSE(roots.empty());
  std::vector<Entity> content;
  for (Entity root : roots)
    for (Entity e : Subtree(asContent.registry, root)) content.push_back(e);
  for (const KeyFamily& family : Families()) {
    const Entity e = Named(asContent.registry, content, family.node);
    ASSERT_NE(e, NullEntity) << family.node;
    EXPECT_TRUE(family.made(asContent.registry, e)) << family.node << " as level content";
  }

  // Taken before the body exists, so replicated objects the level already has don't count against
  // the look.
  const size_t replicatedBefore = CountOf<Replicated>(level.scene.registry);
  // Indexing creates player 2's entry, so the look is already in place when GetOrAddRemote makes
  // the body that should wear it.
  level.impl.remotes[2].look = "arena.glb";
  Impl::Remote& two = level.impl.GetOrAddRemote(2);
  const Registry& registry = level.scene.registry;
  const std::vector<Entity> body = Subtree(registry, two.root);
  for (const KeyFamily& family : Families()) {
    const Entity e = Named(registry, body, family.node);
    ASSERT_NE(e, NullEntity) << family.node << ": the node is part of the look";
    EXPECT_FALSE(family.made(registry, e)) << family.node << " as a look";
    // Stain is the one row with drawn false: its cube belongs to a decal, so no MeshRenderer is
    // demanded of it.
    if (family.drawn) EXPECT_TRUE(registry.AllOf<MeshRenderer>(e)) << family.node << ": its mesh is drawn";
  }
  for (Entity e : body) {
    // The capsule is part of the subtree but not of the look, and it is the one entity there that
    // may have a PhysicsBody.
    if (e == two.collider) continue;
    const char* name = registry.AllOf<NameComponent>(e) ? registry.Get<NameComponent>(e).name.c_str() : "?";
    EXPECT_FALSE(registry.AllOf<PhysicsBody>(e)) << name << ": only the capsule collides";
    EXPECT_FALSE(registry.AllOf<Replicated>(e)) << name;
    EXPECT_FALSE(registry.AllOf<Light>(e)) << name;
    EXPECT_FALSE(registry.AllOf<Script>(e)) << name;
  }
  EXPECT_EQ(CountOf<Replicated>(registry), replicatedBefore) << "nothing to number or announce";
  bool skinned = false;
  for (Entity e : body) skinned = skinned || registry.AllOf<Skin>(e);
  EXPECT_TRUE(skinned) << "the skeleton comes with the look";
  // Comparing the whole list also rules out a second clip. The name is the file's player_walk with
  // a suffix ending in the player's number, 2.
  EXPECT_EQ(level.ClipNames(), std::vector<std::string>{"player_walk#net2"});
  EXPECT_FLOAT_EQ(two.walkSpeed, 1.1f);
  EXPECT_FLOAT_EQ(two.runSpeed, 3.3f);
  EXPECT_FALSE(registry.Get<MeshRenderer>(two.collider).visible) << "the model shows, not the capsule";
}

// A host and a client (each a level of its own over one folder) and a hostile raw client that names
// the running level, a level file in the folder above and a file of 40 replicated crates as its look.
TEST(NetLooks, AHostileLookAddsNoObjectToTheHostOrTheOtherClient) {
  TempDir dir;
  const fs::path levels = dir / "game/levels";
  fs::create_directories(levels);
  // Crates stand in rows of eight: number 9 is at x = 1, z = 1. Every file written here has at
  // least three, so "Crate1" exists whichever one is worn.
  auto writeCrates = [](const fs::path& path, int count) {
    LevelBuilder file;
    const int cube = file.AddMesh({CubePrimitive()});
    for (int i = 0; i < count; ++i)
      file.AddNode({.name = "Crate" + std::to_string(i), .mesh = cube,
                    .translation = {static_cast<float>(i % 8), 0.5f, static_cast<float>(i / 8)},
                    .extras = R"({"qs_replicate": true, "qs_body": "dynamic", "qs_shape": "box"})"});
    file.AddNode({.name = "Start", .translation = {0, 0.1f, 0}, .extras = R"({"qs_player_start": true})"});
    return file.Write(path);
  };
  ASSERT_TRUE(writeCrates(levels / "yard.glb", 3));
  ASSERT_TRUE(writeCrates(dir / "game/hub.glb", 5));
  ASSERT_TRUE(writeCrates(levels / "crates.glb", 40));

  Machine host, client;
  // Both levels are built by hand with a single crate, and yard.glb is merely named to StartLevel
  // as the running level. That name is what makes the look "yard.glb" a refused one. Transforms
  // are updated before the physics world is built from the scene.
  for (Machine* m : {&host, &client}) {
    m->scene().level_folder = levels.string();
    m->AddCrate("Crate", 0, 0);
    m->level.scene.UpdateWorldTransforms();
    m->level.world.Build(m->level.scene);
    m->scripts.Start(m->context);
    m->network.StartLevel(m->level.scene, m->level.world, m->scripts, (levels / "yard.glb").string(), "Yard", "");
  }
  const int port = HostAndJoin(host, client);
  ASSERT_NE(port, 0);
  RawPeer hostile(port);
  const int hostileId = WelcomeBoth(host, client, hostile);
  ASSERT_NE(hostileId, 0);
  // FramesUntil drives the two machines, so the raw peer has to be serviced inside the condition.
  // count comes first because indexing remotes with an absent id would insert an empty entry.
  ASSERT_TRUE(FramesUntil({&host, &client}, [&] {
    hostile.Service();
    return client.impl().remotes.count(hostileId) > 0 && client.impl().remotes[hostileId].root != NullEntity;
  }, 10.0f));

  auto replicatedCount = [](Machine& m) { return CountOf<Replicated>(m.scene().registry); };
  auto bodyCount = [](Machine& m) { return CountOf<PhysicsBody>(m.scene().registry); };
  // These baselines are taken after the hostile player's body stands on the client, so its own
  // capsule there is already included and any later growth comes from a look.
  const size_t hostObjects = replicatedCount(host), clientObjects = replicatedCount(client);
  const size_t hostBodies = bodyCount(host), clientBodies = bodyCount(client);
  const size_t hostIds = host.impl().replicated.size(), clientIds = client.impl().replicated.size();

  struct Look {
    const char* path;
    bool worn;
  };
  LogCapture log;
  // The order matters. The refused look comes first, while the body still has none, so the
  // expected look is empty; crates.glb comes last and is what the flood below must leave in place.
  for (const Look& look : {Look{"yard.glb", false}, Look{"../hub.glb", true}, Look{"crates.glb", true}}) {
    hostile.SendText(nlohmann::json({{"t", "hello"}, {"name", "Mallory"}, {"look", look.path}}).dump());
    // Past the one-second spacing of look rebuilds, so each look is loaded where it is allowed.
    FramesUntil({&host, &client}, [&] { hostile.Service(); return false; }, 1.5f);
    for (Machine* m : {&host, &client}) {
      const char* side = m == &host ? "host" : "client";
      const Impl::Remote& body = m->impl().remotes[hostileId];
      EXPECT_EQ(body.look, look.worn ? look.path : "") << side << " " << look.path;
      ASSERT_NE(body.root, NullEntity) << side << " " << look.path;
      const MeshRenderer& capsule = m->scene().registry.Get<MeshRenderer>(body.collider);
      if (look.worn) {
        EXPECT_FALSE(capsule.visible) << side << " " << look.path << ": the model is worn";
        // The hand-built level has a "Crate" but no "Crate1", and the search covers the body's
        // subtree alone, so a match can come only from the worn file.
        EXPECT_NE(Named(m->scene().registry, Subtree(m->scene().registry, body.root), "Crate1"), NullEntity)
            << side << " " << look.path << ": its meshes are the look";
      }
    }
    // Loaded as content, crates.glb would add 40 replicated objects and 40 bodies. The counts
    // cover whole registries, and the replicated maps are compared as well, so an object that was
    // numbered would also be noticed.
    EXPECT_EQ(replicatedCount(host), hostObjects) << look.path;
    EXPECT_EQ(replicatedCount(client), clientObjects) << look.path;
    EXPECT_EQ(bodyCount(host), hostBodies) << look.path;
    EXPECT_EQ(bodyCount(client), clientBodies) << look.path;
    EXPECT_EQ(host.impl().replicated.size(), hostIds) << look.path;
    EXPECT_EQ(client.impl().replicated.size(), clientIds) << look.path;
  }
  EXPECT_TRUE(hostile.Of("spawn").empty()) << "nothing announced";
  const std::string refused = "Multiplayer: player " + std::to_string(hostileId) +
                              "'s look \"yard.glb\" is not a model this game may load; its body stays as it is";
  // Host and client run in this one process under one capture, so a single line is the total for
  // both sides.
  EXPECT_EQ(log.Count(refused), 1);

  // A flood of hellos naming the running level adds no line.
  for (int i = 0; i < 50; ++i)
    hostile.SendText(nlohmann::json({{"t", "hello"}, {"name", "Mallory"}, {"look", "yard.glb"}}).dump());
  // The condition never holds, so this runs the full second and gives all 50 messages time to be
  // handled before the count.
  FramesUntil({&host, &client}, [&] { hostile.Service(); return false; }, 1.0f);
  EXPECT_EQ(log.Count(refused), 1);
  EXPECT_EQ(host.impl().remotes[hostileId].look, "crates.glb") << "the refused look changed nothing";
}

}  // namespace
}  // namespace qs::test
