// Helpers for the audio engine's tests: sound files written at run time with libsndfile, offline
// rendering, a custom source node, and measurements (RMS in dB, frequency by zero crossings).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/engine/AudioEngine.h"

namespace qs::audiotest {

// A fresh folder under the temporary directory, removed with its files.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Writes a sine of the frequency and amplitude in every channel (libsndfile format flags, e.g.
// SF_FORMAT_WAV | SF_FORMAT_FLOAT). False when libsndfile refuses.
bool WriteTone(const std::string& path, int format, int rate, int channels, double hz, double amplitude,
               int64_t frames);
// Writes interleaved samples as they are.
bool WriteSamples(const std::string& path, int format, int rate, int channels, const std::vector<float>& samples);

// Renders frames on an offline engine in device-sized blocks, stereo interleaved.
std::vector<float> Render(AudioEngine& engine, uint32_t frames, uint32_t block = 1024);

// RMS of one channel (0 or 1) over [begin, end) frames of a stereo buffer, and the same in dB.
double Rms(const std::vector<float>& stereo, size_t begin, size_t end, int channel);
double RmsDb(const std::vector<float>& stereo, size_t begin, size_t end, int channel);
inline double Db(double ratio) { return 20.0 * std::log10(ratio); }
// Frequency in Hz from the upward zero crossings of one channel over [begin, end) frames.
double Frequency(const std::vector<float>& stereo, size_t begin, size_t end, int channel, double rate);
// Index of the last frame with a sample above the threshold, plus one (0 when none).
size_t PlayedLength(const std::vector<float>& stereo, float threshold = 1e-4f);

// A source node of our own: a sine (or, with hz 0, a constant) in both channels.
class SineNode : public AudioNode {
 public:
  SineNode(AudioEngine& engine, double hz, float amplitude)
      : AudioNode(engine, AudioNodeDesc{0, 1, 2, false}), m_hz(hz), m_amplitude(amplitude) {}
  void Process(const float* in, uint32_t frames, float* out) override;
  std::atomic<uint64_t> processed{0};

 private:
  double m_hz;
  float m_amplitude;
  uint64_t m_frame = 0;
};

}  // namespace qs::audiotest
