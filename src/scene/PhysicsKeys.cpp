// The node keys that give a level object its rigid body, make it a vehicle (with gaits for horses)
// or a breakable. Only the components are filled here; physics builds from them at level start.
#include <tiny_gltf.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "anim/AnimComponents.h"
#include "app/core/FiniteGate.h"
#include "physics/PhysicsComponents.h"
#include "scene/Extras.h"
#include "scene/GameplayKeyImport.h"
#include "scene/GltfImporter.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// Kilograms: a body lighter or heavier than this tunnels through the floor or stalls the solver.
constexpr double kLeastMass = 1e-6, kMostMass = 1e6;
constexpr double kMostFriction = 100.0;  // far past rubber on concrete; the solver still converges

// "static" has no test of its own: it falls through to 0, and so does a misspelt word, so an
// unknown kind imports as a static body. The numbers must match BodyKind, since ImportBodyKeys
// compares them with its values.
uint32_t BodyKindOf(const std::string& text) {
  if (text == "dynamic") return 1;
  if (text == "kinematic") return 2;
  if (text == "trigger") return 3;
  if (text == "none") return 4;
  return 0;
}

// 0 stands for "mesh", the default ImportBodyKeys passes for bodies that aren't dynamic, and for
// any word not listed.
uint32_t ShapeOf(const std::string& text) {
  if (text == "convex") return 1;
  if (text == "box") return 2;
  if (text == "sphere") return 3;
  if (text == "capsule") return 4;
  return 0;
}

// Any text not listed gives 0, so a misspelt lock sets none of the four modes.
uint8_t PlaneLockOf(const std::string& text) {
  if (text == "plane") return 1;
  if (text == "fixed") return 2;
  if (text == "top") return 3;
  if (text == "top_fixed") return 4;
  return 0;
}

// "car", the default the import passes, and unknown words both give 0.
uint32_t VehicleKindOf(const std::string& text) {
  if (text == "motorbike") return 1;
  if (text == "tracked") return 2;
  if (text == "horse") return 3;
  if (text == "plane") return 4;
  if (text == "rocket") return 5;
  return 0;
}

// These two must equal what VehicleKindOf returns for "horse" and "rocket"; renumbering there
// without changing them would give the rocket defaults and the gait clips to the wrong vehicles.
constexpr uint32_t kVehicleHorse = 3;
constexpr uint32_t kVehicleRocket = 5;

// Reads the route from one flat list, x, y, z after each other. A missing key, a value that isn't
// a list or fewer than three entries gives an empty route.
std::vector<glm::vec3> ReadRoute(const nlohmann::json& extras) {
  std::vector<glm::vec3> route;
  if (!extras.is_object()) return route;
  const auto it = extras.find("qs_vehicle_route");
  if (it == extras.end() || !it->is_array() || it->size() < 3) return route;
  const nlohmann::json& list = *it;
  // Only whole groups are read: with 7 entries k stops after 1 (3 * 2 + 2 = 8 is past the end),
  // giving two points and ignoring the seventh entry.
  for (size_t k = 0; 3 * k + 2 < list.size(); ++k) {
    const nlohmann::json& x = list[3 * k];
    const nlohmann::json& y = list[3 * k + 1];
    const nlohmann::json& z = list[3 * k + 2];
    // A group with a non-number in it is left out; the level still loads.
    if (!x.is_number() || !y.is_number() || !z.is_number()) continue;
    route.emplace_back(x.get<float>(), y.get<float>(), z.get<float>());
  }
  return route;
}

// Reads an object whose keys are clip names and whose values are either one speed or a pair
// [speed, second speed]. The result runs from slowest to fastest, whatever the order in the file.
std::vector<Vehicle::Gait> ReadGaits(const nlohmann::json& extras) {
  std::vector<Vehicle::Gait> gaits;
  if (!extras.is_object()) return gaits;
  const auto it = extras.find("qs_vehicle_gaits");
  if (it == extras.end() || !it->is_object()) return gaits;
  for (const auto& [clip, value] : it->items()) {
    Vehicle::Gait gait;
    gait.name = clip;
    if (value.is_number()) {
      // The floor keeps a zero or negative speed from getting through: 0 becomes 0.1, and the
      // second speed then copies the raised value.
      gait.speed = std::max(0.1f, value.get<float>());
      gait.second_speed = gait.speed;
    } else if (value.is_array() && value.size() == 2 && value[0].is_number() && value[1].is_number()) {
      gait.speed = std::max(0.1f, value[0].get<float>());
      const float rate = value[1].get<float>();
      // A second speed of zero or less falls back to the first: [4, 0] gives 4 and 4, while [4, 3]
      // keeps 3.
      gait.second_speed = rate > 0.0f ? rate : gait.speed;
    } else {
      // Any other form, such as a string or a list of three, drops this gait only; the rest are
      // still read.
      continue;
    }
    gaits.push_back(std::move(gait));
  }
  // Stable, so gaits of equal speed keep the order the JSON object listed them in.
  std::stable_sort(gaits.begin(), gaits.end(),
                   [](const Vehicle::Gait& a, const Vehicle::Gait& b) { return a.speed < b.speed; });
  return gaits;
}

}  // namespace

// Needs ctx.extras to be set, while ctx.node may be null. The kind is settled first, because the
// default shape, the mass limits and the bone rule all depend on it.
void ImportBodyKeys(const GltfImporter& importer, Scene& scene, const NodeContext& ctx) {
  const nlohmann::json& x = *ctx.extras;
  const bool skinned = ctx.node && ctx.node->skin >= 0;
  // Without the key, a node with a mesh and no skin becomes static; skinned nodes and nodes
  // without a mesh get no body.
  const std::string kindText = ExtraString(x, "qs_body", (skinned || !ctx.has_mesh) ? "none" : "static");

  PhysicsBody body;
  body.kind = BodyKindOf(kindText);
  body.shape = ShapeOf(ExtraString(x, "qs_shape", kindText == "dynamic" ? "convex" : "mesh"));
  body.mass = ExtraFloat(x, "qs_mass", 1.0f);
  // Mass is limited for dynamic bodies only; other kinds keep the number as read.
  if (body.kind == static_cast<uint32_t>(BodyKind::Dynamic)) {
    body.mass = LevelNumbers().Clamp("qs_mass", body.mass, kLeastMass, kMostMass);
  }
  // Negative friction and restitution above 1 add energy at every contact: a box would bounce
  // higher each time.
  body.friction = LevelNumbers().Clamp("qs_friction", ExtraFloat(x, "qs_friction", 0.6f), 0.0, kMostFriction);
  body.restitution = LevelNumbers().Clamp("qs_restitution", ExtraFloat(x, "qs_restitution", 0.1f), 0.0, 1.0);
  body.grabbable = ExtraBool(x, "qs_grabbable", true);
  body.nav_ignore = ExtraBool(x, "qs_nav_ignore", false);
  body.plane_lock = PlaneLockOf(ExtraString(x, "qs_lock_2d", ""));

  // Objects hung on a bone get no static collider; kinematic ones follow the bone.
  if (importer.HasJointAncestor(ctx.index)) {
    if (body.kind == static_cast<uint32_t>(BodyKind::Static)) body.kind = static_cast<uint32_t>(BodyKind::None);
    if (body.kind == static_cast<uint32_t>(BodyKind::Kinematic)) body.on_bone = true;
  }

  // Nodes with one of these flags get no PhysicsBody here, even when qs_body names a kind.
  const bool physicsElsewhere = ExtraBool(x, "qs_player_model", false) || ExtraBool(x, "qs_wheel", false) ||
                                ExtraBool(x, "qs_cloth", false);
  // Tested after the bone rule above, so a static body turned to None there adds no component.
  if (body.kind != static_cast<uint32_t>(BodyKind::None) && !physicsElsewhere)
    scene.registry.EmplaceOrReplace<PhysicsBody>(ctx.entity, body);

  // Depends on the MeshRenderer already being on the entity; without one nothing is hidden.
  if (body.kind == static_cast<uint32_t>(BodyKind::Trigger)) {
    if (MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(ctx.entity)) {
      renderer->cast_shadows = false;
      // Only the key's presence counts here: with qs_visible given, true or false, this line
      // leaves the renderer's flag alone.
      if (!HasExtra(x, "qs_visible")) renderer->visible = false;
    }
  }
}

void ImportVehicleKeys(Scene& scene, const NodeContext& ctx) {
  const nlohmann::json& x = *ctx.extras;
  if (!ExtraBool(x, "qs_vehicle", false)) return;

  Vehicle vehicle;
  vehicle.kind = VehicleKindOf(ExtraString(x, "qs_vehicle_kind", "car"));
  const bool rocket = vehicle.kind == kVehicleRocket;
  // From here on, limits written as std::max are floors: a lower number in the level is raised to
  // them, such as a negative thrust to 0. Values without one are taken as read.
  vehicle.thrust = std::max(0.0f, ExtraFloat(x, "qs_vehicle_thrust", rocket ? 2.0f : 0.5f));
  vehicle.top_speed = std::max(10.0f, ExtraFloat(x, "qs_vehicle_top_speed", 300.0f));
  vehicle.takeoff_speed = std::max(5.0f, ExtraFloat(x, "qs_vehicle_takeoff_speed", 120.0f));
  vehicle.turn_rate = std::max(1.0f, ExtraFloat(x, "qs_vehicle_turn_rate", rocket ? 60.0f : 90.0f));
  vehicle.fuel = std::max(0.0f, ExtraFloat(x, "qs_vehicle_fuel", 0.0f));
  vehicle.torque = ExtraFloat(x, "qs_vehicle_torque", 500.0f);
  vehicle.max_rpm = ExtraFloat(x, "qs_vehicle_max_rpm", 6000.0f);
  vehicle.gearing = std::max(0.1f, ExtraFloat(x, "qs_vehicle_gearing", 1.0f));
  vehicle.steer_angle = ExtraFloat(x, "qs_vehicle_steer", 30.0f);
  vehicle.four_wheel_drive = ExtraBool(x, "qs_vehicle_4wd", false);
  vehicle.suspension = ExtraFloat(x, "qs_vehicle_suspension", 0.3f);
  vehicle.stiffness = ExtraFloat(x, "qs_vehicle_stiffness", 1.5f);
  vehicle.damping = ExtraFloat(x, "qs_vehicle_damping", 0.5f);
  vehicle.grip = ExtraFloat(x, "qs_vehicle_grip", 1.0f);
  vehicle.drivable = ExtraBool(x, "qs_vehicle_drivable", false);
  vehicle.driver_eye = ExtraVec3(x, "qs_vehicle_eye", glm::vec3(0.0f, 0.0f, 1.2f));  // kept in Blender's frame
  vehicle.ai = ExtraBool(x, "qs_vehicle_ai", false);
  vehicle.ai_speed = ExtraFloat(x, "qs_vehicle_ai_speed", 0.0f);
  vehicle.route_loop = ExtraBool(x, "qs_vehicle_route_loop", true);
  vehicle.route = ReadRoute(x);
  vehicle.gaits = ReadGaits(x);

  // Gaits are read for every kind, but only a horse with at least one usable gait gets the
  // animation component.
  if (vehicle.kind == kVehicleHorse && !vehicle.gaits.empty()) {
    GaitAnimation gaits;
    // The three lists run in parallel: the same index in each is the same gait, slowest first as
    // ReadGaits sorted them.
    for (const Vehicle::Gait& gait : vehicle.gaits) {
      gaits.gait_clips.push_back(gait.name);
      gaits.gait_speeds.push_back(gait.speed);
      gaits.gait_rates.push_back(gait.second_speed);
    }
    gaits.stand_clip = ExtraString(x, "qs_vehicle_stand", "");
    scene.registry.EmplaceOrReplace<GaitAnimation>(ctx.entity, std::move(gaits));
  }
  // Comes last because the move empties vehicle, whose gaits the loop above still reads.
  scene.registry.EmplaceOrReplace<Vehicle>(ctx.entity, std::move(vehicle));
}

// The two flags are independent: a node may be breakable, a piece, both or neither. A piece
// carries no values from the keys.
void ImportBreakableKeys(Scene& scene, const NodeContext& ctx) {
  const nlohmann::json& x = *ctx.extras;
  if (ExtraBool(x, "qs_breakable", false)) {
    Breakable breakable;
    breakable.strength = ExtraFloat(x, "qs_break_strength", 80.0f);
    breakable.piece_lifetime = ExtraFloat(x, "qs_break_lifetime", 10.0f);
    scene.registry.EmplaceOrReplace<Breakable>(ctx.entity, breakable);
  }
  if (ExtraBool(x, "qs_piece", false)) scene.registry.EmplaceOrReplace<BreakablePiece>(ctx.entity);
}

}  // namespace qs
