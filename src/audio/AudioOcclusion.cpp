// Occlusion: rays from the listener to the spatial voices count the walls in between (dynamic
// bodies let sound through), within a ray budget shared by all voices of a frame; each voice's
// wall count is smoothed into the gain and cutoff of its own low-pass node.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "audio/AudioEngineBlock.h"
#include "audio/OcclusionRays.h"
#include "physics/PhysicsWorld.h"

namespace qs {

namespace {

constexpr float kOpenCutoff = 20000.0f;
constexpr float kNearest = 0.3f;     // nearer voices are never occluded
constexpr float kStepPast = 0.02f;   // past each hit before the next ray
constexpr float kShortest = 0.05f;   // a shorter rest of the way needs no ray
constexpr int kMaxWalls = 2;
constexpr int kMaxHits = 4;

}  // namespace

OcclusionHit PhysicsRays::Raycast(glm::vec3 origin, glm::vec3 direction, float length, Entity skip) const {
  const PhysicsWorld::RayHit hit = m_world.Raycast(origin, direction, length, skip);
  return {hit.hit, hit.entity, hit.distance};
}

bool PhysicsRays::IsDynamic(Entity entity) const { return m_world.IsDynamic(entity); }

void AudioSystem::UpdateOcclusion(glm::vec3 listener, float dt, PhysicsWorld* physics) {
  if (!physics) {
    UpdateOcclusion(listener, dt, static_cast<const OcclusionRays*>(nullptr));
    return;
  }
  const PhysicsRays rays(*physics);
  UpdateOcclusion(listener, dt, &rays);
}

namespace {

// Walks one ray from the listener to the voice, passing through what it hits; returns the walls
// counted (at most two) and adds the rays it cast to raysUsed.
int CountWalls(const OcclusionRays& world, glm::vec3 listener, glm::vec3 source, float distance, Entity own,
               int32_t budget, int32_t& raysUsed) {
  const glm::vec3 u = (source - listener) / distance;
  glm::vec3 origin = listener;
  float rest = distance;
  Entity skip = own;
  int walls = 0;
  for (int hits = 0; walls < kMaxWalls && raysUsed < budget && rest > kShortest;) {
    ++raysUsed;
    const OcclusionHit hit = world.Raycast(origin, u, rest, skip);
    if (!hit.hit || (own != NullEntity && hit.entity == own)) break;
    if (!world.IsDynamic(hit.entity)) ++walls;
    const float step = hit.distance + kStepPast;
    origin += u * step;
    rest -= step;
    skip = hit.entity;
    if (++hits >= kMaxHits) break;
  }
  return walls;
}

bool CastFor(const Voice& voice) { return voice.occlude && voice.sound && voice.sound->IsPlaying(); }

}  // namespace

void AudioSystem::UpdateOcclusion(glm::vec3 listener, float dt, const OcclusionRays* rays) {
  Engine& e = *m_engine;
  occlusion.rays_used = 0;
  std::vector<Voice*>& candidates = e.occlusionCandidates;
  candidates.clear();
  for (std::vector<Voice>* list : {&e.entityVoices, &e.oneShots}) {
    for (Voice& voice : *list) {
      if (voice.lowpass && voice.spatial) candidates.push_back(&voice);
    }
  }
  const size_t n = candidates.size();

  if (occlusion.enabled && rays && n > 0) {
    size_t i = 0;
    for (; i < n && occlusion.rays_used < occlusion.rays; ++i) {
      Voice& voice = *candidates[(e.occlusionCursor + i) % n];
      float& target = voice.occlusion.y;
      if (!CastFor(voice)) {
        target = 0.0f;
        continue;
      }
      const AudioVec3 at = voice.sound->Position();
      const glm::vec3 source(at.x, at.y, at.z);
      const float d = glm::length(source - listener);
      if (!(d >= kNearest) || d > voice.sound->MaxDistance()) {
        target = 0.0f;
        continue;
      }
      target = float(CountWalls(*rays, listener, source, d, voice.entity, occlusion.rays, occlusion.rays_used));
    }
    e.occlusionCursor = (e.occlusionCursor + std::max<size_t>(i, 1)) % n;
  }

  const float k = 1.0f - std::exp(-std::max(0.0f, dt) / std::max(0.001f, occlusion.smoothing));
  const float wallVolume = std::clamp(occlusion.wall_volume, 0.0f, 1.0f);
  const float wallCutoff = std::clamp(occlusion.wall_cutoff, 20.0f, kOpenCutoff);
  for (Voice* voice : candidates) {
    float& walls = voice->occlusion.x;
    float& target = voice->occlusion.y;
    if (!occlusion.enabled || !voice->occlude) target = 0.0f;
    walls += (target - walls) * k;
    if (walls < 0.001f) walls = 0.0f;
    const float volume = std::pow(wallVolume, walls);
    const float cutoff = walls == 0.0f ? kOpenCutoff
                                       : kOpenCutoff * std::pow(wallCutoff / kOpenCutoff, std::min(walls, 1.0f)) *
                                             std::pow(0.5f, std::max(0.0f, walls - 1.0f));
    voice->occlusion.z = volume;
    voice->occlusion.w = cutoff;
    LowpassNode::SetGain(voice->lowpass, volume);
    LowpassNode::SetCutoff(voice->lowpass, cutoff);
  }
}

OcclusionState AudioSystem::VoiceOcclusion(int32_t id) const {
  const Engine& e = *m_engine;
  if (id < 0 || size_t(id) >= e.entityVoices.size() || !e.entityVoices[size_t(id)].sound) return {};
  const glm::vec4& o = e.entityVoices[size_t(id)].occlusion;
  return {o.x, o.y, o.z, o.w};
}

}  // namespace qs
