// The level's joints as Bullet constraints: qs::Joint components become constraints as soon as
// both of their bodies are in the simulation, are measured after every fixed step and broken when
// pushed past their strength (a broken rope link takes the rope's reach joints beyond it along),
// and leave with the bodies they hold. The contact filter asks which body pairs a joint keeps
// apart.
//
// One instance belongs to the physics world and is made afresh at every world reset. Main thread
// only, outside the world's step, except IgnoresContact, which the broad phase calls during the
// step and which only reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <LinearMath/btVector3.h>

#include "physics/PhysicsWorld.h"
#include "scene/Registry.h"

class btDynamicsWorld;
class btRigidBody;
class btTypedConstraint;
struct btJointFeedback;

namespace qs {

class Scene;
struct Joint;

// The level's text of a joint type ("fixed" .. "distance"); "unknown" outside 0..8.
const char* JointTypeName(uint32_t type);

class Joints {
 public:
  // The body of an entity while it is in the simulation, else kInvalidBody.
  using BodyOfEntity = std::function<BodyId(Entity)>;
  // The library's body of an identifier, or null.
  using RigidOf = std::function<btRigidBody*(BodyId)>;

  Joints(btDynamicsWorld& world, BodyOfEntity bodyOf, RigidOf rigidOf);
  // Clears first: no constraint outlives the object.
  ~Joints();
  Joints(const Joints&) = delete;
  Joints& operator=(const Joints&) = delete;

  // Takes every made constraint out of the world; the broken list stays.
  void Clear();
  // For a new level: Clear, then `built` cleared on every joint of the scene.
  void Collect(Scene& scene);
  // Drops joints whose entity or component went, makes every joint that is due and logs
  // "Joints: %zu made (%zu in all)" when any was made. Once per frame and after a build.
  void MakePending(Scene& scene);
  // Holds the chains of a rope's point and cone joints (pins and links) at their length, positions
  // and velocities; after every fixed step, before the breaks are checked.
  void HoldChains();
  // Measures every enabled made joint and breaks those past their strength, logging
  // "Joint %s (%s) broke: %.0f N s (it holds %.0f)". After every fixed step.
  void CheckBreaks(Scene& scene);
  // Breaks the entity's joint (and, for a rope link, the rope's reach joints beyond it); false
  // when the entity has no joint or it is broken already. Only `follow` false is listed for scripts.
  bool Break(Scene& scene, Entity joint, bool follow);
  // Re-applies `enabled` and the motor of a made joint and wakes its bodies; nothing otherwise.
  void Apply(Scene& scene, Entity joint);
  // Takes out every made joint with this entity at an end (the components stay built, so they are
  // made again once the body is back, or given up when the entity is gone).
  void RemoveEntity(Entity entity);
  // Whether a joint keeps the two bodies from colliding; any order. Any thread, during the step.
  bool IgnoresContact(BodyId a, BodyId b) const;
  // The joints broken since the last call, in the order they broke; the list is left empty.
  std::vector<Entity> TakeBroken();

  // Number of made joints.
  size_t MadeCount() const { return m_made.size(); }
  // The made constraint of a joint entity, or null (for tests and the benchmark).
  btTypedConstraint* ConstraintOf(Entity joint) const;

 private:
  struct Made {
    std::shared_ptr<btTypedConstraint> constraint;
    std::unique_ptr<btJointFeedback> feedback;
    Entity a = NullEntity;
    Entity b = NullEntity;
    uint64_t noCollideKey = 0;
    uint32_t type = 0;
    bool aIsSecond = false;  // end A is the constraint's second body (a world end comes first)
    float pivotInA[3] = {0.0f, 0.0f, 0.0f};  // the anchor in A's centre-of-mass frame
    bool chained = false;       // held with its rope's chain after each step
    Entity chain = NullEntity;  // the rope it belongs to, and its place along it
    int32_t chainIndex = 0;
    btVector3 heldImpulse{0, 0, 0};  // the chain pass's impulse on the constraint's first body
  };

  void Make(Scene& scene, Entity entity, Joint& joint);
  void ApplyState(const Joint& joint, btTypedConstraint& constraint);
  float ImpulseOf(const Made& made) const;
  void RemoveJoint(Entity entity);
  Entity ResolveEnd(Scene& scene, Entity& stored, const std::string& name) const;

  btDynamicsWorld& m_world;
  BodyOfEntity m_bodyOf;
  RigidOf m_rigidOf;
  std::unordered_map<Entity, Made> m_made;
  // The chained joints in rope order, sorted again when a joint comes or goes.
  std::vector<Entity> m_chained;
  bool m_chainedStale = true;
  std::unordered_set<uint64_t> m_noCollide;
  std::vector<Entity> m_broken;
  std::unordered_set<Entity> m_sameBodyWarned;
};

}  // namespace qs
