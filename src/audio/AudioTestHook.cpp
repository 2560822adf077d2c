/*
 * Drives an AudioSystem without a real device and reads its engine block directly, so a test can
 * compare samples, voices and nodes. InitOffline comes first, then scene updates and Render calls
 * alternate, since no samples are mixed between Render calls. The accessors return live references
 * and pointers into the block, not snapshots, so a later update or level start can change or
 * invalidate what they gave.
 */
#include "audio/AudioTestHook.h"

#include "audio/AudioEngineBlock.h"

namespace qs {

bool AudioTestHook::InitOffline(AudioSystem& audio) {
  audio.m_engine->offline = true;
  // The flag is up only for this Init and drops again whether or not it succeeded.
  const bool ok = audio.Init();
  audio.m_engine->offline = false;
  return ok;
}

void AudioTestHook::FailNode(AudioSystem& audio, int index) { audio.m_engine->failNode = index; }

std::vector<float> AudioTestHook::Render(AudioSystem& audio, uint32_t frames) {
  std::vector<float> out(size_t(frames) * AudioEngine::kChannels, 0.0f);
  AudioEngine* engine = audio.m_engine->engine.get();
  // A null engine skips the loop and a zero return ends it, so the result keeps its full size with
  // silence in the unmixed part. A request of two and a half device buffers takes three calls, the
  // last for half a buffer.
  for (uint32_t done = 0; engine && done < frames;) {
    const uint32_t block = std::min<uint32_t>(AudioEngine::kDeviceBufferFrames, frames - done);
    if (engine->Render(out.data() + size_t(done) * AudioEngine::kChannels, block) == 0) break;
    done += block;
  }
  return out;
}

AudioEngine* AudioTestHook::Engine(AudioSystem& audio) { return audio.m_engine->engine.get(); }

const std::vector<Voice>& AudioTestHook::EntityVoices(const AudioSystem& audio) { return audio.m_engine->entityVoices; }

const std::vector<Voice>& AudioTestHook::OneShots(const AudioSystem& audio) { return audio.m_engine->oneShots; }

LowpassNode* AudioTestHook::BusNode(const AudioSystem& audio, Bus bus) {
  const int index = static_cast<int>(bus);
  return index >= 0 && index < AudioSystem::kBusCount ? audio.m_engine->buses[index] : nullptr;
}

ReverbNode* AudioTestHook::Reverb(const AudioSystem& audio) { return audio.m_engine->reverb; }

float AudioTestHook::PitchFactor(const AudioSystem& audio) { return audio.m_engine->pitchFactor; }

void AudioTestHook::Update(AudioSystem& audio, Scene& scene, glm::vec3 cameraPosition, glm::vec3 cameraForward,
                           float dt, const OcclusionRays* rays) {
  audio.UpdateWithRays(scene, cameraPosition, cameraForward, dt, rays);
}

const std::vector<ScriptReverbZone>& AudioTestHook::ScriptZones(const AudioSystem& audio) {
  return audio.m_engine->scriptZones;
}

uint64_t AudioTestHook::OcclusionCursor(const AudioSystem& audio) { return audio.m_engine->occlusionCursor; }

const std::string& AudioTestHook::DefaultReverb(const AudioSystem& audio) { return audio.m_engine->defaultReverb; }

}  // namespace qs
