// Character IK: after animation and physics have placed a humanoid, its feet find the ground, its
// hands and named bone chains reach for goals, a full-body solve pulls hands, feet and head with the
// feet pinned, and its head turns toward a point. Each feature ramps its own weight and blends its
// result over the pose it found. IK writes local rotations (and the pelvis position), never scales;
// the caller refreshes world transforms afterwards. Main thread only, after the physics steps.
//
//   if (qs::UpdateCharacterIK(scene, &physics, camera.position, dt, 60.0f)) scene.UpdateWorldTransforms();
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "anim/HumanoidRig.h"
#include "scene/Registry.h"
#include "scene/Transform.h"

namespace qs {

class PhysicsWorld;
class Scene;

// One goal: a live target entity's world position, else the target point.
struct IkTarget {
  bool enabled = false;
  Entity target_entity = NullEntity;
  glm::vec3 target_point{0.0f};
  float weight = 1.0f;          // wanted, clamped to 0..1 when used
  float current_weight = 0.0f;  // in effect
  bool rotate = false;          // the end joint also follows the target entity's rotation
  bool rotation_captured = false;
  glm::quat rotation_offset{1.0f, 0.0f, 0.0f, 0.0f};
  bool has_pole = false;
  glm::vec3 pole{0.0f};

  // Moves the current weight toward the wanted one (0 when disabled) by at most 5 x dt.
  void UpdateWeight(float dt);
};

struct IkChain {
  std::string bone_name;  // the chain's end joint, matched exactly
  int32_t bone_count = 2;  // 2..16; the chain holds one joint more
  IkTarget target;
};

// What IK last wrote on one joint, and what the joint held before.
struct IkWrite {
  Entity entity = NullEntity;
  Transform before;
  Transform written;
};

struct CharacterIK {
  bool rig_looked_up = false;
  bool rig_valid = false;
  HumanoidRig rig;
  bool feet_enabled = false;
  float feet_weight = 1.0f;
  float feet_current_weight = 0.0f;  // moves by at most 4 per second
  float max_step = 0.5f;             // largest vertical foot correction; also the ray length
  float pelvis_offset = 0.0f;        // never positive
  std::array<float, 2> foot_offsets{0.0f, 0.0f};
  bool feet_settled = false;  // false makes the next correction jump instead of easing
  IkTarget look_target;
  float max_angle = 70.0f;  // degrees, clamped to 0..170 when used
  glm::vec3 head_forward{0.0f, 0.0f, 1.0f};  // in the head joint's own space
  bool head_forward_captured = false;
  glm::quat look_rotation{1.0f, 0.0f, 0.0f, 0.0f};
  std::array<IkTarget, 2> hand_targets{};  // left, right
  std::vector<IkChain> chains;
  bool full_body_enabled = false;
  std::array<IkTarget, 5> effectors{};  // left hand, right hand, left foot, right foot, head
  bool pin_feet = true;
  int32_t iterations = 12;  // 1..64
  float full_body_weight = 1.0f;
  float full_body_current_weight = 0.0f;  // moves by at most 5 per second

  // Joints IK changed last frame: one still holding IK's value goes back before the next solve,
  // so a correction on a joint no animation rewrites does not compound frame after frame.
  std::vector<IkWrite> written;
};

// Runs IK on every character in the CharacterIK storage's order; true when at least one was
// processed (world transforms then need a refresh). Characters farther than maxDistance from the
// camera, ragdolled, or without a usable humanoid rig are skipped. A null physics world disables
// foot placement only.
bool UpdateCharacterIK(Scene& scene, const PhysicsWorld* physics, glm::vec3 cameraPosition, float dt,
                       float maxDistance);

// The shortest-arc rotation from one direction to another; identity when either is shorter than 1e-6.
glm::quat RotationBetween(glm::vec3 from, glm::vec3 to);
// The rotation whose matrix columns are primary, primary x secondary and their cross, normalised.
glm::quat BasisRotation(glm::vec3 primary, glm::vec3 secondary);
// Forward-and-backward reaching of a joint chain (top first) toward the target; fewer than 2
// joints change nothing.
void SolveFabrikChain(Scene& scene, const std::vector<Entity>& joints, glm::vec3 target, int iterations);
// The full-body solve of the character's five effectors with the feet pinned; nothing while its
// weight is 0.
void SolveFullBodyIk(Scene& scene, CharacterIK& ik, float dt);

}  // namespace qs
