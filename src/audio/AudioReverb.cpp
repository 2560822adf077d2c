// Reverb presets and zones: level zones (oriented, scaled boxes on entities) and script zones
// (world boxes) that hold the listener are blended, the smallest first, over the level's default
// preset; the result glides into the mixer's reverb node with a 0.25 s time constant.
#include <algorithm>
#include <cctype>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include "audio/AudioComponents.h"
#include "audio/AudioEngineBlock.h"
#include "scene/Scene.h"
#include "scene/Transform.h"

namespace qs {

namespace {

// Turns the listener's position into one set of reverb parameters per call of BlendReverb. Inside
// tests each zone and yields a volume and a weight, the sorted candidates take their shares of a
// total of 1, and AddPresetWeight adds each share to reverbSums and activeZones, which BlendReverb
// must clear first. Presets are stored and looked up under lower-cased names, so any new access
// has to use Lower too. The smoothed result stays in reverbCurrent between calls.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The zone's candidate when the point (in the zone's space, with the space's axis scales) lies
// inside: the height only decides inside or outside, the side faces fade over the blend distance.
bool Inside(glm::vec3 p, glm::vec3 min, glm::vec3 max, glm::vec3 scale, float blend, ReverbCandidate& out) {
  // Distances are measured in the zone's space and multiplied by the axis scale, which makes them
  // world lengths; blend is therefore a world distance even in a scaled zone.
  const float height = std::min(max.y - p.y, p.y - min.y) * scale.y;
  const float side = std::min(std::min(max.z - p.z, p.z - min.z) * scale.z, std::min(max.x - p.x, p.x - min.x) * scale.x);
  // A point exactly on a face is outside. The negated form also rejects a NaN distance, which a
  // plain comparison with <= would let through.
  if (!(height > 0.0f) || !(side > 0.0f)) return false;
  const glm::vec3 extent = (max - min) * scale;
  out.volume = extent.x * extent.y * extent.z;
  // With a blend of 2, a point 0.5 inside the nearest side face weighs 0.25, and from 2 inwards it
  // weighs 1. The test for 0 avoids the division and gives a hard edge.
  out.weight = blend > 0.0f ? std::min(1.0f, side / blend) : 1.0f;
  return true;
}

}  // namespace

AudioSystem::Engine::Engine() {
  // Keys must be lower case here, since lookups lower the name they are given. The first five
  // values are wet, room, damping, pre_delay and echo.
  presets["none"] = {0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.3f, 0.3f};
  presets["room"] = {0.2f, 0.45f, 0.55f, 0.005f, 0.0f, 0.3f, 0.3f};
  presets["hall"] = {0.32f, 0.82f, 0.35f, 0.02f, 0.0f, 0.3f, 0.3f};
  presets["cave"] = {0.42f, 0.9f, 0.2f, 0.015f, 0.12f, 0.09f, 0.35f};
  presets["canyon"] = {0.22f, 0.6f, 0.5f, 0.03f, 0.45f, 0.35f, 0.35f};
  presets["outdoors"] = {0.06f, 0.25f, 0.7f, 0.0f, 0.0f, 0.3f, 0.3f};
}

void AudioSystem::SetReverbPreset(const std::string& name, const ReverbPreset& preset) {
  m_engine->presets[Lower(name)] = preset;
}

bool AudioSystem::GetReverbPreset(const std::string& name, ReverbPreset& out) const {
  const auto it = m_engine->presets.find(Lower(name));
  if (it == m_engine->presets.end()) return false;
  out = it->second;
  return true;
}

int32_t AudioSystem::AddReverbZone(glm::vec3 centre, glm::vec3 size, const std::string& preset, float blend) {
  Engine& e = *m_engine;
  // The absolute value keeps min at or below max for a negative size; with the two swapped, Inside
  // could never succeed.
  const glm::vec3 half = glm::abs(size) * 0.5f;
  ScriptReverbZone zone;
  zone.id = e.nextZoneId++;
  zone.min = centre - half;
  zone.max = centre + half;
  zone.preset = preset;
  zone.blend = std::max(0.0f, blend);
  e.scriptZones.push_back(std::move(zone));
  return e.scriptZones.back().id;
}

void AudioSystem::RemoveReverbZone(int32_t id) {
  std::vector<ScriptReverbZone>& zones = m_engine->scriptZones;
  zones.erase(std::remove_if(zones.begin(), zones.end(), [id](const ScriptReverbZone& z) { return z.id == id; }),
              zones.end());
}

void AudioSystem::SetDefaultReverb(const std::string& name) { m_engine->defaultReverb = name.empty() ? "none" : name; }

const std::string& AudioSystem::DefaultReverb() const { return m_engine->defaultReverb; }

ReverbState AudioSystem::ReverbInfo() const {
  const Engine& e = *m_engine;
  return {e.activeZones, e.reverbTarget, e.reverbCurrent, e.reverbLevel};
}

void AudioSystem::AddPresetWeight(const std::string& name, float weight) {
  Engine& e = *m_engine;
  // A share of 0 adds nothing, so the default preset is not listed when the zones already take the
  // whole weight.
  if (!(weight > 0.0f)) return;
  static const ReverbPreset kNeutral;
  const ReverbPreset* preset = &kNeutral;
  auto it = e.presets.find(Lower(name));
  // An undefined name sounds like "none" but is still listed in activeZones under the name it was
  // given.
  if (it == e.presets.end()) it = e.presets.find("none");
  if (it != e.presets.end()) preset = &it->second;

  ReverbSums& s = e.reverbSums;
  const double w = weight;
  s.wet += w * preset->wet;
  s.room += w * preset->room;
  s.damping += w * preset->damping;
  s.pre_delay += w * preset->pre_delay;
  // Delay and feedback are weighted by the echo amount as well. Mixing half a preset without echo
  // and half one with echo 0.12 gives echo 0.06 at the second preset's own delay, not a delay
  // pulled halfway.
  const double echo = w * preset->echo;
  s.echo += echo;
  s.echo_delay += echo * preset->echo_delay;
  s.echo_feedback += echo * preset->echo_feedback;
  s.echoWeight += echo;

  for (ActiveReverb& active : e.activeZones) {
    if (active.preset == name) {
      active.weight += weight;
      return;
    }
  }
  e.activeZones.push_back({name, weight});
}

void AudioSystem::BlendReverb(Scene& scene, glm::vec3 listener, float dt) {
  Engine& e = *m_engine;
  std::vector<ReverbCandidate>& candidates = e.reverbCandidates;
  candidates.clear();
  scene.registry.View<ReverbZone, WorldTransform>().Each(
      [&candidates, listener](Entity, ReverbZone& zone, WorldTransform& world) {
        const glm::vec3 p(glm::inverse(world.world) * glm::vec4(listener, 1.0f));
        ReverbCandidate candidate;
        // Points into the zone's own string, so a candidate must not be used after its zone is
        // changed or removed; each call rebuilds the list.
        candidate.preset = &zone.preset;
        if (Inside(p, zone.min, zone.max, ScaleOf(world.world), zone.blend, candidate)) candidates.push_back(candidate);
      });
  for (const ScriptReverbZone& zone : e.scriptZones) {
    ReverbCandidate candidate;
    candidate.preset = &zone.preset;
    if (Inside(listener, zone.min, zone.max, glm::vec3(1.0f), zone.blend, candidate)) candidates.push_back(candidate);
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const ReverbCandidate& a, const ReverbCandidate& b) { return a.volume < b.volume; });

  e.activeZones.clear();
  e.reverbSums = ReverbSums{};
  float remaining = 1.0f;
  for (const ReverbCandidate& candidate : candidates) {
    // Each zone takes its weight from what the smaller ones left over: a small room at 0.25 takes
    // 0.25, a hall around it at 1 takes the other 0.75, and 0 remains for the default. The shares
    // therefore add up to 1.
    const float w = remaining * candidate.weight;
    AddPresetWeight(*candidate.preset, w);
    remaining -= w;
  }
  AddPresetWeight(e.defaultReverb, remaining);

  const ReverbSums& sums = e.reverbSums;
  ReverbPreset target{float(sums.wet), float(sums.room), float(sums.damping), float(sums.pre_delay), float(sums.echo),
                      0.3f, 0.3f};
  // Undoes the echo weighting; with next to no echo the division would be meaningless, so the
  // fixed 0.3 values stay.
  if (sums.echoWeight > 1e-4) {
    target.echo_delay = float(sums.echo_delay / sums.echoWeight);
    target.echo_feedback = float(sums.echo_feedback / sums.echoWeight);
  }
  e.reverbTarget = target;

  ReverbPreset& current = e.reverbCurrent;
  if (e.reverbSmoothingStarted) {
    // The exponential makes the glide independent of the frame rate: towards a fixed target, two
    // steps of half the time end where one full step does. A step of 0.25 s covers about 63% of
    // the way.
    const float k = 1.0f - std::exp(-4.0f * std::max(0.0f, dt));
    auto glide = [k](float& value, float goal) { value += (goal - value) * k; };
    glide(current.wet, target.wet);
    glide(current.room, target.room);
    glide(current.damping, target.damping);
    glide(current.pre_delay, target.pre_delay);
    glide(current.echo, target.echo);
    glide(current.echo_delay, target.echo_delay);
    glide(current.echo_feedback, target.echo_feedback);
  } else {
    // The first blend is taken over whole, as there is no earlier value to glide from.
    current = target;
    e.reverbSmoothingStarted = true;
  }
  ReverbNode::SetParams(e.reverb, current);
  e.reverbLevel = ReverbNode::Level(e.reverb);
}

}  // namespace qs
