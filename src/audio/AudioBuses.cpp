// Bus names and volumes, and the mixing thread's statistics.
#include <algorithm>
#include <cctype>

#include "audio/AudioEngineBlock.h"

namespace qs {

namespace {

// Constant-initialised, so the device thread never meets a guard lock on first use. The stats
// outlive every audio system and device; the previous start is touched by the device thread only.
constinit MixerThreadStats g_mixerStats;
constinit double g_previousMixStart = 0.0;

}  // namespace

MixerThreadStats& ProcessMixerStats() { return g_mixerStats; }

double& ProcessPreviousMixStart() { return g_previousMixStart; }

void RecordMixCallback(MixerThreadStats& stats, double& previousStart, uint32_t frames, uint32_t sampleRate,
                       double t0, double t1) {
  const double duration = double(frames) / double(sampleRate == 0 ? 48000 : sampleRate);
  const float load = float((t1 - t0) / std::max(1e-6, duration));
  if (previousStart > 0.0) {
    const float gap = float((t0 - previousStart) * 1000.0);
    stats.max_gap.exchange(std::max(stats.max_gap.load(std::memory_order_relaxed), gap));
  }
  stats.peak_load.exchange(std::max(stats.peak_load.load(std::memory_order_relaxed), load));
  previousStart = t0;
  // An exponential average with a time constant of about a second of audio, whatever the buffer.
  const float smoothed = stats.load.load(std::memory_order_relaxed);
  stats.load.exchange(smoothed + float(std::min(1.0, duration)) * (load - smoothed));
  stats.buffer_ms.store(float(duration * 1000.0));
  stats.callbacks.fetch_add(1);
  stats.frames.fetch_add(frames);
}

MixerStatsValues AudioSystem::MixerStats() const {
  const MixerThreadStats& s = ProcessMixerStats();
  MixerStatsValues v;
  v.callbacks = s.callbacks.load();
  v.frames = s.frames.load();
  v.load = s.load.load();
  v.peak_load = s.peak_load.load();
  v.max_gap = s.max_gap.load();
  v.buffer_ms = s.buffer_ms.load();
  return v;
}

void AudioSystem::ResetMixerPeaks() {
  MixerThreadStats& s = ProcessMixerStats();
  s.peak_load.exchange(0.0f);
  s.max_gap.exchange(0.0f);
}

bool AudioSystem::ParseBus(const std::string& name, Bus& bus) {
  std::string lowered = name;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "sfx" || lowered == "effect") lowered = "effects";
  if (lowered == "ambient") lowered = "ambience";
  for (int i = 0; i < kBusCount; ++i) {
    if (lowered == BusName(static_cast<Bus>(i))) {
      bus = static_cast<Bus>(i);
      return true;
    }
  }
  return false;
}

const char* AudioSystem::BusName(Bus bus) {
  switch (bus) {
    case Bus::Master: return "master";
    case Bus::Music: return "music";
    case Bus::Effects: return "effects";
    case Bus::Voice: return "voice";
    case Bus::Ambience: return "ambience";
    default: return "?";
  }
}

float& AudioSystem::BusVolume(Bus bus) {
  int index = static_cast<int>(bus);
  if (index < 0 || index >= kBusCount) index = static_cast<int>(Bus::Master);
  return m_engine->busVolumes[index];
}

}  // namespace qs
