// Playing back what the others sent: the snapshot buffer a tenth of a second behind its sender,
// remote players' bodies placed, animated, crouched, seated and aiming, and the replicated objects
// others simulate moved to their samples.
#include <cmath>
#include <functional>

#include <glm/gtc/quaternion.hpp>

#include "anim/AnimationOptions.h"
#include "anim/HumanoidRig.h"
#include "anim/PlayerClip.h"
#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "script/ScriptSystem.h"

namespace qs {

namespace {

// Received samples are replayed on a clock kept per buffer, and the result is written into the
// scene. PlayRemotes takes one blended sample per remote, fits its collider, places and animates
// its body, and stores the seat and aim values in the Remote. AimRemoteArm and SeatAvatar work
// from those stored values, so they belong after the sampling. ApplyObjectSamples treats
// replicated objects likewise, but leaves out the ids in predicted. SendSnapshots is the opposite
// direction, and TickPendingDestroys removes objects whose delay has run out.
constexpr float kDegrees = 0.017453292f;
constexpr float kSlerpLinear = 0.9999999f;
// Seconds off the ground before ChoosePlayerClip is told the player is airborne; losing the ground
// for 0.05 s still counts as standing on it.
constexpr float kJumpAirTime = 0.12f;
constexpr float kClipFade = 0.25f;
constexpr float kJumpFade = 0.12f;
constexpr float kSeatHeight = 1.65f;  // eye height the seat pose is measured from
constexpr float kAimReach = 30.0f;    // metres to the point an aiming arm reaches toward

// Spherical interpolation the shorter way; nearly equal rotations blend linearly, unnormalised.
glm::quat Slerp(glm::quat a, glm::quat b, float t) {
  float dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  // q and -q are the same rotation, so a negative dot only means the blend would take the long way
  // round; negating one end picks the short one.
  if (dot < 0.0f) {
    b = -b;
    dot = -dot;
  }
  // Near a dot of 1 the sine below approaches zero and the division breaks down. This branch also
  // catches a dot that rounding pushed above 1, for which acos gives NaN.
  if (dot > kSlerpLinear) return a + (b - a) * t;
  const float angle = std::acos(dot);
  const float s = std::sin(angle);
  return a * (std::sin((1.0f - t) * angle) / s) + b * (std::sin(t * angle) / s);
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The two capsules of remote colliders, standing and crouching, made once and never freed: the
// process's last body may outlive the mesh pools.
const std::shared_ptr<Mesh>& CapsuleMesh(bool crouching) {
  static const auto* standing = new std::shared_ptr<Mesh>(MakeCapsuleMesh(0.3f, 1.8f, 24, 12));
  static const auto* crouched = new std::shared_ptr<Mesh>(MakeCapsuleMesh(0.3f, 1.2f, 24, 12));
  return crouching ? *crouched : *standing;
}

}  // namespace

// Copies the values, not the storage: a ring already placed in a column goes on writing there, and
// one without storage allocates only when there is something to copy.
template <class Sample>
SampleRing<Sample>& SampleRing<Sample>::operator=(const SampleRing& other) {
  if (this == &other) return *this;
  if (!m_items && other.m_count != 0) Own();
  for (size_t i = 0; i < other.m_count; ++i) {
    // Items keep the slot numbers they had in the source, which is why m_head can be copied
    // unchanged below.
    const size_t k = Wrap(other.m_head + i);
    Item(k) = other.Item(k);
  }
  m_head = other.m_head;
  m_count = other.m_count;
  m_newest = other.m_newest;
  return *this;
}

// Items held before are not carried over, so the assignment above calls this only on a ring
// without storage.
template <class Sample>
void SampleRing<Sample>::Own() {
  m_own = std::make_unique<Sample[]>(kCapacity);
  m_items = m_own.get();
  m_stride = 1;
}

// Moves the ring into a shared column, where slot k lies at column[k * stride]; with a stride of
// 4, slot 3 is at index 12. A null column brings the ring back into an array of its own.
template <class Sample>
void SampleRing<Sample>::MoveTo(Sample* column, size_t stride) {
  std::unique_ptr<Sample[]> own;
  if (!column) {
    // An empty ring needs no array, so it gives up its storage altogether.
    if (m_count == 0) {
      m_own.reset();
      m_items = nullptr;
      m_stride = 1;
      return;
    }
    own = std::make_unique<Sample[]>(kCapacity);
    column = own.get();
    stride = 1;
  }
  for (size_t i = 0; i < m_count; ++i) {
    const size_t k = Wrap(m_head + i);
    column[k * stride] = Item(k);
  }
  m_own = std::move(own);  // the old storage goes only once its items are across
  m_items = column;
  m_stride = stride;
}

// Tells whether the ring's storage starts inside the half-open range from begin to end. std::less
// is used because the built-in < gives no dependable order for pointers into different arrays.
template <class Sample>
bool SampleRing<Sample>::Within(const Sample* begin, const Sample* end) const {
  const std::less<const Sample*> before;
  return m_items && !before(m_items, begin) && before(m_items, end);
}

template <class T>
std::optional<T> SampleBuffer<T>::Sample(float dt) {
  if (samples.empty()) return std::nullopt;
  clock += dt;
  const float target = samples.back().time - kDelay;
  // Small drift is closed by a tenth per call, so 0.020 s becomes 0.018 s and playback speed
  // changes unnoticeably. Beyond the window the clock jumps straight to its target.
  if (std::abs(target - clock) <= kDriftWindow) {
    clock += (target - clock) * 0.1f;
  } else {
    clock = target;
  }
  while (samples.size() > 2 && clock >= samples[1].time) samples.pop_front();
  const T& a = samples.front();
  // With a single sample, or a clock still before the oldest one, the oldest is held; nothing is
  // extrapolated backwards.
  if (samples.size() == 1 || clock <= a.time) return a;
  const T& b = samples[1];
  // Samples at 2.00 and 2.05 with the clock at 2.02 give t = 0.4. The lower bound on the divisor
  // covers two samples with equal times, and the clamp holds the newest sample when the clock has
  // run past it.
  const float t = std::clamp((clock - a.time) / std::max(0.0001f, b.time - a.time), 0.0f, 1.0f);
  // A changed teleport count means the two positions are not joined by movement: a is held until
  // b's time is reached, then b is shown at once instead of sliding across.
  if (a.teleports != b.teleports) return t < 1.0f ? a : b;
  return T::Blend(a, b, t);
}

// The template bodies above are visible only in this source file, so the types other files use
// must be instantiated here for them to link.
template class SampleRing<Network::Impl::StateSample>;
template class SampleRing<Network::Impl::ObjectSample>;
template struct SampleBuffer<Network::Impl::StateSample>;
template struct SampleBuffer<Network::Impl::ObjectSample>;

Network::Impl::StateSample Network::Impl::StateSample::Blend(const StateSample& a, const StateSample& b, float t) {
  // Fields not blended below, such as grounded, come from the older sample until t reaches 1.
  StateSample result = t < 1.0f ? a : b;
  result.position = a.position + (b.position - a.position) * t;
  result.rotation = Slerp(a.rotation, b.rotation, t);
  result.speed = a.speed + (b.speed - a.speed) * t;
  result.aimWeight = a.aimWeight + (b.aimWeight - a.aimWeight) * t;
  result.aimPitch = a.aimPitch + (b.aimPitch - a.aimPitch) * t;
  // The remainder turns the difference into the shorter turn: from 350 to 10 degrees it is +20,
  // not -340, and halfway gives 360. The result is not wrapped back into one turn.
  result.yaw = a.yaw + t * std::remainder(b.yaw - a.yaw, 360.0f);
  // A seat id or a flag has no in-between value, so these switch at the midpoint; t = 0.5 already
  // takes b.
  const StateSample& nearer = t < 0.5f ? a : b;
  result.crouching = nearer.crouching;
  result.seat = nearer.seat;
  return result;
}

// Visibility is not blended, so it stays that of the older sample until t reaches 1.
Network::Impl::ObjectSample Network::Impl::ObjectSample::Blend(const ObjectSample& a, const ObjectSample& b, float t) {
  ObjectSample result = t < 1.0f ? a : b;
  result.position = a.position + (b.position - a.position) * t;
  result.rotation = Slerp(a.rotation, b.rotation, t);
  return result;
}

void Network::Impl::PlayRemotes(float dt) {
  bool aiming = false;
  for (auto& [id, remote] : remotes) {
    const std::optional<StateSample> sample = remote.samples.Sample(dt);
    // A remote with no samples yet keeps its pose and its last played values.
    if (!sample) continue;
    UpdateRemoteCollider(remote, sample->crouching != 0);
    AnimateRemote(remote, sample->position, sample->yaw, sample->speed, sample->grounded != 0, dt,
                  sample->crouching != 0);
    remote.playedSeat = sample->seat;
    remote.playedAimWeight = sample->aimWeight;
    remote.playedAimPitch = sample->aimPitch;
  }
  for (const auto& [id, remote] : remotes) aiming = aiming || remote.playedAimWeight > 0.01f;
  if (aiming) {
    // The loop above wrote local transforms only, while AimRemoteArm reads the shoulder's world
    // transform. The refresh is skipped when nobody aims.
    scene->UpdateWorldTransforms();
    for (auto& [id, remote] : remotes) AimRemoteArm(remote);
  }
}

void Network::Impl::AnimateRemote(Remote& remote, glm::vec3 position, float yaw, float speed, bool grounded, float dt,
                                  bool crouching) {
  if (!scene || !scene->registry.Valid(remote.root)) return;
  Transform& transform = scene->registry.Get<Transform>(remote.root);
  const float y = yaw * kDegrees;
  transform.position = position;
  // Yaw 0 faces +X and yaw 90 faces +Z; the look-at rotation turns the model's -Z axis that way.
  transform.rotation = glm::quatLookAtRH(glm::vec3(std::cos(y), 0.0f, std::sin(y)), glm::vec3(0.0f, 1.0f, 0.0f));
  // Clip names are built from the tag, so an avatar without one is placed but not animated.
  if (remote.tag.empty()) return;

  remote.airTime = grounded ? 0.0f : remote.airTime + dt;
  const PlayerClipChoice choice = ChoosePlayerClip(speed, remote.airTime > kJumpAirTime, remote.walkSpeed,
                                                   remote.runSpeed, remote.hasJumpClip, crouching,
                                                   remote.hasCrouchWalkClip);
  std::string name;
  // With no clip chosen the current one goes on; before the first clip that means the idle one.
  if (!choice.name.empty()) {
    name = choice.name + remote.tag;
  } else {
    name = remote.currentClip.empty() ? "player_idle" + remote.tag : remote.currentClip;
  }
  float fade = kClipFade;
  // Both entering and leaving a jump use the shorter fade.
  if (name != remote.currentClip && (StartsWith(name, "player_jump") || StartsWith(remote.currentClip, "player_jump")))
    fade = kJumpFade;
  PlayOptions options;
  options.loop = true;
  options.speed = choice.rate;
  options.fade = fade;
  scene->PlayAnimation(name, options, NullEntity);
  remote.currentClip = name;
}

void Network::Impl::UpdateRemoteCollider(Remote& remote, bool crouching) {
  // A seated remote has no body in the physics world, and adding one here would put it back.
  // colliderCrouched then stays as it was, so the first sample after standing up makes the change.
  if (crouching == remote.colliderCrouched || remote.seated || !scene || !scene->registry.Valid(remote.collider))
    return;
  remote.colliderCrouched = crouching;
  // The body is taken out before the mesh is exchanged and added again afterwards, so that the two
  // do not disagree.
  if (physics) physics->RemoveEntity(remote.collider);
  if (MeshRenderer* renderer = scene->registry.TryGet<MeshRenderer>(remote.collider);
      renderer && !renderer->primitives.empty())
    renderer->primitives[0].first = CapsuleMesh(crouching);
  scene->UpdateWorldTransforms();
  if (physics) physics->AddEntity(*scene, remote.collider);
}

// Call it after PlayRemotes: the seat pose replaces the position and rotation AnimateRemote gave
// the root.
void Network::Impl::SeatAvatar(Remote& remote) {
  if (!scene) return;
  Registry& registry = scene->registry;
  Entity vehicle = NullEntity;
  if (remote.playedSeat != 0) {
    vehicle = LiveReplicated(remote.playedSeat);
    // An id that is live but lacks Vehicle or a world transform counts as no seat.
    if (vehicle != NullEntity &&
        !(registry.AllOf<Vehicle>(vehicle) && registry.AllOf<WorldTransform>(vehicle) && registry.Valid(remote.root)))
      vehicle = NullEntity;
  }
  const bool seated = vehicle != NullEntity;
  // Only a change of state touches physics: the capsule leaves on sitting down and returns on
  // getting up, after the world transforms are refreshed.
  if (seated != remote.seated && registry.Valid(remote.collider)) {
    remote.seated = seated;
    if (!seated) {
      scene->UpdateWorldTransforms();
      if (physics) physics->AddEntity(*scene, remote.collider);
      return;
    }
    if (physics) physics->RemoveEntity(remote.collider);
  } else if (!seated) {
    return;
  }
  if (!remote.rigBuilt) {
    BuildAvatarRig(remote.rig, *scene, remote.root);
    remote.rigBuilt = true;
  }
  Transform& root = registry.Get<Transform>(remote.root);
  scene->SeatPose(vehicle, kSeatHeight, root.position, root.rotation);
  scene->UpdateWorldTransforms();
  if (!physics) return;
  const Entity body = remote.root;
  // The callback looks the Transform up by entity instead of using the root reference, which a
  // change to the component storage could leave dangling.
  scene->PoseRider(*physics, vehicle, remote.rig, [this, body](glm::vec3 offset) {
    if (Transform* t = scene->registry.TryGet<Transform>(body)) t->position += offset;
  });
}

void Network::Impl::AimRemoteArm(Remote& remote) {
  if (remote.playedAimWeight <= 0.01f || remote.rightArm == NullEntity || !scene ||
      !scene->registry.Valid(remote.rightHand))
    return;
  const Registry& registry = scene->registry;
  const WorldTransform* shoulder = registry.TryGet<WorldTransform>(remote.rightArm);
  if (!shoulder) return;
  // What the hand holds, so that it points along the aim too.
  Entity attachment = NullEntity;
  if (const Storage<Parent>* parents = registry.FindStorage<Parent>()) {
    for (Entity child : parents->Entities()) {
      if (parents->Get(child).parent != remote.rightHand) continue;
      const MeshRenderer* renderer = registry.TryGet<MeshRenderer>(child);
      if (renderer && renderer->visible) {
        attachment = child;
        break;
      }
    }
  }
  const float yaw = remote.yaw * kDegrees;
  const float pitch = remote.playedAimPitch * kDegrees;
  // At yaw 0 and pitch 0 this is +X; a pitch of 90 points straight up.
  const glm::vec3 aim(std::cos(yaw) * std::cos(pitch), std::sin(pitch), std::sin(yaw) * std::cos(pitch));
  const glm::vec3 target = glm::vec3(shoulder->world[3]) + kAimReach * aim;
  // A horizontal direction to the right of the aim, +Z at yaw 0, as the hint for the side the
  // elbow bends to.
  const glm::vec3 pole(-std::sin(yaw), 0.0f, std::cos(yaw));
  scene->ReachIk(remote.rightArm, remote.rightForeArm, remote.rightHand, attachment, target, pole,
                 remote.playedAimWeight);
}

void Network::Impl::ApplyObjectSamples(float dt) {
  if (!scene) return;
  Registry& registry = scene->registry;
  for (auto& [id, buffer] : objectBuffers) {
    // Objects this peer predicts are steered by their states instead, so their buffers are not
    // sampled here.
    if (predicted.count(id) != 0) continue;
    const Entity entity = LiveReplicated(id);
    if (entity == NullEntity) continue;
    const std::optional<ObjectSample> sample = buffer.Sample(dt);
    if (!sample) continue;
    const Parent* parent = registry.TryGet<Parent>(entity);
    // Samples are in world space, so a child is set through its world matrix. They carry no scale,
    // so the present one is put back in.
    if (parent) {
      Transform placed;
      placed.position = sample->position;
      placed.rotation = sample->rotation;
      placed.scale = ScaleOf(scene->WorldMatrix(entity));
      scene->SetWorldMatrix(entity, placed.Matrix());
    } else if (Transform* transform = registry.TryGet<Transform>(entity)) {
      transform->position = sample->position;
      transform->rotation = sample->rotation;
    }
    if (MeshRenderer* renderer = registry.TryGet<MeshRenderer>(entity)) renderer->visible = sample->visible != 0;
  }
}

void Network::Impl::TickPendingDestroys(float dt) {
  std::vector<PendingDestroy> running;
  for (PendingDestroy& pending : pendingDestroys) {
    pending.time -= dt;
    if (pending.time > 0.0f) {
      running.push_back(pending);
      continue;
    }
    auto found = replicated.find(pending.id);
    if (found != replicated.end()) {
      if (scripts && scene && scene->registry.Valid(found->second)) scripts->DestroyEntity(found->second);
      // The entry goes even when its entity was already gone, so the id does not linger.
      replicated.erase(found);
    }
    objectBuffers.erase(pending.id);
  }
  pendingDestroys = std::move(running);
}

void Network::Impl::SendSnapshots(float dt) {
  constexpr float kHostPeriod = 0.05f;
  constexpr float kClientPeriod = 0.033333335f;
  if (isHost) {
    hostSnapshotTimer += dt;
    if (hostSnapshotTimer < kHostPeriod || remotes.empty()) return;
    // Keeps the remainder so the average rate holds, but drops missed periods: 0.12 s leaves 0.02
    // s and sends one snapshot, not two.
    hostSnapshotTimer = std::fmod(hostSnapshotTimer, kHostPeriod);
    ++snapshotCount;
    const std::vector<uint8_t> bytes = WriteHostSnapshot();
    for (const auto& [id, remote] : remotes) {
      if (!remote.peer) continue;
      ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
      // ENet takes over the packet only when the send succeeds; after a failure it must be
      // destroyed here or it leaks.
      if (packet && enet_peer_send(remote.peer, 1, packet) != 0) enet_packet_destroy(packet);
    }
    return;
  }
  if (!connected || !serverPeer) return;
  clientSnapshotTimer += dt;
  // owners lists only objects not held by the host, so a client with no player and an empty table
  // has nothing to send.
  if (clientSnapshotTimer < kClientPeriod || (!localState.has_player && owners.empty())) return;
  clientSnapshotTimer = std::fmod(clientSnapshotTimer, kClientPeriod);
  const std::vector<uint8_t> bytes = WriteClientSnapshot();
  ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
  if (packet && enet_peer_send(serverPeer, 1, packet) != 0) enet_packet_destroy(packet);
}

}  // namespace qs
