// The two limb solvers on the cached world transforms: the analytic two-bone bend toward a target
// in a pole plane, and the reach that stretches an arm along the line to a far point and may aim a
// held item at it. Both write local rotations only.
#include <algorithm>
#include <array>
#include <cmath>

#include "anim/IkMath.h"
#include "scene/Scene.h"

namespace qs {

namespace {

using anim::kIdentity;
using anim::NormalisedOrIdentity;
using anim::UnitRotation;

// Both components are required because the solvers read the cached matrix and write the local
// rotation through Get.
bool HasCachedWorld(const Registry& registry, Entity e) {
  return registry.Valid(e) && registry.AllOf<Transform, WorldTransform>(e);
}

const glm::mat4& CachedWorld(const Registry& registry, Entity e) { return registry.Get<WorldTransform>(e).world; }

glm::quat CachedParentRotation(const Scene& scene, Entity e) {
  const Entity parent = scene.ParentOf(e);
  // Without a cached parent the local rotation is taken to be the world rotation.
  if (parent == NullEntity || !scene.registry.AllOf<WorldTransform>(parent)) return kIdentity;
  return RotationOf(CachedWorld(scene.registry, parent));
}

}  // namespace

// Works wholly from the cached matrices and leaves them as they are, so a caller that needs the
// new pose must call UpdateWorldTransforms, as ReachIk does.
void Scene::SolveTwoBoneIk(Entity upper, Entity middle, Entity end, glm::vec3 target, glm::vec3 pole) {
  if (!HasCachedWorld(registry, upper) || !HasCachedWorld(registry, middle) || !HasCachedWorld(registry, end)) return;
  const glm::vec3 p0(CachedWorld(registry, upper)[3]);
  const glm::vec3 p1(CachedWorld(registry, middle)[3]);
  const glm::vec3 p2(CachedWorld(registry, end)[3]);
  const float l1 = glm::length(p1 - p0);
  const float l2 = glm::length(p2 - p1);
  if (l1 < 1e-4f || l2 < 1e-4f) return;

  const float distance = glm::length(target - p0);
  // A target on the root has no direction; the upper bone's own stands in.
  const glm::vec3 d = distance > 1e-5f ? (target - p0) / distance : (p1 - p0) / l1;
  glm::vec3 n = (pole - p0) - d * glm::dot(pole - p0, d);
  // A pole on the line to the target names no bend plane, and the limb stays as it was.
  if (glm::length(n) < 1e-4f) return;
  n = glm::normalize(n);

  // For bones of 0.3 and 0.25, a target 1.0 away is drawn in to 0.549 and one 0.01 away is pushed
  // out to 0.051, so the triangle stays open.
  const float reach = std::min(0.999f * (l1 + l2), std::max(std::fabs(l1 - l2) + 0.001f, distance));
  const float c = std::clamp((reach * reach + l1 * l1 - l2 * l2) / (2.0f * l1 * reach), -1.0f, 1.0f);
  const float s = std::sqrt(std::max(1.0f - c * c, 0.0f));
  const glm::vec3 m = p0 + d * (c * l1) + n * (s * l1);

  const glm::quat q1 = UnitRotation(glm::normalize(p1 - p0), glm::normalize(m - p0));
  const glm::quat upperWorld = q1 * RotationOf(CachedWorld(registry, upper));
  // The cache still holds the old pose, so the lower bone is first carried along by q1 and q2 adds
  // just the remaining turn.
  const glm::vec3 lower = glm::normalize(q1 * (p2 - p1));
  const glm::vec3 endPoint = p0 + d * reach;
  const glm::quat q2 = UnitRotation(lower, glm::normalize(endPoint - m));
  const glm::quat middleWorld = q2 * q1 * RotationOf(CachedWorld(registry, middle));

  registry.Get<Transform>(upper).rotation =
      NormalisedOrIdentity(glm::inverse(CachedParentRotation(*this, upper)) * upperWorld);
  // Uses the freshly computed upperWorld, not the cached one. This takes middle to be a direct
  // child of upper.
  registry.Get<Transform>(middle).rotation = NormalisedOrIdentity(glm::inverse(upperWorld) * middleWorld);
}

void Scene::ReachIk(Entity upper, Entity middle, Entity end, Entity aimReference, glm::vec3 target,
                    glm::vec3 bendHint, float weight) {
  // Written as a negated test so that a NaN weight is turned away too.
  if (!(weight > 0.0f) || !HasCachedWorld(registry, upper) || !HasCachedWorld(registry, middle) ||
      !HasCachedWorld(registry, end))
    return;
  const glm::vec3 p0(CachedWorld(registry, upper)[3]);
  if (glm::length(target - p0) < 1e-4f) return;
  const glm::vec3 d = glm::normalize(target - p0);
  const std::array<Entity, 3> joints{upper, middle, end};
  std::array<glm::quat, 3> saved;
  // The local rotations from before the solve, for the blend by weight at the end.
  for (size_t i = 0; i < 3; ++i) saved[i] = registry.Get<Transform>(joints[i]).rotation;

  const float l1 = glm::length(glm::vec3(CachedWorld(registry, middle)[3]) - p0);
  const float l2 = glm::length(glm::vec3(CachedWorld(registry, end)[3] - CachedWorld(registry, middle)[3]));
  // The arm reaches for 96% of its length along d however far the target is, which leaves a slight
  // bend: bones of 0.3 and 0.25 reach 0.528. The pole hangs 0.5 below the root, shifted by the
  // hint.
  SolveTwoBoneIk(upper, middle, end, p0 + d * 0.96f * (l1 + l2), p0 + 0.3f * bendHint + glm::vec3(0.0f, -0.5f, 0.0f));
  // The aim below reads cached matrices, which must show the stretched arm first.
  UpdateWorldTransforms();

  if (HasCachedWorld(registry, aimReference)) {
    const glm::quat aim = RotationOf(CachedWorld(registry, aimReference));
    // Turns the reference's +X axis onto d. The rest of the block rolls it about d until its +Y is
    // as near to world up as it can be.
    glm::quat q = UnitRotation(glm::normalize(aim * glm::vec3(1.0f, 0.0f, 0.0f)), d);
    glm::vec3 u = q * aim * glm::vec3(0.0f, 1.0f, 0.0f);
    u -= d * glm::dot(u, d);
    glm::vec3 w(0.0f, 1.0f, 0.0f);
    w -= d * glm::dot(w, d);
    // When d is vertical, up has no part across it, so no roll is defined and the plain turn is
    // kept.
    if (glm::length(u) > 1e-4f && glm::length(w) > 1e-4f) {
      u = glm::normalize(u);
      w = glm::normalize(w);
      // The signed angle from u to w about d; its half goes into the roll quaternion.
      const float a = std::atan2(glm::dot(glm::cross(u, w), d), glm::dot(u, w));
      const glm::vec3 axis = d * std::sin(a * 0.5f);
      q = glm::quat(std::cos(a * 0.5f), axis.x, axis.y, axis.z) * q;
    }
    // The turn measured on the reference is given to the end joint in world space, then made local
    // against middle, its assumed parent.
    const glm::quat endWorld = q * RotationOf(CachedWorld(registry, end));
    registry.Get<Transform>(end).rotation =
        NormalisedOrIdentity(glm::inverse(RotationOf(CachedWorld(registry, middle))) * endWorld);
  }
  // Blends local rotations, so at weight 0.5 each joint stands halfway between its old and solved
  // turn.
  if (weight < 1.0f) {
    for (size_t i = 0; i < 3; ++i) {
      glm::quat& r = registry.Get<Transform>(joints[i]).rotation;
      r = NormalisedOrIdentity(anim::Slerp(saved[i], r, weight));
    }
  }
  UpdateWorldTransforms();
}

}  // namespace qs
