// The grapple's level binding and the rope's attach, reel and release on the physics world.
#include "anim/Grapple.h"

#include <glm/geometric.hpp>

#include "physics/PhysicsWorld.h"

namespace qs {

void Grapple::Reset(Scene& scene, PhysicsWorld& physics, AudioSystem& audio, const std::string& assetFolder) {
  m_scene = &scene;
  m_physics = &physics;
  m_audio = &audio;
  m_assetFolder = assetFolder;
  state = kIdle;
  hand = -1;
  hit_entity = NullEntity;
  rope_points.clear();
}

void Grapple::Attach(glm::vec3 point, Entity entity, int32_t fromHand) {
  if (!m_physics) return;
  if (state == kAttached) m_physics->ReleaseGrapple();
  state = kIdle;
  rope_points.clear();
  hand = fromHand;
  hook_point = point;
  hit_entity = m_physics->HasBody(entity) ? entity : NullEntity;
  const float length = glm::length(point - (m_physics->CharacterPosition() + glm::vec3(0.0f, 1.3f, 0.0f)));
  m_physics->AttachGrapple(point, length, hit_entity);
  m_physics->SetGrappleReel(settings.mode == "pull" ? settings.speed : 0.0f);
  rope_points = m_physics->GrappleRopePoints();
  state = kAttached;
}

void Grapple::Release(bool hop) {
  if (state == kAttached && m_physics) {
    m_physics->ReleaseGrapple();
    if (hop) m_physics->AddCharacterVelocity(glm::vec3(0.0f, settings.hop, 0.0f));
  }
  state = kIdle;
  hit_entity = NullEntity;
  rope_points.clear();
}

void Grapple::Reel(float speed) {
  if (state == kAttached && m_physics) m_physics->SetGrappleReel(speed);
}

}  // namespace qs
