// Cues: named sound events whose clips are picked per layer (in sequence, shuffled without a
// repeat, or by weight), varied in volume and pitch, limited by a cooldown and a count of plays
// sounding at once, and played as one-shots.
#include <algorithm>
#include <limits>

#include "audio/AudioEngineBlock.h"

namespace qs {

namespace {

// A uniform draw in [0, 1) from the generator's top 24 bits.
double Draw(std::mt19937& random) { return double(random() >> 8) * (1.0 / 16777216.0); }

bool FinishedOneShot(const Voice& voice) { return voice.sound && voice.sound->AtEnd(); }

int32_t LiveOneShots(const std::vector<Voice>& oneShots, const std::string& cue) {
  int32_t live = 0;
  for (const Voice& voice : oneShots) {
    if (voice.cue == cue && !FinishedOneShot(voice)) ++live;
  }
  return live;
}

int32_t PickClip(const CueDef& cue, int32_t layer, const std::vector<int32_t>& indexes, std::mt19937& random) {
  const auto last = cue.last_pick.find(layer);
  if (cue.pick == "sequence") {
    if (last == cue.last_pick.end()) return indexes.front();
    const auto at = std::find(indexes.begin(), indexes.end(), last->second);
    if (at == indexes.end()) return indexes.front();
    return *(at + 1 == indexes.end() ? indexes.begin() : at + 1);
  }
  std::vector<int32_t> eligible = indexes;
  if (cue.pick == "shuffle" && indexes.size() >= 2 && last != cue.last_pick.end()) {
    eligible.erase(std::remove(eligible.begin(), eligible.end(), last->second), eligible.end());
  }
  double sum = 0.0;
  for (int32_t i : eligible) sum += std::max(0.0f, cue.clips[size_t(i)].weight);
  double r = Draw(random) * std::max(1e-6, sum);
  for (int32_t i : eligible) {
    r -= std::max(0.0f, cue.clips[size_t(i)].weight);
    if (r <= 0.0) return i;
  }
  return eligible.back();
}

}  // namespace

void AudioSystem::DefineCue(const CueDef& cue) {
  CueDef& def = m_engine->cues.try_emplace(cue.name).first->second;
  def.name = cue.name;
  def.clips = cue.clips;
  def.pick = cue.pick;
  def.volume = cue.volume;
  def.volume_variance = cue.volume_variance;
  def.pitch = cue.pitch;
  def.pitch_variance = cue.pitch_variance;
  def.cooldown = cue.cooldown;
  def.max_instances = cue.max_instances;
  def.bus = cue.bus;
  def.radius = cue.radius;
  def.last_pick.clear();
}

bool AudioSystem::HasCue(const std::string& name) const { return m_engine->cues.count(name) != 0; }

void AudioSystem::SeedCues(uint32_t seed) { m_engine->cueRandom.seed(seed); }

bool AudioSystem::PlayCue(const std::string& name, const glm::vec3* position, float volumeScale) {
  Engine& e = *m_engine;
  const auto found = e.cues.find(name);
  if (found == e.cues.end()) return false;
  CueDef& cue = found->second;

  // A play sounds on every layer, so the live one-shots over the layer count are plays sounding.
  int32_t layers = 0;
  for (const CueClip& clip : cue.clips) layers = std::max(layers, clip.layer);
  const int32_t live = LiveOneShots(e.oneShots, name);
  const int32_t sounding = layers > 0 ? (live + layers - 1) / layers : 0;
  const bool cooling = cue.cooldown > 0.0f && e.clock - cue.last_played < double(cue.cooldown);
  if (cooling || (cue.max_instances > 0 && sounding >= cue.max_instances)) {
    ++cue.skipped;
    return false;
  }
  cue.last_played = e.clock;
  ++cue.plays;
  cue.last_clips.clear();
  Bus bus = Bus::Effects;
  if (!ParseBus(cue.bus, bus) || bus == Bus::Master) bus = Bus::Effects;

  std::map<int32_t, std::vector<int32_t>> byLayer;
  for (size_t i = 0; i < cue.clips.size(); ++i) byLayer[cue.clips[i].layer].push_back(int32_t(i));
  for (const auto& [layer, indexes] : byLayer) {
    const int32_t picked = PickClip(cue, layer, indexes, e.cueRandom);
    cue.last_pick[layer] = picked;
    const double u1 = Draw(e.cueRandom);
    const double u2 = Draw(e.cueRandom);
    CueLastClip clip;
    clip.file = cue.clips[size_t(picked)].file;
    clip.layer = layer;
    // In double and held to a float's range: a cue may hold any finite numbers, and their product
    // must not overflow into a gain that is not a number.
    const double volume = (cue.volume_variance * (2.0 * u1 - 1.0) + 1.0) * cue.volume * volumeScale;
    clip.volume = float(std::clamp(volume, 0.0, double(std::numeric_limits<float>::max())));
    clip.pitch = float(std::clamp((cue.pitch_variance * (2.0 * u2 - 1.0) + 1.0) * cue.pitch, 0.05, 8.0));
    cue.last_clips.push_back(clip);
    if (e.Running()) StartCueClip(cue, clip, bus, position);
  }
  return true;
}

void AudioSystem::StartCueClip(const CueDef& cue, const CueLastClip& clip, Bus bus, const glm::vec3* position) {
  Engine& e = *m_engine;
  // Decoded through the engine's file cache: clips played again share their buffer.
  Sound* sound = LoadSound(*e.engine, clip.file, false);
  if (!sound) return;
  Voice voice;
  voice.sound = sound;
  voice.cue = cue.name;
  voice.bus = bus;
  voice.pitch = clip.pitch;
  voice.spatial = position != nullptr;
  voice.occlude = true;
  voice.doppler = 1.0f;
  if (voice.spatial) {
    voice.lowpass = LowpassNode::Create(e.engine.get(), e.NodeRate());
    sound->SetPosition({position->x, position->y, position->z});
    sound->SetMinDistance(std::max(0.5f, cue.radius * 0.25f));
    sound->SetMaxDistance(cue.radius * 4.0f);
  } else {
    sound->SetSpatialization(false);
  }
  sound->SetVolume(clip.volume);
  const float pitch = e.VoicePitch(voice);
  if (pitch > 0.0f) sound->SetPitch(pitch);
  e.Attach(voice);
  sound->Start();
  e.oneShots.push_back(std::move(voice));
}

CueStatsInfo AudioSystem::CueStats(const std::string& name) const {
  const Engine& e = *m_engine;
  CueStatsInfo info;
  const auto found = e.cues.find(name);
  if (found == e.cues.end()) return info;
  info.plays = found->second.plays;
  info.skipped = found->second.skipped;
  info.playing = found->second.playing_base + LiveOneShots(e.oneShots, name);
  info.last = found->second.last_clips;
  return info;
}

}  // namespace qs
