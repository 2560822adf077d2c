// Teleporters: who is moved and when (overlaps armed by entry, the cooldown table), and the move
// itself for the player's character, the seat and dynamic bodies.
#include "anim/Teleporters.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "anim/AnimComponents.h"
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "net/Network.h"
#include "physics/PhysicsComponents.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"

namespace qs {
namespace {

constexpr float kDegrees = 57.29578f;
// An arrival pad lets its traveller back in only this long (plus its own cooldown) after the jump.
constexpr float kArrivalGrace = 1.0f;
// Cooldown records of arrivals outlive their busy time this long, so a late re-entry still waits.
constexpr float kArrivalMemory = 11.0f;
constexpr float kLandingGap = 0.02f;  // a body lands this far above the point

bool HasTeleporter(const Scene& scene, Entity e) {
  return scene.registry.Valid(e) && scene.registry.AllOf<Teleporter>(e);
}

std::string NameOf(const Scene& scene, Entity e) {
  const NameComponent* name = scene.registry.Valid(e) ? scene.registry.TryGet<NameComponent>(e) : nullptr;
  return name ? name->name : std::string();
}

glm::mat4 Compose(glm::vec3 position, const glm::quat& rotation, glm::vec3 scale) {
  return glm::translate(glm::mat4(1.0f), position) * glm::mat4_cast(rotation) * glm::scale(glm::mat4(1.0f), scale);
}

}  // namespace

// Yaw is in degrees, 0 along +X and 90 along +Z, so the usual forward -Z is -90. An almost
// vertical direction has no meaningful heading and takes the early return.
YawResult YawOfDirection(glm::vec3 d) {
  if (std::hypot(d.x, d.z) < 0.001f) return {};
  return {true, std::atan2(d.z, d.x) * kDegrees};
}

YawResult FacingYaw(const glm::quat& rotation) {
  const glm::vec3 up = rotation * glm::vec3(0.0f, 1.0f, 0.0f);
  // A length above 0.7 means the local up axis is tilted more than about 44 degrees from vertical,
  // as on a pad mounted on a wall. Its up axis then points out of the surface and gives the yaw;
  // otherwise the local -Z does.
  if (std::hypot(up.x, up.z) > 0.7f) return {true, std::atan2(up.z, up.x) * kDegrees};
  return YawOfDirection(rotation * glm::vec3(0.0f, 0.0f, -1.0f));
}

void Teleporters::Reset(GameContext& context) {
  m_context = &context;
  m_cooldowns.clear();
  m_overlaps.clear();
  m_events.clear();
}

TeleportTarget Teleporters::Destination(Entity e) const {
  TeleportTarget target;
  if (!m_context || !m_context->scene) return target;
  const Scene& scene = *m_context->scene;
  if (!scene.registry.Valid(e) || !scene.registry.AllOf<WorldTransform>(e)) return target;
  target.valid = true;
  target.destination = e;
  const glm::mat4 m = scene.WorldMatrix(e);
  target.position = glm::vec3(m[3]);
  const YawResult facing = FacingYaw(RotationOf(m));
  target.has_yaw = facing.has_yaw;
  target.yaw = facing.yaw;
  const PhysicsBody* body = scene.registry.TryGet<PhysicsBody>(e);
  glm::vec3 lo, hi;
  if (body && body->kind == static_cast<uint32_t>(BodyKind::Trigger) && m_context->physics &&
      m_context->physics->GetBounds(e, lo, hi)) {
    // A trigger's arrival point is the bottom centre of its bounds, not its origin: bounds from
    // (0, 0, 0) to (2, 3, 2) give (1, 0, 1).
    target.position = glm::vec3((lo.x + hi.x) * 0.5f, lo.y, (lo.z + hi.z) * 0.5f);
  }
  return target;
}

// Tries a level first, then a named entity, then the fixed position. With a level set, t.target is
// the spawn name there. A name that isn't found falls through to the position, and without one the
// target comes back invalid.
TeleportTarget Teleporters::TargetOf(const Teleporter& t) const {
  TeleportTarget target;
  if (!t.level.empty()) {
    target.valid = true;
    target.level = t.level;
    target.spawn = t.target;
    return target;
  }
  if (!t.target.empty() && m_context && m_context->scene) {
    const Entity named = m_context->scene->FindByName(t.target);
    if (named != NullEntity) return Destination(named);
  }
  if (t.has_position) {
    target.valid = true;
    target.position = t.position;
    const YawResult facing = FacingYaw(t.rotation);
    target.has_yaw = facing.has_yaw;
    target.yaw = facing.yaw;
  }
  return target;
}

void Teleporters::Update(const std::vector<PhysicsWorld::SensorEvent>& events) {
  if (!m_context || !m_context->scene) return;
  Scene& scene = *m_context->scene;
  const float now = m_context->game_time;

  for (const PhysicsWorld::SensorEvent& event : events) {
    if (!HasTeleporter(scene, event.sensor)) continue;
    auto pair = std::find_if(m_overlaps.begin(), m_overlaps.end(), [&](const TeleportOverlap& o) {
      return o.teleporter == event.sensor && o.other == event.other;
    });
    if (!event.entered) {
      // Dropping the pair on exit is what lets the next entry arm the pad again; while the
      // traveller stays inside, a pad that has fired remains disarmed.
      if (pair != m_overlaps.end()) m_overlaps.erase(pair);
      continue;
    }
    bool armed = true;
    auto record = m_cooldowns.find(event.other);
    if (record != m_cooldowns.end() && record->second.arrival_teleporter == event.sensor) {
      const float cooldown = scene.registry.Get<Teleporter>(event.sensor).cooldown;
      // Landing on a pad raises an entry event there too, which would send the traveller straight
      // back. With a cooldown of 2, an entry 0.1 s after the jump fails 0.1 > 3 and is disarmed,
      // while one after 3.5 s is armed.
      armed = now - record->second.teleport_time > kArrivalGrace + cooldown;
      // The mark covers only the first entry after the jump; leaving and coming in again arms the
      // pad as usual, subject to the busy time.
      record->second.arrival_teleporter = NullEntity;
    }
    if (pair == m_overlaps.end())
      m_overlaps.push_back({event.sensor, event.other, armed});
    else
      pair->armed = armed;
  }

  // Teleport may disarm records of this list, never add or remove them, so indices stay good.
  for (size_t i = 0; i < m_overlaps.size(); ++i) {
    const TeleportOverlap overlap = m_overlaps[i];
    if (!overlap.armed || !scene.registry.Valid(overlap.teleporter) || !scene.registry.Valid(overlap.other)) continue;
    const Teleporter* pad = scene.registry.TryGet<Teleporter>(overlap.teleporter);
    if (!pad || !pad->enabled) continue;
    PhysicsWorld* physics = m_context->physics;
    const Entity other = overlap.other;
    // An object in the player's hands doesn't trigger pads by itself; Teleport carries it along
    // with the player.
    const bool held = physics && physics->HeldEntity() == other;
    const bool qualifies = !held && (other == m_context->player || other == m_context->player_switches.seat_entity ||
                                     (pad->objects && physics && physics->IsDynamic(other)));
    if (!qualifies) continue;
    auto record = m_cooldowns.find(other);
    // The overlap stays armed here, so a traveller who waits on the pad is moved once the busy
    // time runs out.
    if (record != m_cooldowns.end() && record->second.busy_until > now) continue;
    // Disarmed before the outcome is known, so a missing destination or a refused move isn't
    // tried, or logged, again every frame.
    m_overlaps[i].armed = false;
    const Teleporter settings = *pad;  // a copy: the move below may grow the registry's storages
    const TeleportTarget target = TargetOf(settings);
    if (!target.valid) {
      Log("warn ", "Teleporter %s: its destination \"%s\" isn't in the level", NameOf(scene, overlap.teleporter).c_str(),
          settings.target.c_str());
      continue;
    }
    Teleport(other, target, overlap.teleporter, settings.keep_velocity, settings.cooldown);
  }

  std::erase_if(m_overlaps, [&](const TeleportOverlap& o) {
    return !scene.registry.Valid(o.teleporter) || !scene.registry.Valid(o.other);
  });
  // A record goes when its entity is gone, or when its busy time is over and its arrival mark is
  // either used up or older than kArrivalMemory. Dropping it sooner would let a late entry event
  // on the arrival pad count as a fresh one.
  std::erase_if(m_cooldowns, [&](const auto& entry) {
    const TeleportCooldown& c = entry.second;
    return !scene.registry.Valid(entry.first) ||
           (now > c.busy_until && (c.arrival_teleporter == NullEntity || now - c.teleport_time > kArrivalMemory));
  });
}

// Hands over the events gathered so far and leaves the list empty. Moves within the level are in
// it as well as level changes.
std::vector<TeleportEvent> Teleporters::TakeLevelChanges() { return std::exchange(m_events, {}); }

bool Teleporters::Teleport(Entity e, const TeleportTarget& target, Entity teleporter, bool keep, float cooldown) {
  if (!m_context || !m_context->scene || !target.valid) return false;
  GameContext& c = *m_context;
  Scene& scene = *c.scene;
  PhysicsWorld* physics = c.physics;
  Network* network = c.network;
  // A seated player is moved by moving the seat. From here on e is the vehicle and isPlayer is
  // false, so the body rules below apply.
  if (e == c.player && c.player_switches.seat_entity != NullEntity && scene.registry.Valid(c.player_switches.seat_entity)) e = c.player_switches.seat_entity;
  if (!scene.registry.Valid(e) || !scene.registry.AllOf<Transform>(e)) return false;
  const bool isPlayer = e == c.player;
  const float now = c.game_time;

  if (!target.level.empty()) {
    // Only the player on foot can change level, and not on a network client. The change is merely
    // requested through c.level; nothing is moved here.
    if (!isPlayer || (network && network->IsClient())) return false;
    c.level.next_level = target.level;
    c.level.next_spawn = target.spawn;
    m_events.push_back({e, teleporter, NullEntity});
    return true;
  }
  if (!isPlayer) {
    if (network && !network->IsMine(e)) return false;
    // A body isn't sent to a bare position whose surroundings, one metre each way, aren't streamed
    // in. A destination entity skips this test, and so does the player.
    if (target.destination == NullEntity && c.streaming && !c.streaming->Cells().empty() &&
        !c.streaming->IsAreaLoaded(target.position - glm::vec3(1.0f), target.position + glm::vec3(1.0f)))
      return false;
  }

  const bool isSeat = e == c.player_switches.seat_entity;
  // Disarms the traveller's other overlaps as well, so overlapping pads can't move it again later
  // in the same pass of Update. For a seat, the player's overlaps count too.
  for (TeleportOverlap& o : m_overlaps)
    if (o.other == e || (isSeat && o.other == c.player)) o.armed = false;

  // Velocity and matrix are read before anything moves, since the turn and the carried velocity
  // are worked out from the old state.
  const glm::vec3 v = physics ? physics->GetVelocity(e) : glm::vec3(0.0f);
  const glm::mat4 world = scene.WorldMatrix(e);
  const glm::quat rotation = RotationOf(world);
  // The heading to be turned onto the target's yaw: the camera's for the player, the direction of
  // travel for a body moving faster than 0.5 horizontally, otherwise the body's -Z, or its +Y when
  // -Z is nearly vertical.
  YawResult heading;
  if (isPlayer) {
    if (c.camera) heading = {true, c.camera->yaw};
  } else if (std::hypot(v.x, v.z) > 0.5f) {
    heading = {true, std::atan2(v.z, v.x) * kDegrees};
  } else {
    heading = YawOfDirection(rotation * glm::vec3(0.0f, 0.0f, -1.0f));
    if (!heading.has_yaw) heading = YawOfDirection(rotation * glm::vec3(0.0f, 1.0f, 0.0f));
  }
  // std::remainder picks the short way round, within 180 degrees either way: target 170 and
  // heading -170 give -20, not 340.
  const float turn = target.has_yaw && heading.has_yaw ? std::remainder(target.yaw - heading.yaw, 360.0f) : 0.0f;
  const float half = -turn / kDegrees * 0.5f;
  // Yaw grows from +X towards +Z, while a positive rotation about +Y goes from +X towards -Z,
  // hence the minus sign. A turn of 90 makes R carry +X onto +Z.
  const glm::quat R(std::cos(half), 0.0f, std::sin(half), 0.0f);  // -turn about +Y

  if (isPlayer) {
    // Must be read before TeleportCharacter, because the held object's offset is measured from the
    // old position.
    const glm::vec3 p0 = physics ? physics->CharacterPosition() : glm::vec3(world[3]);
    if (physics) {
      physics->TeleportCharacter(target.position);
      if (keep) physics->SetCharacterVelocity(R * v);
    }
    scene.registry.Patch<Transform>(e, [&](Transform& t) { t.position = target.position; });
    if (c.camera) {
      c.camera->yaw += turn;
      c.camera->cut = true;
    }
    c.camera_requests.yaw_request += turn;
    const Entity held = physics ? physics->HeldEntity() : NullEntity;
    if (held != NullEntity && scene.registry.Valid(held)) {
      const glm::mat4 m = scene.WorldMatrix(held);
      // Keeps the object in the same place relative to the player: an offset of (1, 0, 0) with a
      // turn of 90 becomes (0, 0, 1) from the target.
      const glm::vec3 position = target.position + R * (glm::vec3(m[3]) - p0);
      const glm::quat turned = glm::normalize(R * RotationOf(m));
      scene.SetWorldMatrix(held, Compose(position, turned, ScaleOf(m)));
      physics->SetBodyTransform(held, position, turned);
      if (network) network->BumpObjectTeleport(held);
      // At least half a second of busy time, even with no cooldown, so an object let go on arrival
      // isn't taken by a pad at once.
      m_cooldowns[held] = {now + std::max(0.5f, cooldown), NullEntity, 0.0f};
    }
  } else {
    const glm::quat turned = glm::normalize(R * rotation);
    glm::vec3 position = target.position;
    const bool dynamic = physics && physics->IsDynamic(e);
    glm::vec3 lo, hi;
    // Lifts the origin by its height above the lowest point of the body, so the body's underside,
    // not its origin, lands at the target. With the origin at y = 1 and the bounds starting at
    // 0.4, it is raised by 0.6 + 0.02. The turn is about the vertical, so this height still holds
    // afterwards.
    if (dynamic && physics->GetBounds(e, lo, hi)) position.y += std::max(0.0f, world[3].y - lo.y) + kLandingGap;
    const glm::vec3 spin = physics ? physics->GetSpin(e) : glm::vec3(0.0f);
    scene.SetWorldMatrix(e, Compose(position, turned, ScaleOf(world)));
    if (physics) physics->SetBodyTransform(e, position, turned);
    if (keep && dynamic) {
      physics->SetVelocity(e, R * v);
      physics->SetSpin(e, R * spin);
    }
    if ((isSeat || e == c.camera_requests.camera_mount) && c.camera) c.camera->cut = true;
  }

  if (network) {
    // The player's seat counts both as the local player's jump and as an object's, so it bumps
    // both.
    if (isPlayer || isSeat) network->BumpLocalTeleport();
    if (!isPlayer) network->BumpObjectTeleport(e);
  }
  const Entity arrival = HasTeleporter(scene, target.destination) ? target.destination : NullEntity;
  // Replaces any older record of e. The arrival pad and the time stored here are what Update
  // checks when the traveller's entry event on that pad comes in.
  m_cooldowns[e] = {now + cooldown, arrival, now};
  m_events.push_back({e, teleporter, target.destination});
  return true;
}

}  // namespace qs
