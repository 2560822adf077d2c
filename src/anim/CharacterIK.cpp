// The per-frame IK pass over every character: rig lookup once, the skips (no rig, ragdolled, out of
// range, a dead rig joint), then full body, feet, hands, chains and look-at in that order. Joints
// that still hold what IK wrote last frame go back first, so corrections never compound.
#include "anim/CharacterIK.h"

#include <algorithm>
#include <unordered_map>

#include "anim/AnimationInternal.h"
#include "anim/IkPose.h"
#include "physics/SoftBodyComponents.h"
#include "scene/Scene.h"

namespace qs {

namespace {

using anim::Active;

// Climbs from e while the parent lives and is not a streaming cell's root.
Entity TopEntity(const Scene& scene, Entity e) {
  Entity top = e;
  for (int links = 0; links < anim::kMaxChainEntities; ++links) {
    const Entity parent = scene.ParentOf(top);
    if (parent == NullEntity || scene.registry.AllOf<StreamCellRoot>(parent)) break;
    top = parent;
  }
  return top;
}

// Checks the hips and every ancestor within the link limit, so the marker may sit on any of them.
bool IsRagdolled(const Scene& scene, Entity hips) {
  int links = 0;
  for (Entity e = hips; e != NullEntity && links <= anim::kMaxChainEntities; e = scene.ParentOf(e), ++links)
    if (scene.registry.AllOf<qs::Ragdolled>(e)) return true;
  return false;
}

// Requires the hips, the head and the first three joints of each leg. Arms and the fourth leg
// joint are not required here.
bool RigAlive(const Scene& scene, const HumanoidRig& rig) {
  if (!scene.registry.Valid(rig.hips) || !scene.registry.Valid(rig.head)) return false;
  for (const auto& leg : rig.legs)
    for (size_t k = 0; k < 3; ++k)
      if (!scene.registry.Valid(leg[k])) return false;
  return true;
}

// Every joint IK may write: the rig's joints and everything between them and the hips.
void AddRigJoints(const Scene& scene, const HumanoidRig& rig, std::vector<Entity>& out) {
  auto climb = [&](Entity end) {
    int links = 0;
    for (Entity e = end; e != NullEntity && e != rig.hips && links < anim::kMaxChainEntities;
         e = scene.ParentOf(e), ++links)
      out.push_back(e);
  };
  // Added once here because climb stops before the hips. Joints shared by several climbs, such as
  // the spine, can appear more than once, which the ledger tolerates.
  out.push_back(rig.hips);
  climb(rig.head);
  for (const auto& leg : rig.legs) climb(leg[3] != NullEntity ? leg[3] : leg[2]);
  for (const auto& arm : rig.arms) climb(arm[2]);
}

// Puts back the joints that still hold last frame's IK values.
void UndoLastWrites(Scene& scene, CharacterIK& ik) {
  for (const IkWrite& w : ik.written) {
    Transform* t = scene.registry.Valid(w.entity) ? scene.registry.TryGet<Transform>(w.entity) : nullptr;
    // Restores only on an exact match: if anything else has written the joint since, that newer
    // value is kept.
    if (t && *t == w.written) *t = w.before;
  }
  ik.written.clear();
}

// Remembers joint transforms before the solvers run, then records in ik.written those that
// changed, for UndoLastWrites to put back next frame.
class WriteLedger {
 public:
  void Note(const Scene& scene, Entity e) {
    const Transform* t = e == NullEntity ? nullptr : scene.registry.TryGet<Transform>(e);
    // emplace keeps the first snapshot, so noting a joint again after a solver has moved it does
    // not lose its value from before IK.
    if (t) m_before.emplace(e, *t);
  }
  void Finish(const Scene& scene, CharacterIK& ik) const {
    for (const auto& [e, before] : m_before) {
      const Transform* t = scene.registry.TryGet<Transform>(e);
      if (t && *t != before) ik.written.push_back({e, before, *t});
    }
  }

 private:
  std::unordered_map<Entity, Transform> m_before;
};

// The entity named exactly so, depth-first from root (root first); null when none.
Entity FindBone(const Scene& scene, Entity root, const std::string& name) {
  std::unordered_map<Entity, std::vector<Entity>> children;
  if (const Storage<Parent>* parents = scene.registry.FindStorage<Parent>())
    for (Entity child : parents->Entities()) children[parents->Get(child).parent].push_back(child);
  std::vector<Entity> stack{root};
  size_t visited = 0;
  // Visits are bounded by the number of live entities, so a cycle in the links cannot loop
  // forever.
  while (!stack.empty() && visited++ <= scene.registry.Alive()) {
    const Entity at = stack.back();
    stack.pop_back();
    const NameComponent* n = scene.registry.TryGet<NameComponent>(at);
    if (n && n->name == name) return at;
    if (auto found = children.find(at); found != children.end())
      stack.insert(stack.end(), found->second.begin(), found->second.end());
  }
  return NullEntity;
}

// Solves the arm at full strength and then blends back toward the saved pose by the current
// weight, so the solver itself never deals with partial weights.
void SolveHand(Scene& scene, CharacterIK& ik, size_t side, float dt) {
  IkTarget& hand = ik.hand_targets[side];
  hand.UpdateWeight(dt);
  const std::array<Entity, 3>& arm = ik.rig.arms[side];
  if (!Active(hand.current_weight) || arm[0] == NullEntity) {
    // Forgetting the capture makes the next reach take a fresh rotation offset from the hand's
    // pose at that time.
    hand.rotation_captured = false;
    return;
  }
  anim::SavedPose saved;
  for (Entity e : arm) saved.Save(scene, e);
  // Without a pole of its own the elbow is drawn toward a point 0.3 below where it is now.
  const glm::vec3 pole = hand.has_pole ? hand.pole : anim::WorldPosition(scene, arm[1]) + glm::vec3(0.0f, -0.3f, 0.0f);
  scene.SolveLimbIk(arm[0], arm[1], arm[2], anim::TargetPoint(scene, hand), pole);
  scene.MatchTargetRotation(hand, arm[2]);
  saved.Blend(scene, hand.current_weight);
}

void SolveChain(Scene& scene, Entity character, IkChain& chain, WriteLedger& ledger, float dt) {
  IkTarget& target = chain.target;
  target.UpdateWeight(dt);
  if (!Active(target.current_weight)) return;
  const Entity bone = FindBone(scene, character, chain.bone_name);
  if (bone == NullEntity) return;
  std::vector<Entity> joints;
  // bone_count counts the segments, so there is one joint more: the clamp to 2..16 allows 3 to 17
  // joints.
  const size_t wanted = size_t(std::clamp(chain.bone_count, 2, 16)) + 1;
  for (Entity e = bone; e != NullEntity && joints.size() < wanted; e = scene.ParentOf(e)) joints.push_back(e);
  // Gathered from the tip upward, but the solvers take the root first.
  std::reverse(joints.begin(), joints.end());
  if (joints.size() < 3) return;
  anim::SavedPose saved;
  for (Entity e : joints) {
    // Chain joints can lie outside the rig joints already noted, so they are recorded before the
    // solve moves them.
    ledger.Note(scene, e);
    saved.Save(scene, e);
  }
  const glm::vec3 point = anim::TargetPoint(scene, target);
  // Three joints form a limb with a single bend that a pole can steer; the pole is not used for
  // longer chains.
  if (joints.size() == 3) {
    const glm::vec3 pole =
        target.has_pole ? target.pole : anim::WorldPosition(scene, joints[1]) + glm::vec3(0.0f, -0.3f, 0.0f);
    scene.SolveLimbIk(joints[0], joints[1], joints[2], point, pole);
  } else {
    SolveFabrikChain(scene, joints, point, 16);
  }
  scene.MatchTargetRotation(target, bone);
  saved.Blend(scene, target.current_weight);
}

}  // namespace

void IkTarget::UpdateWeight(float dt) {
  const float wanted = enabled ? std::clamp(weight, 0.0f, 1.0f) : 0.0f;
  // Moves by at most 5 per second, so a full fade takes 0.2 s. Disabling a target therefore eases
  // it out instead of snapping.
  current_weight += std::clamp(wanted - current_weight, -5.0f * dt, 5.0f * dt);
}

void Scene::MatchTargetRotation(IkTarget& target, Entity joint) {
  if (!target.rotate || target.target_entity == NullEntity || !registry.Valid(target.target_entity)) return;
  const glm::quat targetRotation = anim::WorldRotation(*this, target.target_entity);
  if (!target.rotation_captured) {
    // Captures the joint's rotation relative to the target on first use. Applying that offset
    // afterwards turns the joint along with the target while keeping the original grip.
    target.rotation_offset = glm::inverse(targetRotation) * anim::WorldRotation(*this, joint);
    target.rotation_captured = true;
  }
  SetWorldRotation(joint, targetRotation * target.rotation_offset);
}

// Returns true when at least one character got past the skips and was solved.
bool UpdateCharacterIK(Scene& scene, const PhysicsWorld* physics, glm::vec3 cameraPosition, float dt,
                       float maxDistance) {
  bool processed = false;
  Storage<CharacterIK>& storage = scene.registry.Assure<CharacterIK>();
  // A copy, so the loop does not depend on the storage staying unchanged; each entity is looked up
  // again below.
  const std::vector<Entity> characters = storage.Entities();
  for (Entity e : characters) {
    CharacterIK* found = scene.registry.TryGet<CharacterIK>(e);
    if (!found) continue;
    CharacterIK& ik = *found;
    if (!ik.rig_looked_up) {
      // Set before the result is known, so a failed lookup is not repeated every frame.
      ik.rig_looked_up = true;
      ik.rig_valid = scene.FindHumanoidRig(e, ik.rig);
    }
    if (!ik.rig_valid) continue;
    const Entity top = TopEntity(scene, e);
    // Comes before UndoLastWrites so that a ragdolled character's joints are left untouched.
    if (scene.registry.Valid(ik.rig.hips) && IsRagdolled(scene, ik.rig.hips)) continue;
    if (glm::length(anim::WorldPosition(scene, top) - cameraPosition) > maxDistance) continue;
    if (!RigAlive(scene, ik.rig)) {
      // The lookup flag stays set, so this loop does not search for the rig again; the old writes
      // are dropped with it.
      ik.rig_valid = false;
      ik.written.clear();
      continue;
    }

    // Has to run before the ledger takes its snapshots; otherwise last frame's corrections would
    // be recorded as the original pose.
    UndoLastWrites(scene, ik);
    WriteLedger ledger;
    std::vector<Entity> joints;
    AddRigJoints(scene, ik.rig, joints);
    for (Entity j : joints) ledger.Note(scene, j);

    SolveFullBodyIk(scene, ik, dt);
    scene.PlaceFeet(physics, ik, top, dt);
    SolveHand(scene, ik, 0, dt);
    SolveHand(scene, ik, 1, dt);
    for (IkChain& chain : ik.chains) SolveChain(scene, e, chain, ledger, dt);
    scene.UpdateLookAt(ik, dt);
    // Compares after the last solver, so each record spans the whole pass and not a single step.
    ledger.Finish(scene, ik);
    processed = true;
  }
  return processed;
}

}  // namespace qs
