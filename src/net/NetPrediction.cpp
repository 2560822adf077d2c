// A client's own simulation of the free objects near its player: which objects it predicts, the
// takes its touches ask for, the steering toward the host's extrapolated states, and giving
// objects back once they rest. Also the prediction setting and query.
#include <cmath>

#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

namespace {

// Beyond the prediction distance plus this margin a predicted object is mirrored again, so an
// object at the edge does not switch every frame.
constexpr float kLeaveMargin = 3.0f;
// Farther than this from the host's state a predicted body is put there, not steered.
constexpr float kSnapDistance = 2.0f;
// The steering's stiffness (per second) and how fast the blend toward it goes (per second).
constexpr float kSteer = 4.0f;
constexpr float kBlendRate = 10.0f;
// A take unanswered this long is given up.
constexpr float kTakeTimeout = 1.0f;
// An owned object goes back this long after its last touch once at rest, or this long in any case.
constexpr float kReturnAtRest = 1.0f;
constexpr float kReturnAlways = 8.0f;

glm::vec3 Mix(glm::vec3 a, glm::vec3 b, float t) { return a * (1.0f - t) + b * t; }

// The rotation that takes `from` to `to`, as an axis times its angle.
glm::vec3 RotationError(glm::quat to, glm::quat from) {
  glm::quat q = to * glm::inverse(from);
  if (q.w < 0.0f) q = -q;
  const float s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
  if (s <= 0.00001f) return glm::vec3(0.0f);
  return glm::vec3(q.x, q.y, q.z) / s * 2.0f * std::atan2(s, q.w);
}

}  // namespace

float Network::Impl::LeadTime() const {
  const float roundTrip = serverPeer ? static_cast<float>(serverPeer->roundTripTime) * 0.0005f : 0.0f;
  return roundTrip + lag;
}

Network::Impl::ObjectState Network::Impl::CurrentState(Entity entity) const {
  ObjectState state;
  if (const Transform* t = scene ? scene->registry.TryGet<Transform>(entity) : nullptr) {
    state.position = t->position;
    state.rotation = t->rotation;
  }
  if (physics) {
    state.velocity = physics->GetVelocity(entity);
    state.spin = physics->GetSpin(entity);
  }
  state.hasVelocities = true;
  state.time = clock;
  state.teleports = 0;
  return state;
}

Network::Impl::Pose Network::Impl::Extrapolate(const ObjectState& state, float seconds) {
  const float t = std::clamp(seconds, 0.0f, 0.5f);
  Pose pose{state.position, state.rotation};
  if (!state.hasVelocities) return pose;
  pose.position += state.velocity * t;
  const float rate = glm::length(state.spin);
  if (rate > 0.0001f) {
    const float angle = rate * t;
    const glm::vec3 axis = state.spin / rate;
    const glm::vec3 v = axis * std::sin(angle / 2.0f);
    const glm::quat dq(std::cos(angle / 2.0f), v.x, v.y, v.z);
    const glm::quat turned = dq * pose.rotation;
    const float length = glm::length(turned);
    pose.rotation = length > 0.0f ? turned / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  }
  return pose;
}

bool Network::Impl::WithinPrediction(Entity entity, float margin) const {
  if (!(predictionDistance > 0.0f) || !localState.has_player || !IsPredictable(entity)) return false;
  const Transform* t = scene->registry.TryGet<Transform>(entity);
  if (!t) return false;
  return glm::length(t->position - localState.position) < margin + predictionDistance;
}

void Network::Impl::RequestTake(uint32_t id) {
  auto found = predicted.find(id);
  if (found == predicted.end() || found->second >= 0.0f || !serverPeer) return;
  found->second = clock;
  SendTo(serverPeer, {{"t", "take"}, {"id", id}});
}

void Network::Impl::StartPredicting(uint32_t id, Entity entity, float lead) {
  if (!physics) return;
  physics->RestoreDynamic(entity);
  auto state = states.find(id);
  if (state == states.end()) return;
  const Pose target = Extrapolate(state->second, lead + clock - state->second.time);
  physics->SetBodyTransform(entity, target.position, target.rotation);
  physics->SetVelocity(entity, state->second.velocity);
  physics->SetSpin(entity, state->second.spin);
}

std::vector<Entity> Network::Impl::CollectTouches() {
  std::vector<Entity> touched;
  if (!physics) return touched;
  touched = physics->TakeTouchedByPlayer();
  if (const Entity held = physics->HeldEntity(); held != NullEntity) touched.push_back(held);
  // An object pushed by an object this client owns counts as touched by the client.
  for (const PhysicsWorld::ContactPair& pair : physics->TakeContactPairs()) {
    const uint32_t a = NetIdOf(pair.a), b = NetIdOf(pair.b);
    if (a != 0 && IsMineId(a)) touched.push_back(pair.b);
    if (b != 0 && IsMineId(b)) touched.push_back(pair.a);
  }
  return touched;
}

void Network::Impl::UpdatePredictionRange(float lead) {
  const Registry& registry = scene->registry;
  for (const auto& [id, entity] : replicated) {
    if (!registry.Valid(entity) || IsMineId(id)) continue;
    auto found = predicted.find(id);
    if (found == predicted.end()) {
      if (states.count(id) == 0 || !WithinPrediction(entity, 0.0f)) continue;
      predicted[id] = -1.0f;
      StartPredicting(id, entity, lead);
    } else if (found->second < 0.0f && !WithinPrediction(entity, kLeaveMargin)) {
      predicted.erase(found);
      MakeKinematicIfDynamic(entity);
    }
  }
}

void Network::Impl::CorrectPredicted(float dt, float lead) {
  const float blend = 1.0f - std::exp(-kBlendRate * dt);
  for (auto it = predicted.begin(); it != predicted.end();) {
    const uint32_t id = it->first;
    const Entity entity = LiveReplicated(id);
    if (entity == NullEntity || IsMineId(id)) {
      it = predicted.erase(it);
      continue;
    }
    float& pending = it->second;
    ++it;
    if (pending >= 0.0f && clock - pending > kTakeTimeout) pending = -1.0f;
    auto reported = states.find(id);
    if (pending >= 0.0f || reported == states.end() || !physics) continue;
    const ObjectState& state = reported->second;
    const Transform* transform = scene->registry.TryGet<Transform>(entity);
    if (!transform) continue;
    const Pose target = Extrapolate(state, lead + clock - state.time);
    const glm::vec3 d = target.position - transform->position;
    if (glm::length(d) > kSnapDistance) {
      physics->SetBodyTransform(entity, target.position, target.rotation);
      physics->SetVelocity(entity, state.velocity);
      physics->SetSpin(entity, state.spin);
      continue;
    }
    const glm::vec3 v = physics->GetVelocity(entity);
    const glm::vec3 w = physics->GetSpin(entity);
    const glm::vec3 error = RotationError(target.rotation, transform->rotation);
    // At rest where it should be: resting piles are left alone, so they don't jitter.
    if (glm::length(state.velocity) < 0.05f && glm::length(v) < 0.05f && glm::length(w) < 0.1f &&
        glm::length(d) < 0.02f && glm::length(error) < 0.02f)
      continue;
    physics->SetVelocity(entity, Mix(v, state.velocity + kSteer * d, blend));
    physics->SetSpin(entity, Mix(w, state.spin + kSteer * error, blend));
  }
}

void Network::Impl::ReturnRestingObjects() {
  for (auto it = claimed.begin(); it != claimed.end();) {
    const uint32_t id = it->first;
    const Entity entity = LiveReplicated(id);
    if (entity == NullEntity || !IsMineId(id)) {
      it = claimed.erase(it);
      continue;
    }
    const float age = clock - it->second;
    const ObjectState state = CurrentState(entity);
    const bool resting = glm::length(state.velocity) < 0.15f && glm::length(state.spin) < 0.5f;
    const bool held = physics && physics->HeldEntity() == entity;
    if (held || !((age > kReturnAtRest && resting) || age > kReturnAlways)) {
      ++it;
      continue;
    }
    const glm::vec3& p = state.position;
    const glm::quat& q = state.rotation;
    if (serverPeer)
      SendTo(serverPeer, {{"t", "return"},
                          {"id", id},
                          {"p", {p.x, p.y, p.z}},
                          {"q", {q.x, q.y, q.z, q.w}},
                          {"v", {state.velocity.x, state.velocity.y, state.velocity.z}},
                          {"w", {state.spin.x, state.spin.y, state.spin.z}}});
    it = claimed.erase(it);
    owners.erase(id);  // the host's "owner" that follows confirms it
    states[id] = state;
    predicted[id] = -1.0f;
  }
}

void Network::Impl::ApplyObjectStates(float dt) {
  if (!scene) return;
  const float lead = LeadTime();
  for (Entity entity : CollectTouches()) {
    const uint32_t id = NetIdOf(entity);
    if (id == 0 || replicated.count(id) == 0) continue;
    if (IsMineId(id)) {
      if (auto last = claimed.find(id); last != claimed.end()) last->second = clock;
    } else if (predicted.count(id) != 0) {
      RequestTake(id);
    }
  }
  UpdatePredictionRange(lead);
  CorrectPredicted(dt, lead);
  ReturnRestingObjects();
}

bool Network::IsPredicted(Entity entity) const {
  const uint32_t id = m_impl->NetIdOf(entity);
  return id != 0 && m_impl->predicted.count(id) != 0;
}

float Network::Prediction() const { return m_impl->predictionDistance; }

void Network::SetPrediction(float metres) {
  m_impl->predictionDistance = std::isfinite(metres) ? std::max(0.0f, metres) : m_impl->predictionDistance;
}

}  // namespace qs
