// The audio system's mix with 64 spatial one-shots (each through its own low-pass node into the
// effects, voice and ambience buses and the reverb), against the bare engine running the same
// graph built by hand, in 1024-frame blocks on the offline device. realtime_factor is the time per
// block over the block's 21.3 ms. BM_DummyDeviceLoad runs the same on SDL's silent driver for two
// seconds and reports the mixing thread's own smoothed load, as the statistics show it.
#include "audio_bench_graph.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioSystem.h"
#include "audio/AudioTestHook.h"
#include "audio/engine/AudioEngine.h"

namespace {

constexpr int kVoices = 64;
constexpr uint32_t kBlock = 1024;
constexpr double kBlockSeconds = double(kBlock) / 48000.0;
const qs::Bus kBuses[] = {qs::Bus::Effects, qs::Bus::Voice, qs::Bus::Ambience};

// A 40-second mono tone at 44.1 kHz, long enough that no one-shot ends during a run.
struct File {
  std::string dir, path;
  File() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qs_audio_system_bench_XXXXXX").string();
    dir = mkdtemp(pattern.data());
    path = dir + "/tone.wav";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::vector<float> samples(size_t(44100) * 40);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * float(std::sin(2.0 * M_PI * 330.0 * double(i) / 44100.0));
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    sf_close(file);
  }
  ~File() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const File& TheFile() {
  static File file;
  return file;
}

glm::vec3 Place(int v) { return glm::vec3(8.0f * std::cos(float(v)), 1.0f, 8.0f * std::sin(float(v))); }

void PlayShots(qs::AudioSystem& audio) {
  for (int v = 0; v < kVoices; ++v) {
    const glm::vec3 at = Place(v);
    audio.PlayOneShot(TheFile().path, 0.5f, &at, kBuses[v % 3]);
  }
}

void Rate(benchmark::State& state) {
  state.counters["realtime_factor"] = benchmark::Counter(double(state.iterations()) * kBlockSeconds,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AudioSystem64SpatialOneShots(benchmark::State& state) {
  qs::AudioSystem audio;
  qs::AudioTestHook::InitOffline(audio);
  PlayShots(audio);
  qs::AudioEngine& engine = *qs::AudioTestHook::Engine(audio);
  std::vector<float> out(kBlock * 2);
  engine.Render(out.data(), kBlock);
  for (auto _ : state) {
    engine.Render(out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
  }
  Rate(state);
}
BENCHMARK(BM_AudioSystem64SpatialOneShots)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same graph and sounds on the engine directly.
void BM_BareEngine64SpatialSounds(benchmark::State& state) {
  qs::bench::BenchGraph graph;
  for (int v = 0; v < kVoices; ++v) {
    qs::Sound* s = graph.AddVoice(TheFile().path, v);
    const glm::vec3 at = Place(v);
    s->SetVolume(0.5f);
    s->SetPosition({at.x, at.y, at.z});
    s->Start();
  }
  std::vector<float> out(kBlock * 2);
  graph.engine.Render(out.data(), kBlock);
  for (auto _ : state) {
    graph.engine.Render(out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
  }
  Rate(state);
}
BENCHMARK(BM_BareEngine64SpatialSounds)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DummyDeviceLoad(benchmark::State& state) {
  setenv("QS_AUDIO_NULL", "1", 1);
  qs::AudioSystem audio;
  audio.Init();
  PlayShots(audio);
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(2));
  const qs::MixerStatsValues stats = audio.MixerStats();
  state.counters["load"] = stats.load;
  state.counters["peak_load"] = stats.peak_load;
  state.counters["callbacks"] = double(stats.callbacks);
}
BENCHMARK(BM_DummyDeviceLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
