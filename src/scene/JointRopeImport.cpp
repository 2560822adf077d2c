// Joints and ropes from a node's keys: a joint names the two bodies it holds together and its
// limits; a rope's path and look are handed straight to the scene's rope hook (the rope builder).
#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/core/Log.h"
#include "physics/PhysicsComponents.h"
#include "scene/EffectKeyImport.h"
#include "scene/Extras.h"
#include "scene/GltfImporter.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// Indexed by the joint's type number.
constexpr std::array<const char*, 9> kJointTypes = {"fixed",   "point",   "hinge", "slider",  "piston",
                                                    "cone",    "generic", "motor", "distance"};

}  // namespace

// The joint key counts by being present, the rope key only when it is true; one node may carry
// both.
void ImportJointAndRopeKeys(Scene& scene, const NodeContext& ctx) {
  if (HasExtra(*ctx.extras, "qs_joint")) ImportJoint(scene, ctx.entity, *ctx.extras);
  if (ExtraBool(*ctx.extras, "qs_rope", false)) ImportRope(scene, ctx.entity, *ctx.extras);
}

// The bodies are stored by name and not looked up here, so a joint may name objects that the walk
// hasn't reached yet.
void ImportJoint(Scene& scene, Entity entity, const nlohmann::json& x) {
  const std::string type = ExtraString(x, "qs_joint", "point");
  const auto match = std::find_if(kJointTypes.begin(), kJointTypes.end(), [&](const char* t) { return type == t; });
  // An unknown type is logged and the entity gets no `Joint`, rather than falling back to "point".
  if (match == kJointTypes.end()) {
    const NameComponent* name = scene.registry.TryGet<NameComponent>(entity);
    Log("warn ", "%s: no joint type %s", name ? name->name.c_str() : "", type.c_str());
    return;
  }
  Joint joint;
  // The position in `kJointTypes` is the stored type, so "hinge" gives 2; reordering that list
  // would change the meaning of every joint.
  joint.type = static_cast<uint32_t>(match - kJointTypes.begin());
  joint.body_a = ExtraString(x, "qs_joint_a", "");
  joint.body_b = ExtraString(x, "qs_joint_b", "");
  // A joint with one named body always names it first.
  if (joint.body_a.empty()) std::swap(joint.body_a, joint.body_b);

  // Both flags start false, so a range the keys don't give stays marked as absent.
  bool angular = false, linear = false;
  ExtraRange(x, "qs_joint_ang", angular, joint.angular_low, joint.angular_high);
  ExtraRange(x, "qs_joint_lin", linear, joint.linear_low, joint.linear_high);
  joint.has_angular_range = angular;
  joint.has_linear_range = linear;
  // The defaults are inverted on purpose of telling absence apart: lower 1 above upper 0 can't be
  // confused with a real range such as 0 to 0. The angular pair below follows the same pattern.
  joint.linear_lower = ExtraVec3(x, "qs_joint_lin_lo", glm::vec3(1.0f));
  joint.linear_upper = ExtraVec3(x, "qs_joint_lin_hi", glm::vec3(0.0f));
  joint.angular_lower = ExtraVec3(x, "qs_joint_ang_lo", glm::vec3(1.0f));
  joint.angular_upper = ExtraVec3(x, "qs_joint_ang_hi", glm::vec3(0.0f));
  joint.spring_stiffness = ExtraVec3(x, "qs_joint_spring_k", glm::vec3(0.0f));
  joint.spring_damping = ExtraVec3(x, "qs_joint_spring_d", glm::vec3(0.0f));
  joint.swing = ExtraFloat(x, "qs_joint_swing", 45.0f);
  joint.twist = ExtraFloat(x, "qs_joint_twist", 0.0f);
  joint.motor_target = ExtraFloat(x, "qs_joint_motor", 0.0f);
  // Negative motor and break strengths are raised to 0, while the motor target keeps its sign.
  joint.motor_max = std::max(0.0f, ExtraFloat(x, "qs_joint_motor_max", 0.0f));
  joint.break_strength = std::max(0.0f, ExtraFloat(x, "qs_joint_break", 0.0f));
  joint.collide = ExtraBool(x, "qs_joint_collide", false);
  joint.enabled = ExtraBool(x, "qs_joint_enabled", true);
  scene.registry.EmplaceOrReplace<Joint>(entity, std::move(joint));
}

void ImportRope(Scene& scene, Entity entity, const nlohmann::json& extras) {
  // Without a hook installed the rope is dropped silently and its keys aren't even read.
  if (scene.import_hooks.rope) scene.import_hooks.rope(scene, entity, ReadRopeKeys(extras));
}

// Works on the extras alone and touches no scene, so the result depends only on the keys.
RopeDesc ReadRopeKeys(const nlohmann::json& x) {
  RopeDesc rope;
  const std::vector<float> points = ExtraNumberGroups(x, "qs_rope_points", 3);
  // Steps through whole triples only: six numbers give two points, and an incomplete group at the
  // end would never be read past the list.
  for (size_t i = 0; i + 3 <= points.size(); i += 3)
    rope.points.push_back(BlenderPoint(glm::vec3(points[i], points[i + 1], points[i + 2])));
  // Any style other than exactly "chain" gives a rope.
  rope.chain = ExtraString(x, "qs_rope_style", "rope") == "chain";
  // The lower bounds here and below keep radius, segment length and mass above zero: a radius of 0
  // becomes 0.002.
  rope.radius = std::max(0.002f, ExtraFloat(x, "qs_rope_radius", 0.03f));
  rope.segment_length = std::max(0.01f, ExtraFloat(x, "qs_rope_segment", 0.15f));
  rope.mass = std::max(0.001f, ExtraFloat(x, "qs_rope_mass", 0.4f));
  // Held between 1 and 170, so 0 becomes 1 and 200 becomes 170.
  rope.bend_angle = std::clamp(ExtraFloat(x, "qs_rope_bend", 60.0f), 1.0f, 170.0f);
  rope.start_object = ExtraString(x, "qs_rope_start", "");
  rope.end_object = ExtraString(x, "qs_rope_end", "");
  // With neither key given, the rope is pinned at its start and not at its end.
  rope.pin_start = ExtraBool(x, "qs_rope_pin_start", true);
  rope.pin_end = ExtraBool(x, "qs_rope_pin_end", false);
  rope.break_strength = std::max(0.0f, ExtraFloat(x, "qs_rope_break", 0.0f));
  rope.color = ExtraVec3(x, "qs_rope_color", glm::vec3(0.55f, 0.42f, 0.25f));
  return rope;
}

}  // namespace qs
