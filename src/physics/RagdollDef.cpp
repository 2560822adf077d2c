// Ragdoll definitions: reading the armature's qs_ragdoll, the humanoid rule that makes one from the
// bones, the skeleton lookup and the transform helpers.
#include "physics/RagdollDef.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <nlohmann/json.hpp>

#include "anim/AnimComponents.h"
#include "anim/HumanoidRig.h"
#include "physics/Ragdolls.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

namespace {

using Json = nlohmann::json;

// Thrown inside Read for a value of the wrong type; never leaves this file.
struct WrongType {};

// Only an absent key gives the fallback. A JSON null is present but not a number, so it throws
// like any other wrong type.
float NumberOr(const Json& object, const char* key, float fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_number()) throw WrongType{};
  return it->get<float>();
}

std::string TextOr(const Json& object, const char* key, const char* fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_string()) throw WrongType{};
  return it->get<std::string>();
}

// Absent, not an array or not three long: the default; three elements must be numbers.
glm::vec3 VectorOr(const Json& object, const char* key, glm::vec3 fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array() || it->size() != 3) return fallback;
  glm::vec3 v;
  for (int i = 0; i < 3; ++i) {
    if (!(*it)[i].is_number()) throw WrongType{};
    v[i] = (*it)[i].get<float>();
  }
  return v;
}

// A zero, tiny, infinite or NaN length fails the test and gives the fallback, so callers get no
// NaN from the division.
glm::vec3 NormalizedOr(glm::vec3 v, glm::vec3 fallback) {
  const float len = glm::length(v);
  return len > 1e-12f && std::isfinite(len) ? v / len : fallback;
}

std::string NameOf(const Scene& scene, Entity e) {
  const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
  return name ? name->name : std::string();
}

// The humanoid rule's part maker: a part of the joint with the listed fields, the others default.
struct PartMaker {
  const Scene& scene;
  RagdollDef& def;
  float height;

  // Returns the new part's index for use as a later part's parent, which keeps parents ahead of
  // their children. The radius follows the body's size: a factor of 0.06 at a height of 1.75 gives
  // 0.105.
  int32_t Add(Entity joint, int32_t parent, glm::vec3 a, glm::vec3 b, float factor, float mass) {
    RagdollDef::Part part;
    part.bone = NameOf(scene, joint);
    part.parent = parent;
    part.a = a;
    part.b = b;
    part.radius = factor * height;
    part.mass = mass;
    def.parts.push_back(part);
    return static_cast<int32_t>(def.parts.size()) - 1;
  }
  // The reference points into the parts vector and is good only until the next Add, which may move
  // the storage.
  RagdollDef::Part& Cone(int32_t index, float swing, float twist) {
    RagdollDef::Part& p = def.parts[size_t(index)];
    p.swing = swing;
    p.twist = twist;
    return p;
  }
  void Hinge(int32_t index, glm::vec3 axis) {
    RagdollDef::Part& p = def.parts[size_t(index)];
    p.hinge = true;
    p.axis = axis;
    p.min = -5.0f;
    p.max = 140.0f;
  }
};

// Shares of 3 and 1 become 0.75 and 0.25. The floor on the sum avoids a division by zero.
void NormalizeShares(RagdollDef& def) {
  float sum = 0.0f;
  for (const RagdollDef::Part& p : def.parts) sum += p.mass;
  sum = std::max(0.000001f, sum);
  for (RagdollDef::Part& p : def.parts) p.mass /= sum;
}

}  // namespace

// ---- reading ----

bool RagdollDef::Read(const Json& value, RagdollDef& def) {
  def = RagdollDef{};
  if (!value.is_object()) return false;
  auto parts = value.find("parts");
  if (parts == value.end() || !parts->is_array()) return false;
  try {
    def.mass = NumberOr(value, "mass", 70.0f);
    def.forward = VectorOr(value, "forward", glm::vec3(0.0f, 0.0f, 1.0f));
    std::unordered_map<std::string, int32_t> index;
    for (const Json& element : *parts) {
      if (!element.is_object()) throw WrongType{};
      Part part;
      part.bone = TextOr(element, "bone", "");
      // The first part for a bone wins; unnamed and repeated ones are skipped without failing the
      // read.
      if (part.bone.empty() || index.count(part.bone)) continue;
      // Only parts accepted so far can be found, so a parent's index is lower than its child's. If
      // the lookup fails, the first accepted part becomes the root and a later one is dropped, and
      // parts naming the dropped one as parent are then dropped too. An absent parent reads as an
      // empty name, which is never in the index.
      auto parent = index.find(TextOr(element, "parent", ""));
      if (parent != index.end()) {
        part.parent = parent->second;
      } else if (def.parts.empty()) {
        part.parent = -1;
      } else {
        continue;
      }
      part.sphere = TextOr(element, "shape", "capsule") == "sphere";
      part.a = VectorOr(element, "a", glm::vec3(0.0f));
      part.b = VectorOr(element, "b", glm::vec3(0.0f));
      // The lower bounds turn zero or negative input into a small positive size and share.
      part.radius = std::max(0.0001f, NumberOr(element, "radius", 0.05f));
      part.mass = std::max(0.001f, NumberOr(element, "mass", 1.0f));
      part.hinge = TextOr(element, "joint", "cone") == "hinge";
      part.swing = NumberOr(element, "swing", 30.0f);
      part.twist = NumberOr(element, "twist", 20.0f);
      part.axis = VectorOr(element, "axis", glm::vec3(1.0f, 0.0f, 0.0f));
      part.min = NumberOr(element, "min", -5.0f);
      part.max = NumberOr(element, "max", 140.0f);
      // This has to precede the push: the size is still the new part's index, and the move below
      // empties part.bone.
      index[part.bone] = static_cast<int32_t>(def.parts.size());
      def.parts.push_back(std::move(part));
    }
  } catch (const WrongType&) {
    // The throw may come after several parts were stored, so the half-filled definition is
    // cleared.
    def = RagdollDef{};
    return false;
  }
  NormalizeShares(def);
  return !def.parts.empty();
}

// ---- the humanoid rule ----

bool RagdollDef::FromBones(const Scene& scene, Entity armature, const std::vector<Entity>& joints, RagdollDef& def) {
  // Finds the rig, derives up, side and forward from its joints, then adds pelvis, spine, head,
  // arms and legs so that each part's parent already exists. Radii and the made-up lengths scale
  // with the skeleton's height.
  def = RagdollDef{};
  HumanoidRig rig;
  if (!BuildHumanoidRig(scene, joints, rig)) return false;
  auto pos = [&](Entity j) { return glm::vec3(ArmatureSpaceMatrix(scene, j, armature)[3]); };

  std::vector<Entity> spine;
  for (Entity bone : rig.spine_chain) {
    int32_t side = 0;
    // Neck bones get no part of their own; the last spine part reaches up to the head joint and
    // covers them.
    if (ClassifyBone(NameOf(scene, bone), side) != BoneKind::Neck) spine.push_back(bone);
  }
  // A longer spine becomes two parts: of four bones the first and fourth stay, and the first part
  // runs from bone one to bone four.
  if (spine.size() >= 3) spine = {spine.front(), spine.back()};

  // Head on the hips gives no up direction; its NaN would reach the physics library.
  const glm::vec3 rise = pos(rig.head) - pos(rig.hips);
  // Written as a negation so that a NaN length is refused as well.
  if (!(glm::length(rise) > 0.000001f)) return false;
  const glm::vec3 up = glm::normalize(rise);
  const glm::vec3 leftThigh = pos(rig.legs[0][0]), rightThigh = pos(rig.legs[1][0]);
  glm::vec3 side = rightThigh - leftThigh;
  // Removing the share along up makes side square to it, so uneven hips do not tilt the forward
  // direction.
  side -= up * glm::dot(side, up);
  if (!(glm::length(side) >= 0.000001f)) return false;
  side = glm::normalize(side);
  // With up along +Y and the second leg on the -X side, the cross product gives +Z, the same as
  // the default forward.
  const glm::vec3 forward = glm::normalize(glm::cross(up, side));
  def.forward = forward;

  float hi = -INFINITY, lo = INFINITY;
  for (Entity j : joints) {
    const float h = glm::dot(up, pos(j));
    hi = std::max(hi, h);
    lo = std::min(lo, h);
  }
  // Measured between the lowest and highest joints along up, so it is the skeleton's extent and
  // not that of the mesh.
  const float height = std::max(0.001f, hi - lo);
  PartMaker make{scene, def, height};

  // The pelvis is a capsule lying across the body: thighs 0.2 apart give ends 0.1 to each side of
  // a centre halfway between the hips joint and the thighs' midpoint.
  const float w = glm::length(rightThigh - leftThigh) / 2.0f;
  const glm::vec3 c = (pos(rig.hips) + (leftThigh + rightThigh) / 2.0f) / 2.0f;
  const int32_t pelvis = make.Add(rig.hips, -1, c - side * w, c + side * w, 0.06f, 0.14f);

  int32_t top = pelvis;
  for (size_t k = 0; k < spine.size(); ++k) {
    const bool last = k + 1 == spine.size();
    const glm::vec3 b = last ? pos(rig.head) : pos(spine[k + 1]);
    // A single spine part carries 0.28, the same as 0.13 + 0.15 for two, so the trunk's share does
    // not depend on the bone count.
    const float mass = spine.size() == 1 ? 0.28f : (k == 0 ? 0.13f : 0.15f);
    // top moves up the chain and ends at the highest spine part, which then carries the head and
    // arms. With no spine bones it stays at the pelvis.
    top = make.Add(spine[k], top, pos(spine[k]), b, last ? 0.07f : 0.065f, mass);
    make.Cone(top, 25.0f, 15.0f);
  }
  // The middle of the two ends is 0.06 of the height above the head joint, equal to the radius, so
  // the sphere just touches that joint.
  const int32_t head = make.Add(rig.head, top, pos(rig.head), pos(rig.head) + up * 0.12f * height, 0.06f, 0.08f);
  make.Cone(head, 40.0f, 40.0f).sphere = true;

  for (int s = 0; s < 2; ++s) {
    const auto& arm = rig.arms[size_t(s)];
    // An upper arm needs the elbow joint as its far end, so without either one the whole arm is
    // left out.
    if (arm[0] == NullEntity || arm[1] == NullEntity) continue;
    const int32_t upper = make.Add(arm[0], top, pos(arm[0]), pos(arm[1]), 0.027f, 0.028f);
    make.Cone(upper, 80.0f, 45.0f);
    // Without a hand joint the forearm has no far end, so this arm stops at the upper part.
    if (arm[2] == NullEntity) continue;
    const glm::vec3 along = NormalizedOr(pos(arm[2]) - pos(arm[1]), up);
    const int32_t fore = make.Add(arm[1], upper, pos(arm[1]), pos(arm[2]), 0.023f, 0.016f);
    // A right-handed turn about the cross product of two directions carries the first toward the
    // second, here the forearm toward the front. The knee below passes -forward, so its axis
    // points the other way.
    make.Hinge(fore, HingeAxis(along, forward));
    const int32_t hand = make.Add(arm[2], fore, pos(arm[2]), pos(arm[2]) + along * 0.09f * height, 0.022f, 0.006f);
    make.Cone(hand, 50.0f, 30.0f);
  }
  for (int s = 0; s < 2; ++s) {
    const auto& leg = rig.legs[size_t(s)];
    const glm::vec3 thighAt = pos(leg[0]), shinAt = pos(leg[1]), footAt = pos(leg[2]);
    const glm::vec3 along = NormalizedOr(footAt - shinAt, -up);
    glm::vec3 tip = leg[3] != NullEntity ? pos(leg[3]) : footAt + forward * 0.1f * height;
    // A toe joint almost on top of the ankle would give a stub of a foot. At a height of 1.75,
    // anything under 0.0525 is replaced by a foot 0.175 long pointing forward.
    if (glm::length(tip - footAt) < 0.03f * height) tip = footAt + forward * 0.1f * height;
    const int32_t thigh = make.Add(leg[0], pelvis, thighAt, shinAt, 0.045f, 0.1f);
    make.Cone(thigh, 60.0f, 20.0f);
    const int32_t shin = make.Add(leg[1], thigh, shinAt, footAt, 0.035f, 0.045f);
    make.Hinge(shin, HingeAxis(along, -forward));
    const int32_t foot = make.Add(leg[2], shin, footAt, tip, 0.028f, 0.015f);
    make.Cone(foot, 25.0f, 10.0f);
  }
  // A body with both full arms adds up to 0.92, and less when arm parts are missing; scaling makes
  // the sum 1 in either case.
  NormalizeShares(def);
  return true;
}

glm::vec3 HingeAxis(glm::vec3 u, glm::vec3 v) {
  glm::vec3 n = glm::cross(u, v);
  // World up is no help when u itself is close to vertical, so X takes over from |u.y| = 0.9: u
  // and v both +Y give -Z. A zero u still ends with the X fallback on the next line.
  if (glm::length(n) < 0.0001f) n = std::fabs(u.y) < 0.9f ? glm::cross(u, glm::vec3(0, 1, 0)) : glm::cross(u, glm::vec3(1, 0, 0));
  return NormalizedOr(n, glm::vec3(1.0f, 0.0f, 0.0f));
}

// ---- the skeleton ----

ChildrenMap BuildChildrenMap(const Scene& scene) {
  ChildrenMap map;
  const Storage<Parent>* parents = scene.registry.FindStorage<Parent>();
  if (!parents) return map;
  // A registry view visits the dense list from its end.
  const std::vector<Entity> children = parents->Entities();
  for (size_t i = children.size(); i-- > 0;) {
    const Entity parent = parents->Get(children[i]).parent;
    // Children of a dead parent are left out of the map.
    if (scene.registry.Valid(parent)) map[parent].push_back(children[i]);
  }
  return map;
}

// Searches e and its descendants for a skin, takes the root from that skin's joints, then walks up
// from the root to decide who owns the character.
bool Ragdolls::FindSkeleton(const Scene& scene, Entity e, RagdollSkeleton& out) {
  const Registry& reg = scene.registry;
  const ChildrenMap children = BuildChildrenMap(scene);
  std::vector<Entity> stack{e};
  std::unordered_set<Entity> seen;
  const Skin* skin = nullptr;
  while (!stack.empty()) {
    const Entity at = stack.back();
    stack.pop_back();
    // The set stops the search from looping if the parent links form a cycle.
    if (!seen.insert(at).second) continue;
    // The first skin met ends the search, even one with no joints, which then makes the whole
    // lookup fail.
    if ((skin = reg.TryGet<Skin>(at))) break;
    auto it = children.find(at);
    if (it != children.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
  }
  if (!skin || skin->joints.empty()) return false;

  const std::unordered_set<Entity> jointSet(skin->joints.begin(), skin->joints.end());
  Entity root = NullEntity;
  for (Entity j : skin->joints) {
    if (j == NullEntity || !reg.Valid(j)) continue;
    const Parent* p = reg.TryGet<Parent>(j);
    // The root is the first joint, in skin order, whose parent is not itself a joint. If the skin
    // has several such joints, the later ones are ignored.
    if (!p || !jointSet.count(p->parent)) {
      root = j;
      break;
    }
  }
  if (root == NullEntity) return false;
  const Parent* rootParent = reg.TryGet<Parent>(root);
  out.joints = skin->joints;
  out.armature = rootParent && reg.Valid(rootParent->parent) ? rootParent->parent : NullEntity;

  bool above = false;
  std::unordered_set<Entity> walked;
  // When e is the root joint or one of its ancestors, it is the owner itself. Otherwise, for
  // example when e is a mesh beside the armature, the armature stands for the character, or e if
  // there is none.
  for (Entity at = root; at != NullEntity && walked.insert(at).second;) {
    if (at == e) {
      above = true;
      break;
    }
    const Parent* p = reg.TryGet<Parent>(at);
    at = p ? p->parent : NullEntity;
  }
  out.owner = above ? e : (out.armature != NullEntity ? out.armature : e);
  return true;
}

glm::mat4 ArmatureSpaceMatrix(const Scene& scene, Entity joint, Entity stop) {
  const Registry& reg = scene.registry;
  glm::mat4 m(1.0f);
  std::unordered_set<Entity> seen;
  // Each parent is multiplied on the left, so the result maps the joint's space to that of stop. A
  // null joint gives the identity, which puts its position at the origin.
  for (Entity j = joint; j != NullEntity && reg.Valid(j) && j != stop && seen.insert(j).second;) {
    // The rest pose is preferred because an animated joint's Transform holds its present pose. An
    // entity with neither adds nothing, but the walk goes on through it.
    if (const RestPose* rest = reg.TryGet<RestPose>(j)) {
      m = ComposeMatrix(rest->position, rest->rotation, rest->scale) * m;
    } else if (const Transform* t = reg.TryGet<Transform>(j)) {
      m = t->Matrix() * m;
    }
    const Parent* p = reg.TryGet<Parent>(j);
    j = p ? p->parent : NullEntity;
  }
  return m;
}

// ---- transform helpers ----

RagdollPose DecomposePose(const glm::mat4& m) {
  // The scale is divided out first because quat_cast expects a pure rotation; scaled columns would
  // give a wrong turn.
  glm::mat3 r(m);
  for (int i = 0; i < 3; ++i) {
    const float len = glm::length(r[i]);
    if (len >= 1e-8f) r[i] /= len;
  }
  return {glm::vec3(m[3]), glm::normalize(glm::quat_cast(r))};
}

glm::vec3 MatrixScale(const glm::mat4& m) {
  // Lengths carry no sign, so a mirrored axis with scale -2 reads as 2.
  return {glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])), glm::length(glm::vec3(m[2]))};
}

glm::mat4 ComposeMatrix(glm::vec3 position, glm::quat rotation, glm::vec3 scale) {
  return glm::translate(glm::mat4(1.0f), position) * glm::mat4_cast(rotation) * glm::scale(glm::mat4(1.0f), scale);
}

glm::quat RagdollSlerp(glm::quat a, glm::quat b, float t) {
  float d = glm::dot(a, b);
  // b and -b are the same rotation, and flipping the sign when the dot product is negative takes
  // the shorter way round.
  if (d < 0.0f) {
    b = -b;
    d = -d;
  }
  glm::quat q;
  // For nearly equal rotations the sine of the angle is close to zero, and dividing by it would
  // lose all precision.
  if (d > 0.9999999f) {
    q = a * (1.0f - t) + b * t;
  } else {
    const float theta = std::acos(std::min(d, 1.0f));
    const float s = std::sin(theta);
    q = a * (std::sin((1.0f - t) * theta) / s) + b * (std::sin(t * theta) / s);
  }
  const float len = glm::length(q);
  // A zero or non-finite result becomes the identity, so the caller does not get a NaN rotation.
  return len > 0.0f && std::isfinite(len) ? q / len : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

}  // namespace qs
