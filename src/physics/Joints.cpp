// The joints' bookkeeping: when a joint is made (both bodies in the simulation), measured, broken
// (with a rope's reach joints beyond a broken link), taken out with its bodies and made again.
#include "physics/Joints.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include <btBulletDynamicsCommon.h>

#include "app/core/Log.h"
#include "physics/JointChains.h"
#include "physics/JointConstraints.h"
#include "physics/PhysicsComponents.h"
#include "scene/Scene.h"

namespace qs {

namespace {

constexpr int32_t kWaitWarning = 120;  // attempts before a joint waiting for bodies is reported
// Turns the forces Bullet reports back into impulses: 600 N over one step is 600 / 60 = 10 N s.
// The measured impulses are right only if the world steps at this rate.
constexpr float kFixedStepRate = 60.0f;

// Indexed by the joint's type, so the order has to follow JointType. The length is also the bound
// Make checks a type against.
constexpr std::array<const char*, 9> kTypeNames = {"fixed", "point", "hinge",   "slider",  "piston",
                                                   "cone",  "generic", "motor", "distance"};

// One key for a pair in either order: (7, 3) and (3, 7) both give 3 in the high half and 7 in the
// low. Two different ids cannot give 0, which RemoveJoint reads as "no key".
uint64_t PairKey(BodyId a, BodyId b) {
  return (static_cast<uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
}

const char* NameOf(const Registry& reg, Entity e) {
  const NameComponent* n = reg.TryGet<NameComponent>(e);
  return n ? n->name.c_str() : "";
}

// Takes null and static bodies, Bullet's fixed world body among them, so callers need not check
// which end is the world.
void Wake(btRigidBody* body) {
  if (body && !body->isStaticObject()) body->activate(true);
}

}  // namespace

const char* JointTypeName(uint32_t type) { return type < kTypeNames.size() ? kTypeNames[type] : "unknown"; }

// The world has to outlive this object: the destructor still removes constraints from it.
Joints::Joints(btDynamicsWorld& world, BodyOfEntity bodyOf, RigidOf rigidOf)
    : m_world(world), m_bodyOf(std::move(bodyOf)), m_rigidOf(std::move(rigidOf)) {}

Joints::~Joints() { Clear(); }

void Joints::Clear() {
  // The world holds bare pointers, so each constraint leaves it before m_made frees them.
  for (auto& [entity, made] : m_made) m_world.removeConstraint(made.constraint.get());
  m_made.clear();
  m_chainedStale = true;
  m_noCollide.clear();
}

// Starts over for a scene. `broken` is left as it is, so a joint that broke earlier is not made
// again; the rest become pending for MakePending.
void Joints::Collect(Scene& scene) {
  Clear();
  m_sameBodyWarned.clear();
  scene.registry.View<Joint>().Each([](Entity, Joint& j) { j.built = false; });
}

// Writes what it finds back into `stored`, so the name is searched again only while the entity is
// missing or no longer valid. An empty name gives NullEntity.
Entity Joints::ResolveEnd(Scene& scene, Entity& stored, const std::string& name) const {
  if (stored != NullEntity && scene.registry.Valid(stored)) return stored;
  stored = name.empty() ? NullEntity : scene.FindByName(name);
  return stored;
}

// One attempt at a joint. Returning without setting `built` or `broken` leaves it pending, and
// MakePending tries again on its next call.
void Joints::Make(Scene& scene, Entity entity, Joint& joint) {
  Registry& reg = scene.registry;
  // Taken afresh at each attempt, so the frame follows the entity until the joint is made. X
  // becomes the axis and -Z the normal, made perpendicular again in case the matrix is skewed;
  // their cross product is then +Y.
  if (joint.frame_from_entity) {
    const glm::mat4 m = scene.WorldMatrix(entity);
    joint.position = glm::vec3(m[3]);
    joint.axis = glm::normalize(glm::vec3(m[0]));
    glm::vec3 normal = -glm::vec3(m[2]);
    normal = glm::normalize(normal - joint.axis * glm::dot(normal, joint.axis));
    joint.normal = normal;
    joint.binormal = glm::cross(joint.axis, joint.normal);
  }
  const Entity a = ResolveEnd(scene, joint.entity_a, joint.body_a);
  const Entity b = ResolveEnd(scene, joint.entity_b, joint.body_b);
  const BodyId bodyA = a != NullEntity ? m_bodyOf(a) : kInvalidBody;
  const BodyId bodyB = b != NullEntity ? m_bodyOf(b) : kInvalidBody;
  // A named end B that is not found yet must wait. Only a joint with neither an entity nor a name
  // for B is tied to the world.
  const bool wantsB = joint.entity_b != NullEntity || !joint.body_b.empty();
  if (bodyA == kInvalidBody || (wantsB && bodyB == kInvalidBody)) {
    // Equality, not "at least", so a joint that waits for long is reported once and not at each
    // attempt.
    if (++joint.waits == kWaitWarning) {
      Log("warn ", "Joint %s: still waiting for its bodies (%s, %s): do both have a body?", NameOf(reg, entity),
          joint.body_a.c_str(), joint.body_b.empty() ? "the world" : joint.body_b.c_str());
    }
    return;
  }
  if (joint.type >= kTypeNames.size()) return;
  btRigidBody* rigidA = m_rigidOf(bodyA);
  btRigidBody* rigidB = wantsB ? m_rigidOf(bodyB) : &btTypedConstraint::getFixedBody();
  if (!rigidA || !rigidB) return;
  // Two entities can map to one body. The joint stays pending, so the set of warned entities keeps
  // the log to one line for each until Collect.
  if (rigidA == rigidB) {
    if (m_sameBodyWarned.insert(entity).second) {
      Log("warn ", "Joint %s: both ends are the same body", NameOf(reg, entity));
    }
    return;
  }
  // Scripts make joints too: a frame or limit that is no number never reaches the solver.
  if (!JointIsFinite(joint)) {
    Log("warn ", "Joint %s: its frame or limits are not finite numbers; it is not made", NameOf(reg, entity));
    // Both flags together take it out of MakePending for good. It is not added to m_broken, as
    // nothing gave way.
    joint.built = true;
    joint.broken = true;
    return;
  }

  const JointFrame frame = OrthonormalFrame(joint);
  std::unique_ptr<btTypedConstraint> made = MakeJointConstraint(joint, frame, *rigidA, *rigidB, !wantsB);
  if (!made) return;
  // The distance joint holds A at its centre of mass; the others at the anchor.
  btVector3 pivot(0, 0, 0);
  // Kept in end A's own frame whichever place A takes in the constraint; ImpulseOf measures its
  // torque about this point.
  if (joint.type != static_cast<uint32_t>(JointType::Distance)) {
    pivot = rigidA->getCenterOfMassTransform().inverse() * btVector3(frame.position.x, frame.position.y, frame.position.z);
  }
  if (joint.solver_steps > 0) made->setOverrideNumSolverIterations(joint.solver_steps);
  // The two types whose anchors ChainJointOf can read; another type in a chain would be solved
  // with zero pivots.
  const bool pointLike = joint.type == static_cast<uint32_t>(JointType::Point) ||
                         joint.type == static_cast<uint32_t>(JointType::Cone);
  Made record;
  record.feedback = std::make_unique<btJointFeedback>();
  // Bullet writes through this pointer at each step. The feedback is on the heap and owned by the
  // record, so its address holds when the record is moved into the map.
  made->setJointFeedback(record.feedback.get());
  record.constraint = std::shared_ptr<btTypedConstraint>(std::move(made));
  record.a = a;
  record.b = wantsB ? b : NullEntity;
  record.type = joint.type;
  record.aIsSecond = EndAIsSecond(joint, !wantsB);
  record.pivotInA[0] = pivot.x();
  record.pivotInA[1] = pivot.y();
  record.pivotInA[2] = pivot.z();
  // A joint goes to HoldChains only if it also asks for its own solver iterations; the others rely
  // on Bullet's solver alone.
  record.chained = pointLike && joint.solver_steps > 0 && joint.chain != NullEntity;
  record.chain = joint.chain;
  record.chainIndex = joint.chain_index;
  m_chainedStale = true;
  const bool noCollide = !joint.collide && wantsB;
  m_world.addConstraint(record.constraint.get(), noCollide);

  joint.built = true;
  // A sleeping body would not answer the new constraint until something else woke it.
  Wake(rigidA);
  if (wantsB) Wake(rigidB);
  if (noCollide) {
    record.noCollideKey = PairKey(bodyA, bodyB);
    m_noCollide.insert(record.noCollideKey);
  }
  // Sets the enabled flag and the motor before the constraint meets its first step.
  ApplyState(joint, *record.constraint);
  auto old = m_made.find(entity);
  if (old != m_made.end()) RemoveJoint(entity);
  m_made.emplace(entity, std::move(record));
}

void Joints::ApplyState(const Joint& joint, btTypedConstraint& constraint) {
  ApplyJointState(joint, constraint);
}

// Drops the constraints whose entity or Joint component is gone, then tries each joint that has
// none. The removals are gathered first because RemoveJoint erases from the map being walked.
void Joints::MakePending(Scene& scene) {
  Registry& reg = scene.registry;
  std::vector<Entity> gone;
  for (const auto& [entity, made] : m_made) {
    if (!reg.Valid(entity) || !reg.AllOf<Joint>(entity)) gone.push_back(entity);
  }
  for (Entity e : gone) RemoveJoint(e);

  const size_t before = m_made.size();
  const Storage<Joint>* storage = reg.FindStorage<Joint>();
  if (!storage) return;
  for (Entity entity : storage->Entities()) {
    Joint* joint = reg.TryGet<Joint>(entity);
    if (!joint || joint->broken || reg.AllOf<Template>(entity) || m_made.count(entity)) continue;
    if (joint->built) {
      // It lost its constraint with a body: given up when an end's entity is gone.
      const bool lostA = joint->entity_a != NullEntity && !reg.Valid(joint->entity_a);
      const bool lostB = joint->entity_b != NullEntity && !reg.Valid(joint->entity_b);
      // Without this, ResolveEnd would fall back to the name and could tie the joint to another
      // entity that bears it.
      if (lostA || lostB) {
        joint->broken = true;
        continue;
      }
    }
    Make(scene, entity, *joint);
  }
  if (m_made.size() > before) {
    Log("info ", "Joints: %zu made (%zu in all)", m_made.size() - before, m_made.size());
  }
}

// The size of what the joint carried in the last step, seen from end A: linear and angular parts
// joined as the root of their squares, so 3 and 4 give 5.
float Joints::ImpulseOf(const Made& made) const {
  const btJointFeedback& fb = *made.feedback;
  // Bullet's first body is end B when the ends were swapped, so body, force and torque all have to
  // be picked by the same flag.
  const btRigidBody& a = made.aIsSecond ? made.constraint->getRigidBodyB() : made.constraint->getRigidBodyA();
  const btVector3& force = made.aIsSecond ? fb.m_appliedForceBodyB : fb.m_appliedForceBodyA;
  const btVector3& torque = made.aIsSecond ? fb.m_appliedTorqueBodyB : fb.m_appliedTorqueBodyA;
  // The solver reports forces over the step; times the step they are the impulse it applied. A
  // chain's own pass adds what the solver left undone.
  const btVector3 held = made.aIsSecond ? -made.heldImpulse : made.heldImpulse;
  // Added as vectors before the length is taken, so a chain correction against the solver's force
  // lowers the result. heldImpulse is what the first body feels, hence the sign change when A is
  // the second.
  const float linear = (force / kFixedStepRate + held).length();
  const JointType type = static_cast<JointType>(made.type);
  // These two hold a distance or a point and resist no turning, so there is no angular part to
  // add.
  if (type == JointType::Point || type == JointType::Distance) return linear;
  const btVector3 anchor =
      a.getCenterOfMassTransform() * btVector3(made.pivotInA[0], made.pivotInA[1], made.pivotInA[2]);
  // The torque about A's centre of mass less the moment of the linear part through the anchor.
  const btVector3 pure = torque - (anchor - a.getCenterOfMassPosition()).cross(force);
  const float angular = pure.length() / kFixedStepRate;
  return std::sqrt(linear * linear + angular * angular);
}

namespace {

// A point or cone constraint as a chain joint: its two bodies and its anchor on each.
ChainJoint ChainJointOf(btTypedConstraint& c) {
  ChainJoint j;
  j.left = &c.getRigidBodyA();
  j.right = &c.getRigidBodyB();
  if (auto* point = dynamic_cast<btPoint2PointConstraint*>(&c)) {
    j.pivotLeft = point->getPivotInA();
    j.pivotRight = point->getPivotInB();
  } else if (auto* cone = dynamic_cast<btConeTwistConstraint*>(&c)) {
    j.pivotLeft = cone->getAFrame().getOrigin();
    j.pivotRight = cone->getBFrame().getOrigin();
  }
  return j;
}

// The same joint read from its other end. Each pivot has to travel with its body.
void Flip(ChainJoint& j) {
  std::swap(j.left, j.right);
  std::swap(j.pivotLeft, j.pivotRight);
}

// The moving body two joints share, or null.
btRigidBody* SharedBody(const ChainJoint& a, const ChainJoint& b) {
  // Immovable bodies do not count: two joints pinned to the world pass nothing to each other
  // through it.
  for (btRigidBody* x : {a.left, a.right}) {
    if (x->getInvMass() > 0.0f && (x == b.left || x == b.right)) return x;
  }
  return nullptr;
}

}  // namespace

// Cuts the chained joints into runs, solves each with HoldChain and stores what it added.
// ImpulseOf reads that, so this has to come before CheckBreaks for a break to see the same step's
// full load.
void Joints::HoldChains() {
  // The list is kept between calls and looked up with at(), which throws on a missing entity;
  // whatever adds to or removes from m_made must set the flag.
  if (m_chainedStale) {
    m_chained.clear();
    for (const auto& [entity, made] : m_made) {
      if (made.chained) m_chained.push_back(entity);
    }
    // Along each rope by index. The entity settles ties, so the order does not depend on the
    // map's.
    std::sort(m_chained.begin(), m_chained.end(), [this](Entity x, Entity y) {
      const Made& a = m_made.at(x);
      const Made& b = m_made.at(y);
      if (a.chain != b.chain) return a.chain < b.chain;
      if (a.chainIndex != b.chainIndex) return a.chainIndex < b.chainIndex;
      return x < y;
    });
    m_chainedStale = false;
  }
  // Runs of joints along a rope in which each shares a body with the next (a broken link ends one).
  std::vector<ChainJoint> run;
  std::vector<Made*> owners;
  // `run` and `owners` are filled in step, so the same index means the same joint in both.
  auto hold = [&]() {
    HoldChain(run);
    for (size_t i = 0; i < run.size(); ++i) {
      // As the constraint's first body feels it, the way its measured force reads.
      const bool flipped = run[i].right == &owners[i]->constraint->getRigidBodyA();
      // HoldChain reports the impulse on the right body. If that is the constraint's first body it
      // is kept, otherwise the first body felt the opposite.
      owners[i]->heldImpulse = flipped ? run[i].impulse : -run[i].impulse;
    }
    run.clear();
    owners.clear();
  };
  Entity chain = NullEntity;
  for (Entity e : m_chained) {
    Made& made = m_made.at(e);
    // Cleared before the enabled check, so a disabled joint does not keep an old correction.
    made.heldImpulse = btVector3(0, 0, 0);
    if (!made.constraint->isEnabled()) continue;
    ChainJoint j = ChainJointOf(*made.constraint);
    // Each joint of a run turned so that the moving body it shares with the next is its right one.
    btRigidBody* shared = !run.empty() && made.chain == chain ? SharedBody(run.back(), j) : nullptr;
    if (shared) {
      // Only a run's first joint may still be turned; later ones are fixed by their neighbour.
      // With joints (link1, world) and (link1, link2) the first becomes (world, link1), and the
      // run reads world, link1, link2.
      if (run.size() == 1 && run.back().right != shared) Flip(run.back());
      if (j.left != shared) Flip(j);
    }
    // Solve needs each left body to be the previous right one. A third joint on a body already
    // passed, as at a fork, fails that and starts a new run.
    if (!run.empty() && (!shared || run.back().right != shared)) hold();
    chain = made.chain;
    run.push_back(j);
    owners.push_back(&made);
  }
  if (!run.empty()) hold();
}

// Measures first and breaks afterwards, since Break erases from m_made and would upset the loop
// over it.
void Joints::CheckBreaks(Scene& scene) {
  Registry& reg = scene.registry;
  std::vector<Entity> breaking;
  for (const auto& [entity, made] : m_made) {
    if (!reg.Valid(entity)) continue;
    Joint* joint = reg.TryGet<Joint>(entity);
    if (!joint || !made.constraint->isEnabled()) continue;
    joint->impulse = ImpulseOf(made);
    // A strength of zero or less means unbreakable, and a load equal to the strength still holds.
    if (joint->break_strength > 0.0f && joint->impulse > joint->break_strength) breaking.push_back(entity);
  }
  // A map's order is no order: breaks of one step go in entity order, so runs repeat.
  std::sort(breaking.begin(), breaking.end());
  for (Entity entity : breaking) {
    const Joint* joint = reg.TryGet<Joint>(entity);
    if (!joint || joint->broken) continue;  // taken along by an earlier break of this step
    Log("info ", "Joint %s (%s) broke: %.0f N s (it holds %.0f)", NameOf(reg, entity), JointTypeName(joint->type),
        joint->impulse, joint->break_strength);
    Break(scene, entity, false);
  }
}

// Returns true only when this call broke the joint. `follow` marks one taken along by another's
// break, which is not queued for TakeBroken.
bool Joints::Break(Scene& scene, Entity entity, bool follow) {
  Registry& reg = scene.registry;
  if (!reg.Valid(entity)) return false;
  Joint* joint = reg.TryGet<Joint>(entity);
  if (!joint || joint->broken) return false;
  // When link 4 breaks, reach joints of index 5 and up go too, while those up to 4 stay. Reach
  // joints skip this block, so the recursion ends after one level.
  if (joint->chain != NullEntity && !joint->reach) {
    const Entity chain = joint->chain;
    const int32_t index = joint->chain_index;
    std::vector<Entity> beyond;
    reg.View<Joint>().Each([&](Entity e, Joint& j) {
      if (j.chain == chain && j.reach && j.chain_index > index && !j.broken) beyond.push_back(e);
    });
    for (Entity e : beyond) Break(scene, e, true);
    joint = reg.TryGet<Joint>(entity);  // the storage is unchanged, but stay safe
  }
  joint->built = true;
  joint->broken = true;
  auto it = m_made.find(entity);
  if (it != m_made.end()) {
    // Before RemoveJoint, which frees the constraint these bodies are read from. Bodies asleep on
    // the joint have to wake to fall.
    Wake(&it->second.constraint->getRigidBodyA());
    Wake(&it->second.constraint->getRigidBodyB());
    RemoveJoint(entity);
  }
  if (!follow) m_broken.push_back(entity);
  return true;
}

// Carries over only the enabled flag and the motor; changed limits or frames are not read here. A
// joint not made yet needs no call, as Make applies the same state.
void Joints::Apply(Scene& scene, Entity entity) {
  Registry& reg = scene.registry;
  if (!reg.Valid(entity)) return;
  const Joint* joint = reg.TryGet<Joint>(entity);
  auto it = m_made.find(entity);
  if (!joint || it == m_made.end()) return;
  ApplyState(*joint, *it->second.constraint);
  for (Entity end : {it->second.a, it->second.b}) {
    if (end == NullEntity) continue;
    const BodyId id = m_bodyOf(end);
    if (id != kInvalidBody) Wake(m_rigidOf(id));
  }
}

// To be called while the body still exists, because Bullet's removal touches both bodies. The
// joint is not marked broken, so MakePending can make it again when the body returns.
void Joints::RemoveEntity(Entity entity) {
  std::vector<Entity> going;
  for (const auto& [joint, made] : m_made) {
    if (made.a == entity || made.b == entity) going.push_back(joint);
  }
  for (Entity e : going) RemoveJoint(e);
}

// Erases from m_made, so a caller walking the map has to gather its entities first.
void Joints::RemoveJoint(Entity entity) {
  auto it = m_made.find(entity);
  if (it == m_made.end()) return;
  m_world.removeConstraint(it->second.constraint.get());
  if (it->second.noCollideKey != 0) m_noCollide.erase(it->second.noCollideKey);
  m_made.erase(it);
  m_chainedStale = true;
}

bool Joints::IgnoresContact(BodyId a, BodyId b) const {
  if (m_noCollide.empty()) return false;
  return m_noCollide.count(PairKey(a, b)) != 0;
}

// Hands the list over and leaves it empty, so each break is reported once.
std::vector<Entity> Joints::TakeBroken() { return std::exchange(m_broken, {}); }

// Null while the joint is pending or broken. The pointer is borrowed and ends with the joint's
// removal.
btTypedConstraint* Joints::ConstraintOf(Entity joint) const {
  auto it = m_made.find(joint);
  return it == m_made.end() ? nullptr : it->second.constraint.get();
}

}  // namespace qs
