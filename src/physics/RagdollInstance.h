// The ragdoll system's private state: one instance per started ragdoll with its poses, and the
// Bullet bodies and joints that stand in for a physics-engine ragdoll. Only the physics folder and
// its tests include this.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <btBulletDynamicsCommon.h>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "physics/PhysicsWorld.h"
#include "physics/RagdollDef.h"
#include "physics/Ragdolls.h"
#include "scene/Transform.h"

namespace qs {

// A ragdoll's bodies and joints in the physics world: one body per part (registered under its
// bone), one joint per part with a parent (index i - 1 holds part i's joint when it has one).
struct RagdollBodies {
  std::vector<BodyId> bodies;  // per part
  std::vector<std::unique_ptr<btTypedConstraint>> joints;
  std::vector<std::unique_ptr<btTypedConstraint>> frictions;  // the cone joints' friction
  uint32_t group = 0;  // the collision group id it was made with
};

struct Ragdolls::Instance {
  Entity entity = NullEntity;
  Entity owner = NullEntity;
  Entity armature = NullEntity;
  std::shared_ptr<const RagdollDef> def;
  RagdollOptions options;
  std::vector<Entity> partBones;
  std::vector<int32_t> nodeToPart;
  std::vector<Entity> nodes;
  std::vector<int32_t> nodeParent;
  std::vector<Transform> startLocals;
  std::vector<RagdollPose> startBonePoses;
  std::vector<RagdollPose> partInBone;
  std::vector<RagdollPose> boneInPart;
  std::vector<glm::vec3> boneScales;
  std::vector<float> radii;
  std::unique_ptr<RagdollBodies> ragdoll;  // while the bodies exist
  bool pending = true;
  bool frozen = false;
  std::vector<glm::vec3> prevPositions;
  std::vector<glm::vec3> positions;
  std::vector<glm::quat> prevRotations;
  std::vector<glm::quat> rotations;
  uint64_t captureStep = 0;
  std::vector<glm::vec3> targetPositions;
  std::vector<glm::quat> targetRotations;
  bool remoteSettled = false;
  int32_t state = 1;  // 1 limp, 2 getting up
  float age = 0.0f;
  float settledTime = 0.0f;
  glm::vec2 ownerOffset{0.0f};
  std::vector<glm::mat4> nodeWorld;
  std::vector<Transform> getUpFrom;
  float getUpTime = 0.0f;
  float getUpBlend = 0.6f;
  std::vector<Entity> disabledBodies;
  glm::vec3 localForward{0.0f, 0.0f, 1.0f};
};

struct Ragdolls::Impl {
  PhysicsWorld* world = nullptr;
  uint32_t nextGroup = 1;
  std::vector<std::unique_ptr<Instance>> instances;  // start order
  std::vector<Entity> gotUp;
  std::vector<GetUpStart> getUpStarts;

  // The instance of e: by entity, owner or armature first, then by part bone; null for none.
  Instance* Find(Entity e) const;
  // Takes the instance's bodies and joints out of the world and forgets them.
  void RemoveRagdollBodies(Instance& instance);
  // Push on this instance (e: the entity asked for, matched against its part bones).
  bool PushInstance(Instance& instance, Entity e, glm::vec3 impulse, std::optional<glm::vec3> point);
  // Removes the instance (keeping the order of the others).
  void Erase(const Instance* instance);
  // Works out the parts' poses and, unless mirrored, makes the bodies (RagdollBuild.cpp).
  void Build(Scene& scene, PhysicsWorld& world, Instance& instance, float dt);
  // Reads every part body's pose into positions and rotations.
  void CapturePose(Instance& instance) const;
  // The bones follow the parts' poses (blending in over the options' blend).
  void PoseLimp(Scene& scene, PhysicsWorld& world, Instance& instance);
  // The bones blend from the ragdoll's last pose into what animation left; true when it ended.
  bool PoseGettingUp(Scene& scene, Instance& instance, float dt);
  // BeginGetUp on this instance.
  bool BeginGetUpOn(Scene& scene, Instance& instance, const std::string& clip, float blend);
  // Keeps at most maxSimulated ragdolls holding bodies; the longest at rest freeze first.
  void EnforceBudget(int32_t maxSimulated, float dt);
  // Lying face up: the forward turned by the first part's rotation points up.
  static bool FaceUp(const Instance& instance);
};

}  // namespace qs
