// Character IK's solvers on world matrices fresh from the Transforms: the limb bend, the
// forward-and-backward reaching chain, and the full-body solve over a tree from the hips whose
// branch points turn rigidly.
#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "anim/AnimationInternal.h"
#include "anim/IkPose.h"

namespace qs {

namespace {

using anim::Active;
using anim::WorldPosition;
using anim::WorldRotation;

// The nudge of 1e-7 keeps two coincident points from normalising to NaN: a zero vector comes out
// as the diagonal (1, 1, 1) / sqrt(3), and at bone lengths the shift is negligible.
glm::vec3 Dir(glm::vec3 v) { return glm::normalize(v + glm::vec3(1e-7f)); }

// The turn of a branch point from its first two children's old offsets to their new ones.
glm::quat BranchTurn(glm::vec3 newA, glm::vec3 newB, glm::vec3 oldA, glm::vec3 oldB) {
  // Undoes the old basis, then applies the new one. The first offset's direction is carried over
  // exactly; the second only settles the roll about it.
  return BasisRotation(newA, newB) * glm::inverse(BasisRotation(oldA, oldB));
}

}  // namespace

glm::quat RotationBetween(glm::vec3 from, glm::vec3 to) {
  // A vector too short to have a direction gives no turn, so a zero-length bone keeps its
  // rotation.
  if (glm::length(from) < 1e-6f || glm::length(to) < 1e-6f) return anim::kIdentity;
  return anim::UnitRotation(glm::normalize(from), glm::normalize(to));
}

glm::quat BasisRotation(glm::vec3 primary, glm::vec3 secondary) {
  const glm::vec3 x = glm::normalize(primary);
  glm::vec3 y = glm::cross(x, secondary);
  // When secondary is parallel to primary the cross product vanishes, and a fixed skew vector
  // supplies a perpendicular instead.
  y = glm::length(y) > 1e-6f ? glm::normalize(y) : glm::normalize(glm::cross(x, glm::vec3(0.3f, 1.0f, 0.1f)));
  const glm::vec3 z = glm::cross(x, y);
  return glm::quat_cast(glm::mat3(x, y, z));
}

void Scene::SetWorldPosition(Entity e, glm::vec3 p) {
  Transform* t = registry.TryGet<Transform>(e);
  if (!t) return;
  const Entity parent = ParentOf(e);
  // The position is kept in the parent's space, so the parent has to be placed first; moving it
  // afterwards would carry this entity along.
  t->position = parent == NullEntity ? p : glm::vec3(glm::inverse(WorldMatrix(parent)) * glm::vec4(p, 1.0f));
}

void Scene::SetWorldRotation(Entity e, const glm::quat& q) {
  Transform* t = registry.TryGet<Transform>(e);
  if (!t) return;
  const Entity parent = ParentOf(e);
  const glm::quat parentRotation = parent == NullEntity ? anim::kIdentity : WorldRotation(*this, parent);
  // World rotation is parent times local, hence local is the parent's inverse times q. Turn
  // parents before their children.
  t->rotation = anim::NormalisedOrIdentity(glm::inverse(parentRotation) * q);
}

// Bends the limb by the law of cosines: both bone lengths and the distance to the target fix where
// the middle joint goes, and the pole picks the side. The end keeps its local rotation.
void Scene::SolveLimbIk(Entity upper, Entity middle, Entity end, glm::vec3 target, glm::vec3 pole) {
  const glm::vec3 p0 = WorldPosition(*this, upper);
  const glm::vec3 p1 = WorldPosition(*this, middle);
  const glm::vec3 p2 = WorldPosition(*this, end);
  const float l1 = glm::length(p1 - p0);
  const float l2 = glm::length(p2 - p1);
  if (l1 < 1e-5f || l2 < 1e-5f) return;
  const float distance = glm::length(target - p0);
  const glm::vec3 d = distance > 1e-6f ? (target - p0) / distance : glm::normalize(p2 - p0);
  // The pole offset's part at right angles to d is the bend direction. A pole on the line falls
  // back to the present bend; a limb that is straight as well is left alone.
  glm::vec3 n = (pole - p0) - d * glm::dot(pole - p0, d);
  if (glm::length(n) < 1e-5f) n = (p1 - p0) - d * glm::dot(p1 - p0, d);
  if (glm::length(n) < 1e-5f) return;
  n = glm::normalize(n);

  // Keeps the triangle from collapsing, both folded and stretched. Bones of 0.3 and 0.3 with a
  // target 1.0 away give reach 0.5997 and c 0.9995, so the middle joint still stands about 0.009
  // off the line.
  const float reach = std::min(0.9995f * (l1 + l2), std::max(std::fabs(l1 - l2) + 1e-4f, distance));
  const float c = std::clamp((l1 * l1 + reach * reach - l2 * l2) / (2.0f * l1 * reach), -1.0f, 1.0f);
  const float s = std::sqrt(std::max(1.0f - c * c, 0.0f));
  const glm::vec3 m = p0 + d * c * l1 + n * s * l1;
  SetWorldRotation(upper, RotationBetween(p1 - p0, m - p0) * WorldRotation(*this, upper));
  // Read again because turning the upper bone has moved both joints; the second turn starts from
  // where they are now.
  const glm::vec3 p1b = WorldPosition(*this, middle);
  const glm::vec3 p2b = WorldPosition(*this, end);
  SetWorldRotation(middle, RotationBetween(p2b - p1b, p0 + d * reach - p1b) * WorldRotation(*this, middle));
}

void SolveFabrikChain(Scene& scene, const std::vector<Entity>& joints, glm::vec3 target, int iterations) {
  if (joints.size() < 2) return;
  const size_t last = joints.size() - 1;
  std::vector<glm::vec3> p(joints.size());
  for (size_t i = 0; i < joints.size(); ++i) p[i] = WorldPosition(scene, joints[i]);
  std::vector<float> r(last);
  float total = 0.0f;
  // r[i] is the length from joint i to joint i + 1, which the passes below restore after each
  // move.
  for (size_t i = 0; i < last; ++i) total += r[i] = glm::length(p[i + 1] - p[i]);

  const float f = glm::length(target - p[0]);
  // A target at or past full length gets a straight chain: with two segments of 1 and a target 4
  // away, the joints land at 1 and 2 along the line.
  if (total <= f) {
    for (size_t i = 0; i < last; ++i) p[i + 1] = p[i] + (target - p[0]) / f * r[i];
  } else {
    const glm::vec3 start = p[0];
    for (int it = 0; it < iterations; ++it) {
      if (glm::length(target - p[last]) <= 1e-4f) break;
      p[last] = target;
      // Working back from the target keeps every length but pulls the root away. The root is then
      // put back and the forward pass restores the lengths from there, leaving the end closer to
      // the target.
      for (size_t i = last; i-- > 0;) p[i] = p[i + 1] + Dir(p[i] - p[i + 1]) * r[i];
      p[0] = start;
      for (size_t i = 0; i < last; ++i) p[i + 1] = p[i] + Dir(p[i + 1] - p[i]) * r[i];
    }
  }
  // Only rotations are written, root first. Positions are read anew for each joint because the
  // turns before it have already moved the rest of the chain.
  for (size_t i = 0; i < last; ++i) {
    const glm::vec3 w = WorldPosition(scene, joints[i]);
    const glm::vec3 child = WorldPosition(scene, joints[i + 1]);
    scene.SetWorldRotation(joints[i], RotationBetween(child - w, p[i + 1] - w) * WorldRotation(scene, joints[i]));
  }
}

void SolveFullBodyIk(Scene& scene, CharacterIK& ik, float dt) {
  // Done before the early return, so the effectors' weights go on being updated while the
  // full-body solve is faded out.
  for (IkTarget& effector : ik.effectors) effector.UpdateWeight(dt);
  const float wanted = ik.full_body_enabled ? std::clamp(ik.full_body_weight, 0.0f, 1.0f) : 0.0f;
  // The weight moves by at most 5 per second, so a full fade takes 0.2 s.
  ik.full_body_current_weight +=
      std::clamp(wanted - ik.full_body_current_weight, -5.0f * dt, 5.0f * dt);
  if (!Active(ik.full_body_current_weight)) return;

  const HumanoidRig& rig = ik.rig;
  // The parent is an index into nodes, -1 for the hips. Nodes are added parent first, so a
  // parent's index is lower than its children's; the passes below rely on this.
  struct Node {
    Entity entity;
    int parent;
    bool constrained = false;
    glm::vec3 goal{0.0f};
  };
  std::vector<Node> nodes{{rig.hips, -1}};
  std::unordered_map<Entity, int> index{{rig.hips, 0}};
  // The same k picks ik.effectors[k], and 2 and 3 are the legs that pin_feet holds, so this order
  // must stay in step with the effectors.
  const std::array<Entity, 5> ends{rig.arms[0][2], rig.arms[1][2], rig.legs[0][2], rig.legs[1][2], rig.head};
  for (size_t k = 0; k < 5; ++k) {
    const Entity end = ends[k];
    if (end == NullEntity) continue;
    const IkTarget& effector = ik.effectors[k];
    const bool pinned = (k == 2 || k == 3) && ik.pin_feet && !Active(effector.current_weight);
    const bool active = Active(effector.current_weight);
    if (!pinned && !active) continue;
    std::vector<Entity> way;  // the effector up to, not including, the hips
    for (Entity e = end; e != NullEntity && e != rig.hips && way.size() < size_t(anim::kMaxChainEntities);
         e = scene.ParentOf(e))
      way.push_back(e);
    int parent = 0;
    // Walks from the hips' side outwards and reuses bones already indexed. Two arms that share a
    // spine thus share its nodes and part at a branch point.
    for (size_t w = way.size(); w-- > 0;) {
      auto found = index.find(way[w]);
      if (found == index.end()) {
        nodes.push_back({way[w], parent});
        found = index.emplace(way[w], int(nodes.size() - 1)).first;
      }
      parent = found->second;
    }
    Node& node = nodes[size_t(index.at(end))];
    node.constrained = true;
    const glm::vec3 here = WorldPosition(scene, end);
    // A pinned foot aims at where it stands now; at weight 0.25 an effector's goal lies a quarter
    // of the way to its target.
    node.goal = pinned ? here
                       : effector.current_weight * anim::TargetPoint(scene, effector) +
                             (1.0f - effector.current_weight) * here;
  }
  if (nodes.size() < 2) return;

  const size_t count = nodes.size();
  // p is moved by the iterations, while o and q keep the starting pose from which the final turns
  // are measured.
  std::vector<glm::vec3> p(count), o(count);
  std::vector<glm::quat> q(count);
  std::vector<float> len(count, 0.0f);
  std::vector<std::vector<int>> children(count);
  for (size_t i = 0; i < count; ++i) {
    p[i] = o[i] = WorldPosition(scene, nodes[i].entity);
    q[i] = WorldRotation(scene, nodes[i].entity);
  }
  for (size_t i = 1; i < count; ++i) {
    len[i] = glm::length(p[size_t(nodes[i].parent)] - p[i]);
    children[size_t(nodes[i].parent)].push_back(int(i));
  }

  for (int it = 0; it < ik.iterations; ++it) {
    std::vector<glm::vec3> sum(count, glm::vec3(0.0f));
    std::vector<int> got(count, 0);
    // Children come before parents here. Each child proposes a place for its parent at the old
    // distance, and the parent takes the mean of the proposals. The hips are not put back, so the
    // whole body can shift.
    for (size_t i = count; i-- > 0;) {
      if (nodes[i].constrained && children[i].empty())
        p[i] = nodes[i].goal;
      else if (got[i] >= 1)
        p[i] = sum[i] / float(got[i]);
      if (nodes[i].parent >= 0) {
        const size_t parent = size_t(nodes[i].parent);
        sum[parent] += p[i] + Dir(p[parent] - p[i]) * len[i];
        ++got[parent];
      }
    }
    for (size_t x = 0; x < count; ++x) {
      const std::vector<int>& kids = children[x];
      if (kids.size() == 1) {
        const size_t k = size_t(kids[0]);
        p[k] = p[x] + Dir(p[k] - p[x]) * len[k];
      } else if (kids.size() >= 2) {
        const size_t a = size_t(kids[0]), b = size_t(kids[1]);
        const glm::quat turn =
            BranchTurn(Dir(p[a] - p[x]) * len[a], Dir(p[b] - p[x]) * len[b], o[a] - o[x], o[b] - o[x]);
        // All children of a branch keep their old offsets under one turn, so shoulders or hips are
        // not sheared; a third child follows the first two.
        for (int k : kids) p[size_t(k)] = p[x] + turn * (o[size_t(k)] - o[x]);
      }
    }
  }

  // Taken before anything is written, since the blend at the end needs the unsolved pose.
  anim::SavedPose saved;
  for (const Node& node : nodes) saved.Save(scene, node.entity);
  std::vector<glm::quat> turned(count);
  for (size_t x = 0; x < count; ++x) {
    const std::vector<int>& kids = children[x];
    if (kids.empty()) {
      turned[x] = q[x];
    } else if (kids.size() == 1) {
      const size_t k = size_t(kids[0]);
      turned[x] = RotationBetween(o[k] - o[x], p[k] - p[x]) * q[x];
    } else {
      const size_t a = size_t(kids[0]), b = size_t(kids[1]);
      turned[x] = anim::NormalisedOrIdentity(BranchTurn(p[a] - p[x], p[b] - p[x], o[a] - o[x], o[b] - o[x])) * q[x];
    }
  }
  // Hips first, then rotations in node order: each local rotation is worked out against a parent
  // that already has its final one.
  scene.SetWorldPosition(rig.hips, p[0]);
  for (size_t x = 0; x < count; ++x) scene.SetWorldRotation(nodes[x].entity, turned[x]);
  // Comes after the loop above, which would otherwise overwrite the matched rotations of the ends.
  for (size_t k = 0; k < 5; ++k)
    if (ends[k] != NullEntity && index.count(ends[k]) && Active(ik.effectors[k].current_weight))
      scene.MatchTargetRotation(ik.effectors[k], ends[k]);
  saved.Blend(scene, ik.full_body_current_weight);
}

}  // namespace qs
