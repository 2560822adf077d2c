// The key families of a level's nodes beyond rendering: rigid bodies, vehicles and breakables,
// teleporters, characters, replication, animation graphs, ragdolls, navigation agents and scripts;
// and the importer's services around them: animation clips, script copies and the built-in vehicle
// scripts, virtual geometry, and the loading of model references.
//
// The node walk (NodeImport.cpp) calls each family with the node's context at its place in the
// walk; every key is read through the typed reads of scene/Extras.h, so an absent key or a value of
// the wrong type gives the default silently. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec4.hpp>
#include <nlohmann/json_fwd.hpp>

#include "scene/Registry.h"

namespace tinygltf {
class Model;
}  // namespace tinygltf

namespace qs {

class GltfImporter;
class Scene;
struct NodeContext;
struct ModelReference;

// ---- physics and vehicle keys (PhysicsKeys.cpp) ----

// Reads the rigid-body keys of a node with a mesh that is no decal, or of a sprite, and adds the
// qs::PhysicsBody unless its kind is none or the node is a player-model part, a wheel or cloth; a
// trigger's renderer stops casting shadows and hides unless `qs_visible` says otherwise.
void ImportBodyKeys(const GltfImporter& importer, Scene& scene, const NodeContext& ctx);
// With `qs_vehicle` true adds the qs::Vehicle (route, gaits) and, for a horse with gaits, its
// qs::GaitAnimation; nothing otherwise.
void ImportVehicleKeys(Scene& scene, const NodeContext& ctx);
// Adds qs::Breakable for `qs_breakable` and qs::BreakablePiece for `qs_piece`; nothing otherwise.
void ImportBreakableKeys(Scene& scene, const NodeContext& ctx);

// ---- gameplay keys (GameplayKeys.cpp) ----

// Teleporter, character animation, replication, animation graph, ragdoll, navigation agent and
// script, in that order; a drivable or computer-driven vehicle is replicated and, without a script
// of its own, gets its built-in one. levelFolder is where the script-copy check looks for files.
void ImportGameplayKeys(Scene& scene, const NodeContext& ctx, const std::string& levelFolder);

// ---- level scripts (ScriptImport.cpp) ----

// One built-in Lua script carried inside the program (src/scripts/), sorted by file name.
struct BuiltInScript {
  const char* name;
  size_t nameSize;
  const char* text;
  size_t textSize;

  std::string_view Name() const { return {name, nameSize}; }
  std::string_view Text() const { return {text, textSize}; }
};

// Every built-in script, in name order; any thread may read it.
extern const std::span<const BuiltInScript> BuiltInScripts;

// The text of the built-in script with that file name; empty when there is none.
std::string_view FindBuiltInScript(std::string_view fileName);

// The text without carriage returns and without trailing line feeds and blanks.
std::string NormalizeScriptText(const std::string& text);

// Compares an embedded script with the file of the same name in the level's "scripts" folder, its
// parent's "scripts" folder or the level folder (the first that opens); warns once per file and
// process when they differ beyond line endings and trailing blanks. Nothing for a name without
// ".lua" or when no file is found.
void CheckScriptCopy(const std::string& levelFolder, const std::string& name, const std::string& text);

// ---- model references (ModelReferences.cpp) ----

// Loads each reference's file under its entity (skipping entities that died), names a single root
// after the reference and its entity "<name>.model", clears the network ids inside; "Model %s didn't
// load" for a file that gives no roots. Does nothing four calls deep, which ends reference cycles.
void ResolveModelReferences(Scene& scene, const std::vector<ModelReference>& references);

// ---- animations (AnimationImport.cpp) ----

// Appends a clip for every glTF animation that keeps a channel, with its sorted `qs_anim_events`
// from the scene extras, and stores every animated entity's imported transform as its rest pose.
// Malformed channels and events are skipped silently.
void ImportAnimations(Scene& scene, const tinygltf::Model& document, const std::map<int32_t, Entity>& nodeEntities,
                      const nlohmann::json& sceneExtras);

}  // namespace qs
