// The grapple's flight, catch and rope: firing along the aim, the hook's travel at hook speed, the
// drag of a light body or the hook into the physics rope, the pull-mode arrival with its carried
// speed, the sounds, and the rope's drawing.
#include "anim/Grapple.h"

#include <algorithm>
#include <filesystem>

#include <glm/geometric.hpp>

#include "audio/AudioSystem.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"

namespace qs {
namespace {

const glm::vec3 kRopeHeight(0.0f, 1.3f, 0.0f);  // the character's rope point above its feet
constexpr float kSurfaceOffset = 0.03f;
// Metres between the character's rope point and the anchor at which pull mode lets go.
constexpr float kArrivalDistance = 1.15f;
// How long Update keeps restoring the horizontal speed after an arrival.
constexpr float kCarrySeconds = 0.8f;

// Does not follow links, so a link counts as present whatever it points to. A missing file or a
// failed query gives false instead of an exception.
bool FileOrLink(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  return !ec && (status.type() == std::filesystem::file_type::regular ||
                 status.type() == std::filesystem::file_type::symlink);
}

}  // namespace

// The scene, physics world and audio are borrowed, not owned, and must outlive their use here.
// Until this has run the pointers are null, which is what the checks in the other methods test.
void Grapple::Reset(Scene& scene, PhysicsWorld& physics, AudioSystem& audio, const std::string& assetFolder) {
  m_scene = &scene;
  m_physics = &physics;
  m_audio = &audio;
  m_assetFolder = assetFolder;
  state = kIdle;
  hand = -1;
  hit_entity = NullEntity;
  rope_points.clear();
  carry_time = 0.0f;
  rope_visual.Create(scene, "Grapple Rope");
}

// Resets only this object's state. The physics rope is not touched, so a caller that may be
// attached releases that first. The hand, the hook point and the carried speed survive.
void Grapple::Clear() {
  state = kIdle;
  hit_entity = NullEntity;
  rope_points.clear();
  rope_visual.Hide();
}

bool Grapple::Fire(glm::vec3 origin, glm::vec3 direction, int32_t fromHand) {
  // Refused before anything changes, so a zero direction leaves the current rope in place.
  if (!m_physics || glm::length(direction) < 0.000001f) return false;
  if (state == kAttached) m_physics->ReleaseGrapple();
  Clear();
  const glm::vec3 d = glm::normalize(direction);
  hand = fromHand;
  fire_origin = origin;
  progress = 0.0f;
  PlaySound(settings.fire_sound, "grapple_fire.wav", origin);
  const PhysicsWorld::RayHit ray = m_physics->Raycast(origin, d, settings.range, NullEntity);
  if (ray.hit) {
    state = kFlying;
    // Lifted off the surface along its normal, so the hook point does not lie in the geometry.
    hook_point = ray.point + kSurfaceOffset * ray.normal;
    hit_distance = ray.distance;
    // A hit on something without a body keeps only the point; the rope is then not tied to an
    // entity.
    hit_entity = m_physics->HasBody(ray.entity) ? ray.entity : NullEntity;
    return true;
  }
  // A miss still flies: Update sends the hook out to the range and back, then goes idle.
  state = kMissed;
  hook_point = origin + d * settings.range;
  hit_distance = settings.range;
  hit_entity = NullEntity;
  return false;
}

void Grapple::Attach(glm::vec3 point, Entity entity, int32_t fromHand) {
  if (!m_physics) return;
  if (state == kAttached) m_physics->ReleaseGrapple();
  Clear();
  hand = fromHand;
  hook_point = point;
  // Clear has just reset hit_entity, but the parameter is a copy, so Update can pass hit_entity
  // itself.
  hit_entity = m_physics->HasBody(entity) ? entity : NullEntity;
  const float length = glm::length(point - (m_physics->CharacterPosition() + kRopeHeight));
  m_physics->AttachGrapple(point, length, hit_entity);
  // Set in both modes: swing gets an explicit 0 and keeps its length.
  m_physics->SetGrappleReel(settings.mode == "pull" ? settings.speed : 0.0f);
  rope_points = m_physics->GrappleRopePoints();
  state = kAttached;
}

// The hop needs an attached rope; a hook still in flight just disappears.
void Grapple::Release(bool hop) {
  if (state == kAttached && m_physics) {
    m_physics->ReleaseGrapple();
    if (hop) m_physics->AddCharacterVelocity(glm::vec3(0.0f, settings.hop, 0.0f));
  }
  Clear();
}

void Grapple::Reel(float speed) {
  if (state == kAttached && m_physics) m_physics->SetGrappleReel(speed);
}

void Grapple::PlaySound(const std::string& custom, const std::string& builtIn, glm::vec3 position) {
  if (!m_audio) return;
  std::string file = custom;
  if (file.empty()) {
    const std::filesystem::path path = std::filesystem::path(m_assetFolder) / "sounds" / builtIn;
    // Only the built-in sound is checked for existence; a custom path goes to the audio system as
    // it is.
    if (m_assetFolder.empty() || !FileOrLink(path)) return;
    file = path.string();
  }
  m_audio->PlayOneShot(file, settings.volume, &position, Bus::Effects);
}

void Grapple::DrawRope(glm::vec3 ropeOrigin) {
  if (rope_points.empty()) {
    rope_visual.Hide();
    return;
  }
  // Works on a copy, because Update compares the size of rope_points to detect an arrival and the
  // origin must not be counted.
  std::vector<glm::vec3> line = rope_points;
  line.push_back(ropeOrigin);
  rope_visual.Update(line, Style());
}

// Throws the character toward the anchor at no more than 6 m/s, with at least 3 m/s sideways
// unless the anchor is almost straight above. With the anchor 0.3 m across and 1 m up, the launch
// is about 1.7 across and 5.7 up; the sideways part is then raised to 3 and the upward part kept.
void Grapple::ArriveOverAnchor() {
  const glm::vec3 d = hook_point - (m_physics->CharacterPosition() + kRopeHeight);
  const float h = glm::length(d);
  const glm::vec3 u = h > 0.01f ? d / h : glm::vec3(0.0f, 1.0f, 0.0f);
  glm::vec3 v = u * std::min(settings.speed, 6.0f);
  const glm::vec2 flat(d.x, d.z);
  if (glm::length(flat) > 0.05f && glm::length(glm::vec2(v.x, v.z)) < 3.0f) {
    const glm::vec2 across = flat / glm::length(flat) * 3.0f;
    v.x = across.x;
    v.z = across.y;
  }
  m_physics->ReleaseGrapple();
  Clear();
  m_physics->SetCharacterVelocity(v);
  carry_velocity = glm::vec3(v.x, 0.0f, v.z);
  // Set after Clear and with the state idle, since Update cancels the carry in any other state.
  carry_time = kCarrySeconds;
}

void Grapple::Update(float dt, glm::vec3 ropeOrigin) {
  if (!m_physics || !m_scene) return;
  Registry& registry = m_scene->registry;
  // The entity may have been destroyed since the last frame; the hook then carries on to the bare
  // point.
  if (hit_entity != NullEntity && !registry.Valid(hit_entity)) hit_entity = NullEntity;

  if (carry_time > 0.0f) {
    carry_time -= dt;
    const glm::vec3 v = m_physics->CharacterVelocity();
    // Firing again or landing ends the carry. The vertical test keeps ground contact during the
    // upward launch from counting as a landing.
    if (state != kIdle || (m_physics->IsOnGround() && v.y < 0.1f)) {
      carry_time = 0.0f;
    } else if (glm::dot(carry_velocity, glm::vec3(v.x, 0.0f, v.z)) <
               0.9f * glm::dot(carry_velocity, carry_velocity)) {
      // Reached when the speed along the carried direction has dropped below 90 percent, such as
      // under 2.7 for a carry of 3. The vertical speed is passed through, so the arc is left as it
      // is.
      m_physics->SetCharacterVelocity(glm::vec3(carry_velocity.x, v.y, carry_velocity.z));
    }
  }

  if (state == kFlying || state == kMissed) {
    progress += dt * settings.hook_speed;
    if (state == kMissed && progress >= 2.0f * hit_distance) {
      Clear();
      return;
    }
    if (state == kFlying && progress >= hit_distance) {
      PlaySound(settings.catch_sound, "grapple_catch.wav", hook_point);
      const PhysicsBody* body = hit_entity != NullEntity ? registry.TryGet<PhysicsBody>(hit_entity) : nullptr;
      if (body && m_physics->IsDynamic(hit_entity) && body->mass <= settings.pull_mass) {
        const glm::vec3 t = ropeOrigin - hook_point;
        const float D = glm::length(t);
        // The pull grows with the distance D and is capped: 5 m gives 12 m/s plus 0.75 upwards,
        // and from 8 m on it stays at 18. The lower bound on D avoids a division by zero.
        m_physics->SetVelocity(hit_entity,
                               t / std::max(D, 0.01f) * std::min(18.0f, 2.0f * D + 2.0f) + glm::vec3(0.0f, 0.15f * D, 0.0f));
        // Set to the turning point, so the way back starts at the hook point even if this step
        // overshot it.
        progress = hit_distance;
        state = kMissed;  // the hook comes back empty
        rope_points = {hook_point};
        DrawRope(ropeOrigin);
        return;
      }
      const int32_t keptHand = hand;
      Attach(hook_point, hit_entity, keptHand);
      rope_points = m_physics->GrappleRopePoints();
      DrawRope(ropeOrigin);
      return;
    }
    // Folds the distance travelled into a position on the line: with the hit at 10 m, a progress
    // of 13 puts the tip at 7 m on its way back.
    const float s = progress <= hit_distance ? progress : 2.0f * hit_distance - progress;
    const glm::vec3 out = hook_point - fire_origin;
    const glm::vec3 along = glm::length(out) > 0.0f ? glm::normalize(out) : glm::vec3(0.0f);
    rope_points = {fire_origin + along * std::max(0.0f, s)};
    DrawRope(ropeOrigin);
    return;
  }

  if (state == kAttached) {
    // The physics world no longer holds the rope, so the state here follows it to idle.
    if (!m_physics->IsGrappling()) {
      m_physics->ReleaseGrapple();
      Clear();
      return;
    }
    rope_points = m_physics->GrappleRopePoints();
    // The anchor comes first and is read back each frame, so the hook point follows what the
    // physics reports.
    if (!rope_points.empty()) hook_point = rope_points.front();
    // A single point means the rope runs straight to the anchor. While it is bent round a corner,
    // being near the anchor is not an arrival.
    if (settings.mode == "pull" && rope_points.size() == 1 &&
        glm::length(hook_point - (m_physics->CharacterPosition() + kRopeHeight)) < kArrivalDistance) {
      ArriveOverAnchor();
      return;
    }
    DrawRope(ropeOrigin);
  }
}

}  // namespace qs
