// What a ragdoll is made of: the definition of one skeleton's parts (from the armature's
// qs_ragdoll, or made from its bones by a humanoid rule), the skeleton an entity stands for, and
// the small transform helpers the ragdoll files share. Main thread only; nothing here touches
// the physics world.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

#include "scene/Registry.h"

namespace qs {

class Scene;

// The parts of one skeleton's ragdoll; shared, never changed once made. Points and axes are in
// armature space (the rest pose of the armature's hierarchy).
struct RagdollDef {
  struct Part {
    std::string bone;   // name of the joint the part follows
    int32_t parent = -1;  // index of the parent part, always earlier; -1 for the root
    bool sphere = false;  // else a capsule from a to b
    glm::vec3 a{0.0f};    // joint end: the joint to the parent sits here
    glm::vec3 b{0.0f};    // far end
    float radius = 0.05f;  // armature units
    float mass = 1.0f;     // share of the total; the shares sum to 1
    bool hinge = false;    // else a cone (swing-twist) joint
    float swing = 30.0f;   // cone half angle, degrees
    float twist = 20.0f;   // twist either way, degrees
    glm::vec3 axis{1.0f, 0.0f, 0.0f};  // hinge axis
    float min = -5.0f;     // hinge limits, degrees
    float max = 140.0f;
  };

  std::vector<Part> parts;
  float mass = 70.0f;  // kg
  glm::vec3 forward{0.0f, 0.0f, 1.0f};  // where the body's front faces

  // Fills def from a parsed qs_ragdoll value (def is reset first); true when a part was accepted.
  // A value of the wrong type anywhere inside gives false.
  static bool Read(const nlohmann::json& value, RagdollDef& def);
  // Makes a definition from a humanoid skeleton's rest pose (def is reset first); false when the
  // joints make no humanoid rig or the rig gives no up or side direction.
  static bool FromBones(const Scene& scene, Entity armature, const std::vector<Entity>& joints, RagdollDef& def);
};

// The skinned skeleton an entity stands for.
struct RagdollSkeleton {
  Entity owner = NullEntity;     // stands for the whole character
  Entity armature = NullEntity;  // the root joint's parent, or null
  std::vector<Entity> joints;    // the skin's joints in its order
};

using ChildrenMap = std::unordered_map<Entity, std::vector<Entity>>;

// Every live parent's children, in the order a registry view over Parent visits them.
ChildrenMap BuildChildrenMap(const Scene& scene);

// The joint's rest matrix relative to stop: the rest local matrices (RestPose, else Transform)
// from the joint up its parents, ending before stop, a dead entity or the top.
glm::mat4 ArmatureSpaceMatrix(const Scene& scene, Entity joint, Entity stop);

// A unit axis across u and v; when they are parallel, one across u and world up (or X).
glm::vec3 HingeAxis(glm::vec3 u, glm::vec3 v);

// A position and rotation.
struct RagdollPose {
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};

  RagdollPose operator*(const RagdollPose& o) const { return {position + rotation * o.position, rotation * o.rotation}; }
  RagdollPose Inverse() const {
    const glm::quat inv = glm::conjugate(rotation);
    return {inv * -position, inv};
  }
};

// The translation and the rotation of the normalised columns (a column shorter than 1e-8 is taken
// as it is).
RagdollPose DecomposePose(const glm::mat4& m);
// The lengths of the three columns.
glm::vec3 MatrixScale(const glm::mat4& m);
// translate x rotate x scale.
glm::mat4 ComposeMatrix(glm::vec3 position, glm::quat rotation, glm::vec3 scale);
// From a toward b by t along the shorter arc; a normalised linear mix when they nearly agree.
glm::quat RagdollSlerp(glm::quat a, glm::quat b, float t);

}  // namespace qs
