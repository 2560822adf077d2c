// The ragdolls' frame: building new ones, reading the bodies after the steps, rest time and the
// automatic get-up, network mirrors, posing the bones, getting up, the budget of simulated
// ragdolls, and the pose carried over the network.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <nlohmann/json.hpp>

#include "anim/AnimComponents.h"
#include "anim/AnimationOptions.h"
#include "physics/PhysicsWorldImpl.h"
#include "physics/RagdollInstance.h"
#include "physics/SoftBodyComponents.h"
#include "scene/Scene.h"

namespace qs {

namespace {

constexpr float kMirrorRate = 12.0f;       // 1/s: how fast a mirror closes on the received pose
constexpr float kRestCountsAfter = 12.0f;  // s limp after which a ragdoll counts as at rest
constexpr float kMaxPoseDistance = 100000.0f;  // m: a received position beyond this is refused

// Rounds in double, so the value prints short in JSON: 0.123456 becomes 1234.56, then 1235, then
// 0.1235.
double Rounded(float v) { return std::round(static_cast<double>(v) * 10000.0) / 10000.0; }

// Position mixes linearly and rotation by slerp, but the scale stays that of from; both posing
// methods set the scale themselves afterwards.
Transform Mixed(const Transform& from, const Transform& to, float w) {
  Transform t = from;
  t.position = from.position * (1.0f - w) + to.position * w;
  t.rotation = RagdollSlerp(from.rotation, to.rotation, w);
  return t;
}

// The numbers of a JSON array; false for another type or a non-number element.
bool Numbers(const nlohmann::json& pose, const char* key, std::vector<float>& out) {
  auto it = pose.find(key);
  // A missing key succeeds with out left empty, so the caller has to check the count, as ReadPose
  // does for p and q.
  if (it == pose.end()) return true;
  if (!it->is_array()) return false;
  for (const nlohmann::json& v : *it) {
    if (!v.is_number()) return false;
    const float f = v.get<float>();
    if (!std::isfinite(f)) return false;
    out.push_back(f);
  }
  return true;
}

}  // namespace

bool Ragdolls::Update(Scene& scene, PhysicsWorld& world, float dt) {
  Impl& impl = *m_impl;
  const Registry& reg = scene.registry;
  bool alive = false;
  // k moves on only when the instance stays; after an erase the next instance already sits at
  // index k.
  for (size_t k = 0; k < impl.instances.size();) {
    Instance& r = *impl.instances[k];
    // One destroyed node is enough to drop the ragdoll, because the posing below walks the stored
    // entities and relies on their parent order.
    bool live = reg.Valid(r.owner) && reg.Valid(r.entity);
    for (Entity node : r.nodes) live = live && reg.Valid(node);
    if (!live) {
      impl.RemoveRagdollBodies(r);
      impl.instances.erase(impl.instances.begin() + static_cast<ptrdiff_t>(k));
      continue;
    }
    alive = true;
    r.age += dt;
    // A new ragdoll is built and posed in the same frame, and its time at rest starts counting
    // only from the next one.
    if (r.pending) {
      impl.Build(scene, world, r, dt);
      impl.PoseLimp(scene, world, r);
      ++k;
      continue;
    }
    if (r.state == 1) {
      if (r.ragdoll) {
        // Frames can outrun physics steps. Without a new step both captures stay as they are and
        // only the interpolation alpha in PoseLimp moves; copying positions over prevPositions
        // here anyway would freeze the motion between steps.
        if (world.StepCount() != r.captureStep) {
          r.prevPositions = r.positions;
          r.prevRotations = r.rotations;
          impl.CapturePose(r);
          r.captureStep = world.StepCount();
        }
        bool active = false;
        if (world.System()) {
          for (BodyId id : r.ragdoll->bodies)
            if (const btRigidBody* body = world.Internals().ids.Body(id)) active = active || body->isActive();
        }
        // One awake part is enough to start the time at rest again from zero.
        r.settledTime = active ? 0.0f : r.settledTime + dt;
        // A ragdoll that keeps twitching past the limit is given dt each frame, so it counts as at
        // rest for IsSettled and the network flag, though the time does not add up while a part
        // stays awake.
        if (r.age > kRestCountsAfter && r.settledTime <= 0.0f) r.settledTime = dt;
      } else if (r.options.mirror) {
        r.prevPositions = r.positions;
        r.prevRotations = r.rotations;
        // The share closed per frame follows dt, so the speed does not depend on the frame rate:
        // at 1/60 s w is 1 - exp(-0.2), about 0.18, and two such frames leave the same remainder
        // as one of 1/30 s.
        const float w = 1.0f - std::exp(-kMirrorRate * dt);
        for (size_t i = 0; i < r.positions.size(); ++i) {
          r.positions[i] = r.positions[i] * (1.0f - w) + r.targetPositions[i] * w;
          r.rotations[i] = RagdollSlerp(r.rotations[i], r.targetRotations[i], w);
        }
        r.settledTime = r.remoteSettled ? r.settledTime + dt : 0.0f;
      } else {
        // A ragdoll without bodies, such as one EnforceBudget froze, goes on gathering time at
        // rest, so its automatic get-up still comes.
        r.settledTime += dt;
      }
      if (r.options.getUpDelay >= 0.0f && r.settledTime > r.options.getUpDelay && !r.options.mirror) {
        const std::string& clip = Impl::FaceUp(r) ? r.options.getUpBack : r.options.getUpFront;
        // On success PoseLimp has to be skipped: it would move the owner back over the part and
        // overwrite the bones after the get-up pose was saved. On refusal the ragdoll is posed
        // limp and asks again next frame.
        if (impl.BeginGetUpOn(scene, r, clip, r.options.getUpBlend)) {
          ++k;
          continue;
        }
      }
      impl.PoseLimp(scene, world, r);
      ++k;
      continue;
    }
    // The blend has ended: what Start switched off goes back on, the tags come off and the entity
    // is queued for TakeGotUp.
    if (impl.PoseGettingUp(scene, r, dt)) {
      for (Entity body : r.disabledBodies)
        if (reg.Valid(body)) world.SetBodyEnabled(body, true);
      // The instance keeps no list of the entities Start tagged, so the owner's whole subtree is
      // searched; seen ends the walk if parents form a cycle.
      const ChildrenMap children = BuildChildrenMap(scene);
      std::vector<Entity> stack{r.owner};
      std::unordered_set<Entity> seen;
      while (!stack.empty()) {
        const Entity at = stack.back();
        stack.pop_back();
        if (!seen.insert(at).second) continue;
        if (scene.registry.AllOf<Ragdolled>(at)) scene.registry.Remove<Ragdolled>(at);
        auto it = children.find(at);
        if (it != children.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
      }
      impl.gotUp.push_back(r.entity);
      impl.instances.erase(impl.instances.begin() + static_cast<ptrdiff_t>(k));
      continue;
    }
    ++k;
  }
  // Runs after the loop so that ragdolls built in this very frame are counted too.
  impl.EnforceBudget(maxSimulated, dt);
  return alive;
}

void Ragdolls::Impl::CapturePose(Instance& r) const {
  if (!r.ragdoll || !world) return;
  const PhysicsWorld::Impl& w = world->Internals();
  for (size_t i = 0; i < r.ragdoll->bodies.size() && i < r.positions.size(); ++i) {
    const btRigidBody* body = w.ids.Body(r.ragdoll->bodies[i]);
    // A part whose id no longer resolves keeps its last pose.
    if (!body) continue;
    // Part shapes are centred: the body's origin is its centre of mass.
    r.positions[i] = ToGlm(body->getWorldTransform().getOrigin());
    r.rotations[i] = glm::normalize(ToGlm(body->getWorldTransform().getRotation()));
  }
}

void Ragdolls::Impl::PoseLimp(Scene& scene, PhysicsWorld& physics, Instance& r) {
  const size_t n = r.positions.size();
  if (n == 0) return;
  Registry& reg = scene.registry;
  // With bodies the pose lies between the last two captures; without them the newest one is used
  // outright.
  const float alpha = r.ragdoll ? physics.InterpolationAlpha() : 1.0f;
  std::vector<RagdollPose> part(n);
  for (size_t i = 0; i < n; ++i)
    part[i] = {r.prevPositions[i] + (r.positions[i] - r.prevPositions[i]) * alpha,
               RagdollSlerp(r.prevRotations[i], r.rotations[i], alpha)};

  // The owner follows the first part over the ground but keeps its own height. ownerOffset is a
  // ground-plane pair, so its y is added to world z.
  glm::mat4 ownerWorld = scene.WorldMatrix(r.owner);
  ownerWorld[3].x = part[0].position.x + r.ownerOffset.x;
  ownerWorld[3].z = part[0].position.z + r.ownerOffset.y;
  scene.SetWorldMatrix(r.owner, ownerWorld);

  // Read only after the owner has moved: the armature may hang below it, and a matrix from before
  // the move would shift every bone away from its body.
  const glm::mat4 A = r.armature != NullEntity ? scene.WorldMatrix(r.armature) : glm::mat4(1.0f);
  // With a blend of 0.1 s and an age of 0.05 s m is 0.5; a blend of zero or less takes the ragdoll
  // pose at once.
  const float m = r.options.blend > 0.0f ? std::min(1.0f, r.age / r.options.blend) : 1.0f;
  for (size_t j = 0; j < r.nodes.size(); ++j) {
    // Start lists parents before their children, so the parent's entry in nodeWorld was already
    // written in this pass.
    const glm::mat4& P = r.nodeParent[j] < 0 ? A : r.nodeWorld[size_t(r.nodeParent[j])];
    // Bones without a part hold the local pose they had at the start and are carried along by
    // their parents.
    Transform target = r.startLocals[j];
    if (const int32_t u = r.nodeToPart[j]; u >= 0) {
      const RagdollPose bone = part[size_t(u)] * r.boneInPart[size_t(u)];
      const Transform local =
          Transform::FromMatrix(glm::inverse(P) * ComposeMatrix(bone.position, bone.rotation, r.boneScales[size_t(u)]));
      target.rotation = local.rotation;
      // Only the first part's bone takes a position. The others take just the rotation, so bone
      // lengths stay fixed even when the joints let the bodies drift apart a little.
      if (u == 0) target.position = local.position;
    }
    Transform* t = reg.TryGet<Transform>(r.nodes[j]);
    if (!t) continue;
    *t = m >= 1.0f ? target : Mixed(*t, target, m);
    // Mixed keeps the scale found in the Transform, so the one from the start is put back.
    t->scale = r.startLocals[j].scale;
    // Built from the blended Transform, not the target, so children hang from what is shown and
    // BeginGetUpOn later starts from that same pose.
    r.nodeWorld[j] = P * t->Matrix();
  }
}

bool Ragdolls::Impl::PoseGettingUp(Scene& scene, Instance& r, float dt) {
  r.getUpTime += dt;
  // BeginGetUpOn keeps getUpBlend at 0.05 or more, so this never divides by zero.
  const float l = std::clamp(r.getUpTime / r.getUpBlend, 0.0f, 1.0f);
  // Smoothstep eases both ends: a quarter of the way through, w is 0.0625 * 2.5, about 0.16.
  const float w = l * l * (3.0f - 2.0f * l);
  const glm::mat4 A = r.armature != NullEntity ? scene.WorldMatrix(r.armature) : glm::mat4(1.0f);
  for (size_t i = 0; i < r.nodes.size(); ++i) {
    const glm::mat4& P = r.nodeParent[i] < 0 ? A : r.nodeWorld[size_t(r.nodeParent[i])];
    Transform* t = scene.registry.TryGet<Transform>(r.nodes[i]);
    if (!t) continue;
    // The Transform holds this frame's animated pose and is mixed in place; its scale is saved
    // because Mixed would return the one from getUpFrom.
    const glm::vec3 scale = t->scale;
    *t = Mixed(r.getUpFrom[i], *t, w);
    t->scale = scale;
    r.nodeWorld[i] = P * t->Matrix();
  }
  return l >= 1.0f;
}

void Ragdolls::Impl::EnforceBudget(int32_t maxSimulated, float dt) {
  const size_t allowed = static_cast<size_t>(std::max(0, maxSimulated));
  // Each pass takes the bodies from one ragdoll and counts again, so 14 simulated with 12 allowed
  // needs two removals. Mirrors, frozen ragdolls and those getting up hold no bodies and do not
  // count.
  for (;;) {
    Instance* drop = nullptr;
    size_t simulated = 0;
    for (auto& instance : instances) {
      if (!instance->ragdoll) continue;
      ++simulated;
      // Ragdolls still moving all have a time at rest of zero, so among them the oldest goes
      // first.
      if (!drop || instance->settledTime > drop->settledTime ||
          (instance->settledTime == drop->settledTime && instance->age > drop->age))
        drop = instance.get();
    }
    if (simulated <= allowed || !drop) return;
    RemoveRagdollBodies(*drop);
    drop->frozen = true;
    drop->prevPositions = drop->positions;
    drop->prevRotations = drop->rotations;
    // One frozen in mid-motion counts as at rest from now on, since nothing moves it any more.
    if (drop->settledTime <= 0.0f) drop->settledTime = dt;
  }
}

// ---- getting up ----

bool Ragdolls::GetUp(Scene& scene, Entity e) {
  Instance* r = m_impl->Find(e);
  if (!r) return false;
  const std::string& clip = Impl::FaceUp(*r) ? r->options.getUpBack : r->options.getUpFront;
  return m_impl->BeginGetUpOn(scene, *r, clip, r->options.getUpBlend);
}

bool Ragdolls::BeginGetUp(Scene& scene, Entity e, const std::string& clip, float blend) {
  Instance* r = m_impl->Find(e);
  return r && m_impl->BeginGetUpOn(scene, *r, clip, blend);
}

// Takes the bodies away, stands the owner on the ground under the first part, turns it to match
// how the body lies, and saves the bones' last pose relative to the moved owner for PoseGettingUp
// to blend from. The captured positions and rotations outlive the bodies, which is why they can
// still be read here.
bool Ragdolls::Impl::BeginGetUpOn(Scene& scene, Instance& r, const std::string& clip, float blend) {
  if (r.state != 1 || r.pending || r.positions.empty()) return false;
  const bool faceUp = FaceUp(r);
  RemoveRagdollBodies(r);

  float lowest = INFINITY;
  // The ground is the lowest underside of the parts: a centre at 0.30 with a radius of 0.12 gives
  // 0.18.
  for (size_t i = 0; i < r.positions.size(); ++i) lowest = std::min(lowest, r.positions[i].y - r.radii[i]);
  const glm::vec3 ground(r.positions[0].x, lowest, r.positions[0].z);

  glm::vec3 h(0.0f);
  // h runs from the first part to the last sphere part. The first part is left out, as the
  // distance to itself is zero.
  for (size_t i = r.def->parts.size(); i-- > 1;) {
    if (r.def->parts[i].sphere) {
      h = r.positions[i] - r.positions[0];
      break;
    }
  }
  // Without a usable sphere the last part gives the direction; with a single part h stays zero and
  // the owner keeps its rotation.
  if (glm::length(h) < 0.0001f) {
    h = r.positions.back() - r.positions[0];
    h.y = 0.0f;
  }

  const glm::mat4 ownerWorld = scene.WorldMatrix(r.owner);
  glm::quat rotation = DecomposePose(ownerWorld).rotation;
  if (glm::length(glm::vec2(h.x, h.z)) > 0.0001f) {
    // Face down the character is turned to face along h, face up against it.
    const glm::vec2 to = faceUp ? glm::vec2(-h.x, -h.z) : glm::vec2(h.x, h.z);
    const glm::mat4 A = r.armature != NullEntity ? scene.WorldMatrix(r.armature) : glm::mat4(1.0f);
    const glm::vec3 f3 = glm::mat3(A) * r.def->forward;
    const glm::vec2 f(f3.x, f3.z);
    if (glm::length(f) > 0.00001f) {
      // Turning about +Y by theta takes (x, z) to (x cos + z sin, -x sin + z cos).
      const float theta = std::atan2(f.y * to.x - f.x * to.y, f.x * to.x + f.y * to.y);
      // With f = (0, 1) and to = (1, 0) theta is atan2(1, 0), a quarter turn that takes +Z to +X.
      // It is a turn about the world's up axis, hence on the left of the owner's rotation.
      rotation = glm::normalize(glm::angleAxis(theta, glm::vec3(0.0f, 1.0f, 0.0f)) * rotation);
    }
  }
  scene.SetWorldMatrix(r.owner, ComposeMatrix(ground, rotation, MatrixScale(ownerWorld)));

  // Read again, since moving the owner may have moved the armature.
  const glm::mat4 A = r.armature != NullEntity ? scene.WorldMatrix(r.armature) : glm::mat4(1.0f);
  r.getUpFrom.resize(r.nodes.size());
  for (size_t i = 0; i < r.nodes.size(); ++i) {
    // nodeWorld still holds the last limp pose, so the nodes directly under the armature absorb
    // the owner's jump and the skin does not visibly move when the blend begins.
    const glm::mat4& P = r.nodeParent[i] < 0 ? A : r.nodeWorld[size_t(r.nodeParent[i])];
    r.getUpFrom[i] = Transform::FromMatrix(glm::inverse(P) * r.nodeWorld[i]);
  }
  getUpStarts.push_back({r.entity, clip, blend});
  r.state = 2;
  r.getUpTime = 0.0f;
  r.getUpBlend = std::max(0.05f, blend);
  if (!clip.empty()) {
    PlayOptions once;
    once.loop = false;
    once.speed = 1.0f;
    // No fade here, because PoseGettingUp does the blending from the ragdoll pose itself.
    once.fade = 0.0f;
    scene.PlayAnimation(clip, once, r.owner);
  }
  if (Storage<CharacterAnimation>* animations = scene.registry.FindStorage<CharacterAnimation>())
    for (Entity e : animations->Entities()) animations->Get(e).has_last_position = false;
  return true;
}

// PoseGettingUp mixes into the Transforms in place. A bone the clip does not animate would
// otherwise offer last frame's mixed pose as this frame's target.
void Ragdolls::ResetBonesToRest(Scene& scene) {
  Registry& reg = scene.registry;
  for (const auto& instance : m_impl->instances) {
    if (instance->state != 2) continue;
    for (Entity node : instance->nodes) {
      if (!reg.Valid(node)) continue;
      const RestPose* rest = reg.TryGet<RestPose>(node);
      Transform* t = reg.TryGet<Transform>(node);
      if (!rest || !t) continue;
      t->position = rest->position;
      t->rotation = rest->rotation;
      t->scale = rest->scale;
    }
  }
}

// ---- network poses ----

bool Ragdolls::WritePose(const Scene&, Entity e, nlohmann::json& out) const {
  const Instance* r = m_impl->Find(e);
  if (!r || r->state != 1 || r->pending || r->positions.empty()) return false;
  nlohmann::json q = nlohmann::json::array();
  for (const glm::quat& rotation : r->rotations)
    for (float v : {rotation.x, rotation.y, rotation.z, rotation.w}) q.push_back(Rounded(v));
  // One position is enough, as PoseLimp takes only rotations from the other parts.
  const glm::vec3 p = r->positions[0];
  out = {{"p", {Rounded(p.x), Rounded(p.y), Rounded(p.z)}}, {"q", std::move(q)}, {"s", r->settledTime > 0.0f}};
  return true;
}

// Everything is checked before the first write, so a refused message leaves the earlier targets
// whole.
void Ragdolls::ReadPose(Entity e, const nlohmann::json& pose) {
  Instance* r = m_impl->Find(e);
  if (!r || !r->options.mirror || r->state != 1 || r->pending || !pose.is_object()) return;
  std::vector<float> p, q;
  if (!Numbers(pose, "p", p) || !Numbers(pose, "q", q)) return;
  bool settled = false;
  if (auto s = pose.find("s"); s != pose.end()) {
    if (!s->is_boolean()) return;
    settled = s->get<bool>();
  }
  const size_t parts = r->def->parts.size();
  // Four numbers per part: a definition of 11 parts needs exactly 44 in q.
  if (p.size() != 3 || q.size() != 4 * parts || r->targetPositions.size() != parts) return;
  const glm::vec3 position(p[0], p[1], p[2]);
  // Written as a negated comparison so that a NaN length is refused as well.
  if (!(glm::length(position) <= kMaxPoseDistance)) return;
  r->targetPositions[0] = position;
  for (size_t i = 0; i < parts; ++i) {
    // The message carries x, y, z, w while the glm constructor takes w first.
    const glm::quat rotation(q[4 * i + 3], q[4 * i], q[4 * i + 1], q[4 * i + 2]);
    const float len = glm::length(rotation);
    // Dividing by the length also evens out the four-decimal rounding; a quaternion of length zero
    // becomes the identity.
    r->targetRotations[i] = len > 0.0f && std::isfinite(len) ? rotation / len : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  }
  r->remoteSettled = settled;
}

std::vector<Entity> Ragdolls::TakeGotUp() { return std::exchange(m_impl->gotUp, {}); }

std::vector<Ragdolls::GetUpStart> Ragdolls::TakeGetUpStarts() { return std::exchange(m_impl->getUpStarts, {}); }

}  // namespace qs
