// The audio engine's mix as the device callback runs it: 64 moving voices from 44.1 kHz files,
// spatialised with doppler, each through its own low-pass node into the bus nodes and the reverb
// ("hall"), in 1024-frame blocks. realtime_factor is the time per block over the block's 21.3 ms.
// Beside it, a plain loop doing the voices' share by hand (resample, two filter stages, pan, sum)
// over the same samples, for the engine's overhead.
#include "audio_bench_graph.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/engine/AudioEngine.h"

namespace {

constexpr int kVoices = 64;
constexpr uint32_t kBlock = 1024;
constexpr double kBlockSeconds = double(kBlock) / 48000.0;

// Four two-second tones at 44.1 kHz in a temporary folder, removed at exit.
struct Files {
  std::string dir;
  std::vector<std::string> paths;
  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qs_audio_bench_XXXXXX").string();
    dir = mkdtemp(pattern.data());
    for (int f = 0; f < 4; ++f) {
      std::string path = dir + "/voice" + std::to_string(f) + ".wav";
      SF_INFO info{};
      info.samplerate = 44100;
      info.channels = 1 + f % 2;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      std::vector<float> samples(size_t(88200) * size_t(info.channels));
      for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * float(std::sin(2.0 * M_PI * (220.0 + 110.0 * f) * double(i / size_t(info.channels)) / 44100.0));
      SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
      sf_writef_float(file, samples.data(), 88200);
      sf_close(file);
      paths.push_back(path);
    }
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const Files& TheFiles() {
  static Files files;
  return files;
}

void BM_EngineMix64Voices(benchmark::State& state) {
  qs::bench::BenchGraph graph;
  qs::ReverbNode::SetParams(graph.reverb, qs::ReverbPreset{0.32f, 0.82f, 0.35f, 0.02f, 0.0f, 0.3f, 0.3f});  // "hall"
  for (int v = 0; v < kVoices; ++v) {
    qs::Sound* s = graph.AddVoice(TheFiles().paths[size_t(v) % 4], v);
    qs::LowpassNode::SetCutoff(graph.filters.back(), 800.0f + 150.0f * float(v));  // every voice filtering
    s->SetLooping(true);
    s->SetMinDistance(2.5f);
    s->SetMaxDistance(40.0f);
    s->Start();
  }
  qs::AudioEngine& engine = graph.engine;
  std::vector<qs::Sound*>& sounds = graph.sounds;
  std::vector<float> out(kBlock * 2);
  engine.Render(out.data(), kBlock);
  float t = 0.0f;
  for (auto _ : state) {
    t += float(kBlockSeconds);
    for (int v = 0; v < kVoices; ++v) {
      float a = t * (0.5f + 0.01f * float(v)) + float(v);
      sounds[size_t(v)]->SetPosition({10.0f * std::cos(a), 1.0f, 10.0f * std::sin(a)});
      sounds[size_t(v)]->SetVelocity({-10.0f * std::sin(a), 0.0f, 10.0f * std::cos(a)});
    }
    engine.Render(out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["realtime_factor"] =
      benchmark::Counter(double(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineMix64Voices)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The voices' share by hand: linear resampling, two one-pole stages, a constant pan, a sum.
void BM_PlainLoopMix64Voices(benchmark::State& state) {
  std::vector<std::vector<float>> tones;
  for (const std::string& path : TheFiles().paths) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> data(size_t(info.frames) * size_t(info.channels)), mono(size_t(info.frames));
    sf_readf_float(file, data.data(), info.frames);
    sf_close(file);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = data[i * size_t(info.channels)];
    tones.push_back(std::move(mono));
  }
  struct Voice {
    double pos = 0.0;
    float s1 = 0.0f, s2 = 0.0f;
  };
  std::vector<Voice> voices(kVoices);
  std::vector<float> out(kBlock * 2);
  const double step = 44100.0 / 48000.0;
  for (auto _ : state) {
    std::fill(out.begin(), out.end(), 0.0f);
    for (int v = 0; v < kVoices; ++v) {
      Voice& voice = voices[size_t(v)];
      const std::vector<float>& tone = tones[size_t(v) % 4];
      const float c = 0.1f, gl = 0.6f, gr = 0.8f;
      for (uint32_t i = 0; i < kBlock; ++i) {
        size_t k = size_t(voice.pos);
        float frac = float(voice.pos - double(k));
        float x = tone[k] + (tone[(k + 1) % tone.size()] - tone[k]) * frac;
        voice.pos += step;
        if (voice.pos >= double(tone.size())) voice.pos -= double(tone.size());
        voice.s1 += (x - voice.s1) * c;
        voice.s2 += (voice.s1 - voice.s2) * c;
        out[i * 2] += voice.s2 * gl;
        out[i * 2 + 1] += voice.s2 * gr;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["realtime_factor"] =
      benchmark::Counter(double(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainLoopMix64Voices)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
