// Humanoid and avatar rigs: the few joints procedural posing needs, found in whatever bone tree a
// character arrives with. The humanoid rig guesses body parts from bone names and settles them with
// the hierarchy (character IK, ragdolls); the avatar rig takes exact canonical names (player body,
// rider pose, remote avatars). Entities only: a rig holds no transforms and owns nothing.
// Main thread only; nothing here logs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

class Scene;

// The body part a bone name suggests.
enum class BoneKind : uint8_t {
  None = 0,
  Hips = 1,
  Spine = 2,
  Neck = 3,
  Head = 4,
  Shoulder = 5,
  UpperArm = 6,
  Forearm = 7,
  Hand = 8,
  Thigh = 9,
  Shin = 10,
  Foot = 11,
  Toe = 12,
};

// Pairs are left (index 0, side -1) then right (index 1, side +1).
struct HumanoidRig {
  Entity hips = NullEntity;
  Entity head = NullEntity;
  std::vector<Entity> spine_chain;  // strictly between hips and head, hips side first
  Entity neck = NullEntity;         // the spine-chain neck nearest the head, or null
  std::array<std::array<Entity, 4>, 2> legs{{{NullEntity, NullEntity, NullEntity, NullEntity},
                                             {NullEntity, NullEntity, NullEntity, NullEntity}}};  // thigh, shin, foot, toe
  std::array<std::array<Entity, 3>, 2> arms{{{NullEntity, NullEntity, NullEntity},
                                             {NullEntity, NullEntity, NullEntity}}};  // upper arm, forearm, hand; all or none
};

// Two axes in the hand joint's own space that the rider pose orients the hand by.
struct GripFrame {
  glm::vec3 along{0.0f, 1.0f, 0.0f};
  glm::vec3 across{0.0f, 0.0f, 1.0f};
  bool valid = false;
};

struct FingerSegment {
  Entity joint = NullEntity;
  Entity child = NullEntity;  // the joint's first child
  bool thumb = false;         // the finger's first joint below the hand has "Thumb" in its name
  // The rider's curl starts from the joint's own pose each frame, not from last frame's curl.
  glm::quat uncurled{1.0f, 0.0f, 0.0f, 0.0f};  // the local rotation before the curl
  glm::quat curled{1.0f, 0.0f, 0.0f, 0.0f};    // the local rotation the curl wrote
  bool curl_written = false;
};

struct AvatarRig {
  std::array<std::array<Entity, 3>, 2> arms{{{NullEntity, NullEntity, NullEntity},
                                             {NullEntity, NullEntity, NullEntity}}};  // LeftArm, LeftForeArm, LeftHand, ...
  std::array<std::array<Entity, 3>, 2> legs{{{NullEntity, NullEntity, NullEntity},
                                             {NullEntity, NullEntity, NullEntity}}};  // LeftUpLeg, LeftLeg, LeftFoot, ...
  std::array<GripFrame, 2> grips{};
  std::array<std::vector<FingerSegment>, 2> fingers{};
  Entity seated_on = NullEntity;
  std::array<Entity, 4> vehicle_targets{NullEntity, NullEntity, NullEntity, NullEntity};  // Hand.L, Hand.R, Foot.L, Foot.R
};

// Bone name to entity; the first entity visited keeps a shared name.
using BoneNameMap = std::unordered_map<std::string, Entity>;

// The body part and side (-1 left, 0 none, +1 right; always written) a bone name suggests.
BoneKind ClassifyBone(const std::string& name, int32_t& side);

// Settles a skin's joints (skin order) into a rig; false for a dead joint, no hips or head, a head
// right below the hips or a side without thigh and foot. Arms missing a part are left empty.
bool BuildHumanoidRig(const Scene& scene, const std::vector<Entity>& joints, HumanoidRig& rig);

// The names in the tree under root (root included), depth-first; the first entity visited keeps
// a shared name.
BoneNameMap MapBoneNames(const Scene& scene, Entity root);

// Resets the rig and fills it by exact names from the tree under root (root included); true when
// both hands were found.
bool BuildAvatarRig(AvatarRig& rig, const Scene& scene, Entity root);

// The mapped entity, or the null entity when the name is absent (exact match).
Entity FindNamedBone(const BoneNameMap& map, const std::string& name);

}  // namespace qs
