// The audio system's frame: its order of work, the listener at the camera, and spatial voices
// moved with their entities, with the smoothed velocities the spatialiser's doppler reads.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "app/core/FiniteGate.h"
#include "audio/AudioEngineBlock.h"
#include "audio/OcclusionRays.h"
#include "scene/Scene.h"
#include "scene/Transform.h"

namespace qs {

namespace {

constexpr float kVelocityTime = 0.06f;  // seconds
constexpr float kTeleportSpeed = 150.0f;  // units per second

AudioVec3 ToAudio(glm::vec3 v) { return {v.x, v.y, v.z}; }

}  // namespace

void AudioSystem::Update(Scene& scene, glm::vec3 cameraPosition, glm::vec3 cameraForward, float dt,
                         PhysicsWorld* physics) {
  if (!physics) {
    UpdateWithRays(scene, cameraPosition, cameraForward, dt, nullptr);
    return;
  }
  const PhysicsRays rays(*physics);
  UpdateWithRays(scene, cameraPosition, cameraForward, dt, &rays);
}

void AudioSystem::UpdateWithRays(Scene& scene, glm::vec3 cameraPosition, glm::vec3 cameraForward, float dt,
                                 const OcclusionRays* rays) {
  Engine& e = *m_engine;
  if (!e.Running()) return;
  e.clock += std::max(0.0f, dt);
  UpdateMixer(dt);

  AudioEngine& engine = *e.engine;
  // A camera that is not finite for a frame must not silence every spatial voice: the listener
  // stays at its last finite place, facing its last finite way.
  if (!FiniteAsFloat(cameraPosition)) cameraPosition = e.listenerLast;
  if (FiniteAsFloat(cameraForward) && glm::dot(cameraForward, cameraForward) > 0.0f) e.listenerForward = cameraForward;
  engine.SetListenerPosition(ToAudio(cameraPosition));
  engine.SetListenerDirection(ToAudio(e.listenerForward));
  engine.SetListenerUp({0.0f, 1.0f, 0.0f});
  SourceVelocity(dt, e.listenerLast, e.listenerVelocity, e.listenerHasLast, cameraPosition);
  engine.SetListenerVelocity(ToAudio(e.listenerVelocity));

  MoveVoices(scene, dt);
  BlendReverb(scene, cameraPosition, dt);
  UpdateOcclusion(cameraPosition, dt, rays);
  AdvanceMusic();
  PruneFadedMusic();
  PruneOneShots();
}

void AudioSystem::SourceVelocity(float dt, glm::vec3& last, glm::vec3& velocity, bool& hasLast, glm::vec3 current) {
  const bool placed = FiniteAsFloat(current);
  glm::vec3 raw(0.0f);
  if (placed && dt > 1e-4f && hasLast) raw = (current - last) / dt;
  if (!(glm::length(raw) <= kTeleportSpeed)) raw = glm::vec3(0.0f);  // NaN and infinity stand still too
  const float a = dt > 0.0f ? std::min(dt / kVelocityTime, 1.0f) : 0.0f;
  velocity += (raw - velocity) * a;
  if (!FiniteAsFloat(velocity)) velocity = glm::vec3(0.0f);
  if (!placed) return;  // the last finite place is kept
  last = current;
  hasLast = true;
}

void AudioSystem::MoveVoices(Scene& scene, float dt) {
  Engine& e = *m_engine;
  for (Voice& voice : e.entityVoices) {
    if (!voice.sound || !voice.spatial || !scene.registry.Valid(voice.entity)) continue;
    const WorldTransform* world = scene.registry.TryGet<WorldTransform>(voice.entity);
    if (!world) continue;
    const glm::vec3 position(world->world[3]);
    SourceVelocity(dt, voice.last_position, voice.velocity, voice.has_last_position, position);
    if (voice.has_last_position) voice.sound->SetPosition(ToAudio(voice.last_position));
    voice.sound->SetVelocity(ToAudio(voice.velocity));
    voice.sound->SetDopplerFactor(std::max(0.0f, voice.doppler * doppler));
  }
  for (Voice& voice : e.oneShots) {
    if (voice.sound && voice.spatial) voice.sound->SetDopplerFactor(std::max(0.0f, voice.doppler * doppler));
  }
}

VoiceDopplerState AudioSystem::VoiceDoppler(int32_t id) const {
  const Engine& e = *m_engine;
  VoiceDopplerState state;
  if (id < 0 || size_t(id) >= e.entityVoices.size()) return state;
  const Voice& voice = e.entityVoices[size_t(id)];
  if (!voice.sound || !voice.spatial) return state;
  state.pitch = voice.sound->DopplerPitch();
  state.velocity = voice.velocity;
  const glm::vec3 toListener = e.listenerLast - voice.last_position;
  const float distance = glm::length(toListener);
  if (distance > 1e-4f) state.speed = glm::dot(voice.velocity - e.listenerVelocity, toListener / distance);
  return state;
}

}  // namespace qs
