// The gameplay keys of level nodes: teleporters (with their Blender turns), character animation,
// replication, animation graphs and ragdolls, navigation agents, scripts and the built-in script a
// vehicle gets.
#include <glm/gtc/quaternion.hpp>

#include "anim/AnimComponents.h"
#include "nav/NavComponents.h"
#include "net/NetComponents.h"
#include "physics/PhysicsComponents.h"
#include "physics/SoftBodyComponents.h"
#include "scene/GameplayKeyImport.h"
#include "scene/gameplay_keys_fixture.h"
#include "script/ScriptComponents.h"

namespace qs::test {
namespace {

// Loads levels of named nodes and checks the components made from their gameplay keys, from
// teleporters to scripts. Most components need a key of their own to appear, and their other keys
// then fill in, fall back or are clamped; driven vehicles are different, as they also receive a
// script and replication. Each test loads all its cases at once and looks them up by name. This
// helper compares rotations by the size of their dot product, because q and -q are the same
// rotation and comparing components would reject one of them.
void ExpectQuat(const glm::quat& got, const glm::quat& want) {
  EXPECT_NEAR(std::abs(glm::dot(got, want)), 1.0f, 1e-5f) << got.w << " " << got.x << " " << got.y << " " << got.z;
}

// Most cases change one thing from Defaults, so a failure names the rule. The position decides
// whether the rotation is read at all, and the level decides which key supplies the target.
TEST_F(GameplayKeysTest, TeleportersReadTheirDestinationPositionAndTurnsFromBlender) {
  // Cosine and sine of 45 degrees, the half angle of a quarter turn. It matches the 0.70710678
  // written in the extras.
  const float h = std::sqrt(0.5f);
  LoadNodes({{"NotOne", R"({"qs_teleport": false, "qs_teleport_target": "X"})"},
             {"Defaults", R"({"qs_teleport": true})"},
             {"Local", R"({"qs_teleport": true, "qs_teleport_target": "Exit", "qs_teleport_spawn": "Ignored"})"},
             {"Away", R"({"qs_teleport": 1, "qs_teleport_level": "cave.glb", "qs_teleport_target": "Exit"})"},
             {"AwaySpawn", R"({"qs_teleport": true, "qs_teleport_level": "cave.glb", "qs_teleport_spawn": "Mouth"})"},
             {"Placed", R"({"qs_teleport": true, "qs_teleport_pos": [1, 2, 3], "qs_teleport_rot": [0.70710678, 0, 0, 0.70710678]})"},
             {"FourNumbers", R"({"qs_teleport": true, "qs_teleport_pos": [1, 2, 3, 4], "qs_teleport_rot": [0.70710678, 0, 0, 0.70710678]})"},
             {"RotWithoutPos", R"({"qs_teleport": true, "qs_teleport_rot": [0.70710678, 0, 0, 0.70710678]})"},
             {"ShortRot", R"({"qs_teleport": true, "qs_teleport_pos": [1, 2, 3], "qs_teleport_rot": [1, 0, 0]})"},
             {"Flags", R"({"qs_teleport": true, "qs_teleport_keep": false, "qs_teleport_objects": 0,
                          "qs_teleport_cooldown": -2})"},
             {"WrongTypes", R"({"qs_teleport": true, "qs_teleport_target": 5, "qs_teleport_keep": "no",
                               "qs_teleport_cooldown": "soon", "qs_teleport_pos": [1, "a", 3]})"}});

  EXPECT_EQ(Get<Teleporter>(One("NotOne")), nullptr);
  const Teleporter& d = *Get<Teleporter>(One("Defaults"));
  EXPECT_EQ(d.target, "");
  EXPECT_EQ(d.level, "");
  EXPECT_FALSE(d.has_position);
  EXPECT_EQ(d.position, glm::vec3(0.0f));
  ExpectQuat(d.rotation, glm::quat(1, 0, 0, 0));
  EXPECT_TRUE(d.keep_velocity);
  EXPECT_TRUE(d.objects);
  EXPECT_FLOAT_EQ(d.cooldown, 0.5f);
  EXPECT_TRUE(d.enabled);

  // Without a level the target comes from qs_teleport_target and the spawn key is ignored. With a
  // level it is the reverse: AwaySpawn takes "Mouth", and Away is left empty although it has a
  // target.
  EXPECT_EQ(Get<Teleporter>(One("Local"))->target, "Exit");
  EXPECT_EQ(Get<Teleporter>(One("Away"))->target, "") << "the target is not read when a level is given";
  EXPECT_EQ(Get<Teleporter>(One("Away"))->level, "cave.glb");
  EXPECT_EQ(Get<Teleporter>(One("AwaySpawn"))->target, "Mouth");

  const Teleporter& placed = *Get<Teleporter>(One("Placed"));
  EXPECT_TRUE(placed.has_position);
  // Here (1, 2, 3) becomes (1, 3, -2). The rotation is given as w, x, y, z and its axis is turned
  // the same way, which moves h from the last place to the Y place.
  EXPECT_EQ(placed.position, glm::vec3(1, 3, -2)) << "a Blender point (x, y, z) is (x, z, -y)";
  // A quarter turn about Blender's up axis (Z) is a quarter turn about the engine's up axis (Y).
  ExpectQuat(placed.rotation, glm::quat(h, 0, h, 0));

  const Teleporter& four = *Get<Teleporter>(One("FourNumbers"));
  // Four numbers are not cut down to three as they are for a vehicle's eye. The position is
  // refused, and its rotation is dropped with it.
  EXPECT_FALSE(four.has_position);
  ExpectQuat(four.rotation, glm::quat(1, 0, 0, 0));
  // A rotation without a position is not read.
  ExpectQuat(Get<Teleporter>(One("RotWithoutPos"))->rotation, glm::quat(1, 0, 0, 0));
  // The other way round, a rotation of three numbers does not spoil a good position; only the turn
  // falls back to the identity.
  EXPECT_TRUE(Get<Teleporter>(One("ShortRot"))->has_position);
  ExpectQuat(Get<Teleporter>(One("ShortRot"))->rotation, glm::quat(1, 0, 0, 0));

  const Teleporter& flags = *Get<Teleporter>(One("Flags"));
  EXPECT_FALSE(flags.keep_velocity);
  EXPECT_FALSE(flags.objects);
  EXPECT_FLOAT_EQ(flags.cooldown, 0.0f) << "the cooldown is at least 0";

  const Teleporter& wrong = *Get<Teleporter>(One("WrongTypes"));
  EXPECT_EQ(wrong.target, "");
  // The string "no" is not a boolean, so the default true remains.
  EXPECT_TRUE(wrong.keep_velocity);
  EXPECT_FLOAT_EQ(wrong.cooldown, 0.5f);
  EXPECT_TRUE(wrong.has_position) << "three elements set the flag";
  EXPECT_EQ(wrong.position, glm::vec3(0.0f)) << "a non-number gives the default point";
}

// Three groups of keys share one level. Each group has a node with only its secondary keys, to
// show that these do not create the component.
TEST_F(GameplayKeysTest, CharacterAnimationReplicationAndNavigationAgents) {
  LoadNodes({{"Statue", R"({"qs_anim_run": "run", "qs_ai_speed": 9})"},
             {"Walker", R"({"qs_anim_walk": "walk"})"},
             {"Hero", R"({"qs_anim_idle": "idle", "qs_anim_walk": "walk", "qs_anim_run": "run", "qs_anim_jump": "jump",
                         "qs_anim_walk_speed": 1.1, "qs_anim_run_speed": "fast"})"},
             {"NullIdle", R"({"qs_anim_idle": false})"},
             {"Net", R"({"qs_replicate": true, "qs_net_id": 7})"},
             {"Negative", R"({"qs_replicate": 1, "qs_net_id": -5})"},
             {"FloatId", R"({"qs_replicate": true, "qs_net_id": 3.9})"},
             {"NotReplicated", R"({"qs_net_id": 7})"},
             {"Agent", R"({"qs_ai_agent": true})"},
             {"FastAgent", R"({"qs_ai_agent": true, "qs_ai_speed": 6, "qs_ai_radius": 0.6, "qs_ai_height": "tall"})"}});

  EXPECT_EQ(Get<CharacterAnimation>(One("Statue")), nullptr) << "only idle or walk make a character";
  const CharacterAnimation& walker = *Get<CharacterAnimation>(One("Walker"));
  // The clip that is not given stays empty; either idle or walk is enough for the component.
  EXPECT_EQ(walker.idle_clip, "");
  EXPECT_EQ(walker.walk_clip, "walk");
  EXPECT_FLOAT_EQ(walker.walk_speed, 1.4f);
  EXPECT_FLOAT_EQ(walker.run_speed, 4.0f);
  const CharacterAnimation& hero = *Get<CharacterAnimation>(One("Hero"));
  EXPECT_EQ(hero.idle_clip, "idle");
  EXPECT_EQ(hero.run_clip, "run");
  EXPECT_EQ(hero.jump_clip, "jump");
  EXPECT_FLOAT_EQ(hero.walk_speed, 1.1f);
  // "fast" is no number, so the run speed keeps its default of 4 while the walk speed beside it is
  // taken from the key.
  EXPECT_FLOAT_EQ(hero.run_speed, 4.0f);
  ASSERT_NE(Get<CharacterAnimation>(One("NullIdle")), nullptr) << "presence is enough, whatever the value";
  EXPECT_EQ(Get<CharacterAnimation>(One("NullIdle"))->idle_clip, "");

  EXPECT_EQ(Get<Replicated>(One("Net"))->net_id, 7u);
  // The source is the node's name, not a value from the extras.
  EXPECT_EQ(Get<Replicated>(One("Net"))->source, "Net");
  EXPECT_TRUE(Get<Replicated>(One("Net"))->parts.empty());
  // The id is unsigned, so a negative number becomes 0 rather than wrapping round to a huge one.
  // Fractions are cut: 3.9 gives 3.
  EXPECT_EQ(Get<Replicated>(One("Negative"))->net_id, 0u);
  EXPECT_EQ(Get<Replicated>(One("FloatId"))->net_id, 3u);
  EXPECT_EQ(Get<Replicated>(One("NotReplicated")), nullptr);

  // Statue has qs_ai_speed but no qs_ai_agent, so it gets no agent.
  EXPECT_EQ(Get<NavAgent>(One("Statue")), nullptr);
  const NavAgent& agent = *Get<NavAgent>(One("Agent"));
  EXPECT_FLOAT_EQ(agent.max_speed, 3.0f);
  EXPECT_FLOAT_EQ(agent.radius, 0.4f);
  EXPECT_FLOAT_EQ(agent.height, 1.8f);
  const NavAgent& fast = *Get<NavAgent>(One("FastAgent"));
  EXPECT_FLOAT_EQ(fast.max_speed, 6.0f);
  EXPECT_FLOAT_EQ(fast.radius, 0.6f);
  // The wrong type affects only its own field; speed and radius of the same node are taken.
  EXPECT_FLOAT_EQ(fast.height, 1.8f);
}

TEST_F(GameplayKeysTest, GraphAndRagdollTextsAreKeptAsGivenOrWrittenCompact) {
  LoadNodes({{"Inline", R"({"qs_anim_graph": {"states": ["idle", "läuft"], "a": 1}, "qs_ragdoll": {"bones": ["hip"]}})"},
             {"Text", R"({"qs_anim_graph": "{\"states\": [] }", "qs_ragdoll": "not json at all"})"},
             {"Number", R"({"qs_anim_graph": 4})"},
             {"Neither", "{}"}});
  // The JSON library keeps object members sorted by name, so "a" comes before "states" whatever
  // order the level had. Blanks are dropped, and the umlaut is written as itself rather than as an
  // escape.
  EXPECT_EQ(Get<AnimGraph>(One("Inline"))->source, "{\"a\":1,\"states\":[\"idle\",\"läuft\"]}");
  const RagdollRig& rig = *Get<RagdollRig>(One("Inline"));
  EXPECT_EQ(rig.json, "{\"bones\":[\"hip\"]}");
  // The import only stores the text. The definition is still empty and no attempt to build it has
  // been recorded.
  EXPECT_EQ(rig.def, nullptr);
  EXPECT_FALSE(rig.tried);
  EXPECT_EQ(Get<AnimGraph>(One("Text"))->source, "{\"states\": [] }") << "a string is the text itself";
  EXPECT_EQ(Get<RagdollRig>(One("Text"))->json, "not json at all") << "stored unparsed";
  // Any value that is not a string is written out as JSON, even one that cannot be a graph.
  EXPECT_EQ(Get<AnimGraph>(One("Number"))->source, "4");
  EXPECT_EQ(Get<AnimGraph>(One("Neither")), nullptr);
  EXPECT_EQ(Get<RagdollRig>(One("Neither")), nullptr);
}

TEST_F(GameplayKeysTest, ScriptsKeepTheirSourceAndDisplayName) {
  LoadNodes({{"Door", R"j({"qs_script": "print('door')"})j"},
             {"Gate", R"j({"qs_script": "x = 1", "qs_script_name": "Gate (gate.lua)"})j"},
             {"NoSource", R"j({"qs_script": "", "qs_script_name": "Lonely (lonely.lua)"})j"},
             {"WrongName", R"({"qs_script": "x = 2", "qs_script_name": 12})"}});
  EXPECT_EQ(Get<Script>(One("Door"))->name, "Door") << "the display name defaults to the entity's name";
  EXPECT_EQ(Get<Script>(One("Door"))->source, "print('door')");
  EXPECT_EQ(Get<Script>(One("Gate"))->name, "Gate (gate.lua)");
  // An empty source counts as no script, even though a display name is given.
  EXPECT_EQ(Get<Script>(One("NoSource")), nullptr);
  // A name that is not a string is treated like a missing one, so the entity's name is used.
  EXPECT_EQ(Get<Script>(One("WrongName"))->name, "WrongName");
}

// The script depends on the kind and on who drives. Planes and rockets get aircraft.lua, and a
// drivable horse gets horse.lua. A horse driven only by the AI gets vehicle.lua like the wheeled
// and tracked kinds. With neither driver there is no script.
TEST_F(GameplayKeysTest, VehiclesThatAreDrivenGetReplicationAndTheirBuiltInScript) {
  struct Case {
    const char* name;
    const char* kind;
    bool drivable;
    bool ai;
    const char* script;  // null: no script
  };
  const Case cases[] = {
      {"Car", "car", true, false, "vehicle.lua"},
      {"Bike", "motorbike", false, true, "vehicle.lua"},
      {"Tank", "tracked", true, true, "vehicle.lua"},
      {"Parked", "car", false, false, nullptr},
      {"Horse", "horse", true, false, "horse.lua"},
      {"Packhorse", "horse", false, true, "vehicle.lua"},
      {"Wild", "horse", false, false, nullptr},
      {"Plane", "plane", true, false, "aircraft.lua"},
      {"Drone", "plane", false, true, "aircraft.lua"},
      {"Rocket", "rocket", true, false, "aircraft.lua"},
      {"Museum", "rocket", false, false, nullptr},
  };
  std::vector<NodeCase> nodes;
  // The flags are pasted in as JSON words, since the extras are text and the table holds C++
  // booleans.
  for (const Case& c : cases)
    nodes.push_back({c.name, std::string(R"({"qs_vehicle": true, "qs_vehicle_kind": ")") + c.kind +
                                 R"(", "qs_vehicle_drivable": )" + (c.drivable ? "true" : "false") +
                                 R"(, "qs_vehicle_ai": )" + (c.ai ? "true" : "false") + "}"});
  // Drivable, so it would get vehicle.lua if it did not bring its own source.
  nodes.push_back({"OwnScript", R"j({"qs_vehicle": true, "qs_vehicle_drivable": true, "qs_script": "drive()"})j"});
  LoadNodes(nodes);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Entity e = One(c.name);
    const Script* script = Get<Script>(e);
    const Replicated* replicated = Get<Replicated>(e);
    // A vehicle that nobody drives gets neither component, so replication is tied to being driven
    // and not to being a vehicle.
    if (!c.script) {
      EXPECT_EQ(script, nullptr);
      EXPECT_EQ(replicated, nullptr);
      continue;
    }
    ASSERT_NE(script, nullptr);
    // For example "Car (vehicle.lua, built in)". The text in the brackets does not end in .lua, so
    // it does not read as the name of a script file.
    EXPECT_EQ(script->name, std::string(c.name) + " (" + c.script + ", built in)");
    // The source is the full built-in text and not a reference to it by name, so the entity
    // carries its script like any other.
    EXPECT_EQ(script->source, std::string(FindBuiltInScript(c.script)));
    EXPECT_FALSE(script->source.empty());
    ASSERT_NE(replicated, nullptr) << "a driven vehicle is always replicated";
    EXPECT_EQ(replicated->source, c.name);
    // No qs_net_id was given, so the id stays 0.
    EXPECT_EQ(replicated->net_id, 0u);
  }
  EXPECT_EQ(Get<Script>(One("OwnScript"))->source, "drive()") << "a script of its own wins";
  EXPECT_EQ(Get<Script>(One("OwnScript"))->name, "OwnScript");
}

}  // namespace
}  // namespace qs::test
