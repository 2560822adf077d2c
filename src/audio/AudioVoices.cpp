// Level sounds and one-shots: loading, building a voice, the voice operations and pruning.
#include <algorithm>
#include <cmath>

#include "app/core/FiniteGate.h"
#include "app/core/Log.h"
#include "audio/AudioComponents.h"
#include "audio/AudioEngineBlock.h"
#include "scene/Scene.h"
#include "scene/Transform.h"

namespace qs {

// A null sound marks a voice as dead: PruneOneShots erases by it and Find refuses it. The pointers
// are therefore nulled together with the destruction.
void AudioSystem::Engine::Release(Voice& voice) {
  Sound::Destroy(voice.sound);
  voice.sound = nullptr;
  LowpassNode::Destroy(voice.lowpass);
  voice.lowpass = nullptr;
}

// Entity voice ids are indices into their vector, so clearing it makes every id handed out before
// stale. Garbage is collected once, after the whole batch.
void AudioSystem::Engine::ReleaseAll(std::vector<Voice>& voices) {
  for (Voice& voice : voices) Release(voice);
  voices.clear();
  if (engine) engine->CollectGarbage();
}

// Wires sound to lowpass to bus, or sound straight to bus when the voice has no lowpass. The bus
// is used as an array index unchecked, so callers settle it on a valid one first.
void AudioSystem::Engine::Attach(Voice& voice) {
  LowpassNode* bus = buses[static_cast<int>(voice.bus)];
  if (voice.lowpass) {
    voice.sound->AttachTo(voice.lowpass);
    voice.lowpass->AttachTo(bus);
  } else {
    voice.sound->AttachTo(bus);
  }
}

Sound* AudioSystem::LoadSound(AudioEngine& engine, const std::string& path, bool stream) {
  Sound* sound = Sound::Create(engine, path, stream ? Sound::Load::Streamed : Sound::Load::Decoded);
  if (!sound) Log("warn ", "Could not load sound %s", path.c_str());
  return sound;
}

// Old voices are released first, so the new level's ids count from 0 again. Cues are defined
// before the Running check and so are registered even when no engine runs.
void AudioSystem::StartLevel(Scene& scene) {
  Engine& e = *m_engine;
  ClearEntityVoices();
  // Script zones belong to the level they were made in; their ids keep counting.
  e.scriptZones.clear();
  SetDefaultReverb(scene.settings.default_reverb);
  e.reverbSmoothingStarted = false;
  // The listener moves to the new level's camera without a doppler sweep.
  e.listenerHasLast = false;
  // SourceVelocity eases from the previous value, so clearing the has-last flag alone would let
  // the old velocity fade out over several frames.
  e.listenerVelocity = glm::vec3(0.0f);
  for (const SoundCue& cue : scene.settings.sound_cues) {
    CueDef def;
    def.name = cue.name;
    for (const SoundCueClip& clip : cue.clips) def.clips.push_back({clip.file, std::max(1, clip.layer), clip.weight});
    def.pick = cue.pick;
    def.volume = cue.volume;
    def.volume_variance = cue.volume_variance;
    def.pitch = cue.pitch;
    def.pitch_variance = cue.pitch_variance;
    def.cooldown = cue.cooldown;
    def.max_instances = cue.max_instances;
    def.bus = cue.bus;
    def.radius = cue.radius;
    DefineCue(def);
  }
  if (!e.Running()) return;
  scene.registry.View<SoundSource>().Each([this, &e, &scene](Entity entity, SoundSource& source) {
    if (source.file.empty()) return;
    // Only looping, non-spatial sounds are streamed; all others are decoded.
    Sound* sound = LoadSound(*e.engine, source.file, source.loop && !source.spatial);
    if (!sound) return;
    Voice voice;
    voice.sound = sound;
    // An unknown bus name falls back to Effects, and so does Master, which level sounds may not
    // play on directly.
    if (!ParseBus(source.bus, voice.bus) || voice.bus == Bus::Master) voice.bus = Bus::Effects;
    voice.pitch = source.pitch;
    voice.spatial = source.spatial;
    voice.occlude = source.occlude;
    voice.entity = entity;
    voice.doppler = source.doppler;
    if (voice.spatial) voice.lowpass = LowpassNode::Create(e.engine.get(), e.NodeRate());
    sound->SetLooping(source.loop);
    sound->SetVolume(source.volume);
    if (!voice.spatial) sound->SetSpatialization(false);
    const float pitch = e.VoicePitch(voice);
    if (pitch > 0.0f) sound->SetPitch(pitch);
    if (voice.spatial) {
      // A radius of 10 gives a minimum distance of 2.5 and a maximum of 40. A radius of 1 would
      // give a minimum of 0.25, which the floor raises to 0.5.
      sound->SetMinDistance(std::max(0.5f, source.radius * 0.25f));
      sound->SetMaxDistance(source.radius * 4.0f);
      if (const WorldTransform* world = scene.registry.TryGet<WorldTransform>(entity)) {
        const glm::vec4& t = world->world[3];
        sound->SetPosition({t.x, t.y, t.z});
      }
    }
    e.Attach(voice);
    // The size before the push is the index the voice is about to get, and that index is the id
    // the voice operations take.
    source.voice = static_cast<int32_t>(e.entityVoices.size());
    if (source.autoplay) sound->Start();
    e.entityVoices.push_back(std::move(voice));
  });
}

// A null position plays the sound unspatialised. A given position is set once: MoveVoices later
// refreshes only the doppler factor of one-shots, so they don't follow anything.
void AudioSystem::PlayOneShot(const std::string& file, float volume, const glm::vec3* position, Bus bus) {
  Engine& e = *m_engine;
  if (!e.Running()) return;
  if (!std::isfinite(volume) || (position && !FiniteAsFloat(*position))) return;
  Sound* sound = LoadSound(*e.engine, file, false);
  if (!sound) return;
  Voice voice;
  voice.sound = sound;
  const int index = static_cast<int>(bus);
  // Index 0 and anything out of range play on Effects, which also keeps the lookup in Attach
  // within the array.
  voice.bus = index <= 0 || index >= kBusCount ? Bus::Effects : bus;
  voice.spatial = position != nullptr;
  if (voice.spatial) voice.lowpass = LowpassNode::Create(e.engine.get(), e.NodeRate());
  sound->SetVolume(volume);
  if (!voice.spatial) sound->SetSpatialization(false);
  const float pitch = e.VoicePitch(voice);
  if (pitch > 0.0f) sound->SetPitch(pitch);
  if (position) sound->SetPosition({position->x, position->y, position->z});
  e.Attach(voice);
  sound->Start();
  e.oneShots.push_back(std::move(voice));
}

void AudioSystem::ClearEntityVoices() { m_engine->ReleaseAll(m_engine->entityVoices); }

// Works in two passes: finished voices are released, which nulls their sound, and then the null
// ones are erased. Testing AtEnd inside the erase would leave the destruction to the predicate.
// The engine is used unchecked at the end, which holds because one-shots are only added while it
// runs.
void AudioSystem::PruneOneShots() {
  Engine& e = *m_engine;
  auto finished = [](const Voice& voice) { return voice.sound && voice.sound->AtEnd(); };
  bool any = false;
  for (Voice& voice : e.oneShots) {
    if (finished(voice)) {
      Engine::Release(voice);
      any = true;
    }
  }
  if (!any) return;
  e.oneShots.erase(std::remove_if(e.oneShots.begin(), e.oneShots.end(), [](const Voice& v) { return !v.sound; }),
                   e.oneShots.end());
  e.engine->CollectGarbage();
}

namespace {

// With three voices, ids 0 to 2 can be found, while -1 and 3 give null, as does a voice without a
// sound. The pointer lasts only until the vector next changes.
Voice* Find(std::vector<Voice>& voices, int32_t id) {
  if (id < 0 || static_cast<size_t>(id) >= voices.size() || !voices[id].sound) return nullptr;
  return &voices[id];
}

}  // namespace

void AudioSystem::PlayEntityVoice(int32_t id, bool fromStart) {
  Voice* voice = Find(m_engine->entityVoices, id);
  if (!voice) return;
  // The seek doesn't stop the sound, so one already playing jumps to its beginning and carries on
  // without a second Start.
  if (fromStart) voice->sound->SeekToFrame(0);
  if (!voice->sound->IsPlaying()) voice->sound->Start();  // rewinds a finished sound
}

void AudioSystem::StopVoice(int32_t id) {
  if (Voice* voice = Find(m_engine->entityVoices, id)) voice->sound->Stop();
}

void AudioSystem::SetVoicePitch(int32_t id, float pitch) {
  Voice* voice = Find(m_engine->entityVoices, id);
  if (!voice) return;
  if (!std::isfinite(pitch)) return;  // the voice keeps its pitch
  // The clamped value is stored as the voice's own pitch, so 10 becomes 8 and 0 becomes 0.05.
  // VoicePitch then derives the played pitch from it, and a result of zero or less leaves the
  // sound's pitch as it was.
  voice->pitch = std::clamp(pitch, 0.05f, 8.0f);
  const float played = m_engine->VoicePitch(*voice);
  if (played > 0.0f) voice->sound->SetPitch(played);
}

void AudioSystem::SetVoiceVolume(int32_t id, float volume) {
  Voice* voice = Find(m_engine->entityVoices, id);
  // Negative volumes become silence; a volume that is not finite leaves the old one in place.
  if (voice && std::isfinite(volume)) voice->sound->SetVolume(std::max(0.0f, volume));
}

bool AudioSystem::IsVoicePlaying(int32_t id) const {
  const Voice* voice = Find(m_engine->entityVoices, id);
  return voice && voice->sound->IsPlaying();
}

// The level is read at the voice's lowpass, a node only spatial voices are given. An id that finds
// no voice reads 0.
float AudioSystem::VoiceLevel(int32_t id) const {
  const Voice* voice = Find(m_engine->entityVoices, id);
  return voice ? LowpassNode::Level(voice->lowpass) : 0.0f;
}

}  // namespace qs
