// The node keys that make a level object a teleporter, an animated character, a replicated network
// object, the holder of an animation graph or a ragdoll rig, a navigation agent or the owner of a
// script, and the built-in script a vehicle gets when it brings none.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "anim/AnimComponents.h"
#include "nav/NavComponents.h"
#include "net/NetComponents.h"
#include "physics/PhysicsComponents.h"
#include "physics/SoftBodyComponents.h"
#include "scene/Extras.h"
#include "scene/GameplayKeyImport.h"
#include "scene/GltfImporter.h"
#include "scene/Scene.h"
#include "script/ScriptComponents.h"

namespace qs {

namespace {

// Values of `Vehicle::kind` that `BuiltInScriptFor` tells apart; a driven vehicle of some other
// kind gets vehicle.lua.
constexpr uint32_t kVehicleHorse = 3;
constexpr uint32_t kVehiclePlane = 4;
constexpr uint32_t kVehicleRocket = 5;

// Falls back to "Node" for an entity without a `NameComponent`, so replication and script names
// never start from a null pointer.
std::string EntityName(const Scene& scene, Entity e) {
  const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
  return name ? name->name : std::string("Node");
}

void ImportTeleporter(Scene& scene, const NodeContext& ctx) {
  const nlohmann::json& x = *ctx.extras;
  if (!ExtraBool(x, "qs_teleport", false)) return;
  Teleporter t;
  t.level = ExtraString(x, "qs_teleport_level", "");
  // The level decides which key names the target: with a level set, only `qs_teleport_spawn` is
  // read and `qs_teleport_target` is ignored; without one it is the reverse.
  t.target = t.level.empty() ? ExtraString(x, "qs_teleport_target", "") : ExtraString(x, "qs_teleport_spawn", "");
  const auto pos = x.is_object() ? x.find("qs_teleport_pos") : x.end();
  // Anything but an array of exactly three leaves `has_position` unset, and the rotation is then
  // not read either, since it only counts together with a position.
  if (pos != x.end() && pos->is_array() && pos->size() == 3) {
    t.has_position = true;
    t.position = BlenderPoint(ExtraVec3(x, "qs_teleport_pos", glm::vec3(0.0f)));
    float wxyz[4];
    // All four numbers must be there, w first; otherwise the rotation keeps the component's own
    // default.
    if (ExtraExactNumbers(x, "qs_teleport_rot", 4, wxyz))
      t.rotation = BlenderRotation(glm::vec4(wxyz[0], wxyz[1], wxyz[2], wxyz[3]));
  }
  t.keep_velocity = ExtraBool(x, "qs_teleport_keep", true);
  t.objects = ExtraBool(x, "qs_teleport_objects", true);
  // A negative cooldown becomes 0, an absent one 0.5.
  t.cooldown = std::max(0.0f, ExtraFloat(x, "qs_teleport_cooldown", 0.5f));
  scene.registry.EmplaceOrReplace<Teleporter>(ctx.entity, std::move(t));
}

void ImportCharacterAnimation(Scene& scene, const NodeContext& ctx) {
  const nlohmann::json& x = *ctx.extras;
  // An idle or a walk clip is what makes a character; a node with only run or jump keys gets no
  // component.
  if (!HasExtra(x, "qs_anim_idle") && !HasExtra(x, "qs_anim_walk")) return;
  CharacterAnimation a;
  a.idle_clip = ExtraString(x, "qs_anim_idle", "");
  a.walk_clip = ExtraString(x, "qs_anim_walk", "");
  a.run_clip = ExtraString(x, "qs_anim_run", "");
  a.jump_clip = ExtraString(x, "qs_anim_jump", "");
  a.walk_speed = ExtraFloat(x, "qs_anim_walk_speed", 1.4f);
  a.run_speed = ExtraFloat(x, "qs_anim_run_speed", 4.0f);
  scene.registry.EmplaceOrReplace<CharacterAnimation>(ctx.entity, std::move(a));
}

// Accepts null, so callers can pass the result of `TryGet` straight in.
bool DrivenVehicle(const Vehicle* vehicle) { return vehicle && (vehicle->drivable || vehicle->ai); }

void ImportReplication(Scene& scene, const NodeContext& ctx) {
  const nlohmann::json& x = *ctx.extras;
  // A driven vehicle is replicated even when `qs_replicate` is explicitly false. The `Vehicle`
  // must already be on the entity here, so the vehicle keys have to be imported before these.
  if (!ExtraBool(x, "qs_replicate", false) && !DrivenVehicle(scene.registry.TryGet<Vehicle>(ctx.entity))) return;
  Replicated r;
  // Clamped before the cast, because -1 would otherwise wrap to 4294967295; a negative id ends up
  // as 0, the same as an absent one.
  r.net_id = static_cast<uint32_t>(std::max(0, ExtraInt(x, "qs_net_id", 0)));
  r.source = EntityName(scene, ctx.entity);
  scene.registry.EmplaceOrReplace<Replicated>(ctx.entity, std::move(r));
}

// A string is the text itself; anything else (the add-on's inline object) becomes compact JSON.
std::string JsonText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Indent -1 keeps the JSON on one line, and the replace handler swaps invalid UTF-8 for a
  // replacement character where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ImportGraphAndRagdoll(Scene& scene, const NodeContext& ctx) {
  const nlohmann::json& x = *ctx.extras;
  // `HasExtra` has to come first: the extras are const, and `operator[]` on a const object must
  // not be asked for a key that isn't there.
  if (HasExtra(x, "qs_anim_graph")) scene.registry.EmplaceOrReplace<AnimGraph>(ctx.entity, AnimGraph{JsonText(x["qs_anim_graph"])});
  if (HasExtra(x, "qs_ragdoll")) {
    RagdollRig rig;
    rig.json = JsonText(x["qs_ragdoll"]);
    scene.registry.EmplaceOrReplace<RagdollRig>(ctx.entity, std::move(rig));
  }
}

void ImportNavAgent(Scene& scene, const NodeContext& ctx) {
  const nlohmann::json& x = *ctx.extras;
  if (!ExtraBool(x, "qs_ai_agent", false)) return;
  NavAgent agent;
  agent.max_speed = ExtraFloat(x, "qs_ai_speed", 3.0f);
  agent.radius = ExtraFloat(x, "qs_ai_radius", 0.4f);
  agent.height = ExtraFloat(x, "qs_ai_height", 1.8f);
  scene.registry.EmplaceOrReplace<NavAgent>(ctx.entity, agent);
}

// The file name inside the display name's last parentheses when they close it, else empty.
std::string ScriptFileOf(const std::string& displayName) {
  // Searching from the end picks the last pair: "Door (old) (door.lua)" gives "door.lua".
  // "door.lua" without parentheses, or "(door.lua) copy" with text after them, gives an empty
  // name.
  const size_t open = displayName.rfind('(');
  const size_t close = displayName.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 1 != displayName.size() || close < open)
    return {};
  return displayName.substr(open + 1, close - open - 1);
}

// The built-in script file for a vehicle, or null when it gets none.
const char* BuiltInScriptFor(const Vehicle& vehicle) {
  // Only a horse that can be ridden gets horse.lua; one that is merely computer-driven passes this
  // test and ends at vehicle.lua.
  if (vehicle.kind == kVehicleHorse && vehicle.drivable) return "horse.lua";
  if (!vehicle.drivable && !vehicle.ai) return nullptr;
  if (vehicle.kind == kVehiclePlane || vehicle.kind == kVehicleRocket) return "aircraft.lua";
  return "vehicle.lua";
}

void ImportScript(Scene& scene, const NodeContext& ctx, const std::string& levelFolder) {
  const nlohmann::json& x = *ctx.extras;
  const std::string entityName = EntityName(scene, ctx.entity);
  // An empty script counts as none, so such a vehicle still gets its built-in one below.
  const std::string source = ExtraString(x, "qs_script", "");
  if (!source.empty()) {
    // Without a display name the entity's name stands in, and it too is searched for a file name
    // in parentheses.
    const std::string displayName = ExtraString(x, "qs_script_name", entityName);
    const std::string file = ScriptFileOf(displayName);
    // The check only warns; the embedded text is what gets stored, whatever the file on disk
    // holds.
    if (!file.empty()) CheckScriptCopy(levelFolder, file, source);
    scene.registry.EmplaceOrReplace<Script>(ctx.entity, Script{displayName, source});
    return;
  }
  const Vehicle* vehicle = scene.registry.TryGet<Vehicle>(ctx.entity);
  if (!vehicle) return;
  const char* file = BuiltInScriptFor(*vehicle);
  if (!file) return;
  // An entity "Cart" with a plain drivable vehicle gets the name "Cart (vehicle.lua, built in)".
  // The text is copied into the component, and is empty if no built-in script has that file name.
  Script script{entityName + " (" + file + ", built in)", std::string(FindBuiltInScript(file))};
  scene.registry.EmplaceOrReplace<Script>(ctx.entity, std::move(script));
}

}  // namespace

// Replication and the script step look up the entity's `Vehicle`, so this must run after
// `ImportVehicleKeys` for the same node.
void ImportGameplayKeys(Scene& scene, const NodeContext& ctx, const std::string& levelFolder) {
  ImportTeleporter(scene, ctx);
  ImportCharacterAnimation(scene, ctx);
  ImportReplication(scene, ctx);
  ImportGraphAndRagdoll(scene, ctx);
  ImportNavAgent(scene, ctx);
  ImportScript(scene, ctx, levelFolder);
}

}  // namespace qs
