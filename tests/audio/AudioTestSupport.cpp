/*
 * Tests build their input here as float samples written to disk, pull stereo output from an engine
 * block by block, and reduce it to numbers. WriteTone fills a buffer and hands it to WriteSamples,
 * which does the file work. The measuring functions share one layout: frame i, channel c sits at i
 * * 2 + c.
 */
#include "AudioTestSupport.h"

#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>

namespace qs::audiotest {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qs_audio_XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern then holds the real path; an empty path makes
  // the destructor remove nothing.
  m_path = mkdtemp(pattern.data()) ? pattern : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

bool WriteSamples(const std::string& path, int format, int rate, int channels, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return false;
  // Division drops an incomplete last frame: 7 samples in 2 channels give 3 frames.
  sf_count_t frames = sf_count_t(samples.size() / size_t(channels));
  bool ok = sf_writef_float(file, samples.data(), frames) == frames;
  // Closing comes first in the test so that a short write still releases the file.
  return sf_close(file) == 0 && ok;
}

bool WriteTone(const std::string& path, int format, int rate, int channels, double hz, double amplitude,
               int64_t frames) {
  std::vector<float> samples(size_t(frames) * size_t(channels));
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      samples[size_t(i) * size_t(channels) + size_t(c)] = float(amplitude * std::sin(2.0 * M_PI * hz * double(i) / rate));
  return WriteSamples(path, format, rate, channels, samples);
}

std::vector<float> Render(AudioEngine& engine, uint32_t frames, uint32_t block) {
  std::vector<float> out(size_t(frames) * 2);
  // The last block may be short: 2500 frames go as 1024, 1024 and 452. A block of 0 would never
  // end.
  for (uint32_t at = 0; at < frames; at += block) engine.Render(out.data() + size_t(at) * 2, std::min(block, frames - at));
  return out;
}

double Rms(const std::vector<float>& stereo, size_t begin, size_t end, int channel) {
  double sum = 0.0;
  for (size_t i = begin; i < end; ++i) sum += double(stereo[i * 2 + size_t(channel)]) * stereo[i * 2 + size_t(channel)];
  return end > begin ? std::sqrt(sum / double(end - begin)) : 0.0;
}

double RmsDb(const std::vector<float>& stereo, size_t begin, size_t end, int channel) {
  // The floor keeps log10 away from zero; pure silence reads as -240 dB.
  return Db(std::max(1e-12, Rms(stereo, begin, end, channel)));
}

double Frequency(const std::vector<float>& stereo, size_t begin, size_t end, int channel, double rate) {
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (size_t i = begin + 1; i < end; ++i) {
    float a = stereo[(i - 1) * 2 + size_t(channel)], b = stereo[i * 2 + size_t(channel)];
    if (a < 0.0f && b >= 0.0f) {
      // Interpolates between frames: a = -0.25, b = 0.75 puts the crossing a quarter frame after i
      // - 1.
      double t = double(i - 1) + double(a) / double(a - b);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  // N crossings span N - 1 periods: 11 over 480 frames at 48000 give 1000 Hz.
  return crossings > 1 ? double(crossings - 1) * rate / (last - first) : 0.0;
}

size_t PlayedLength(const std::vector<float>& stereo, float threshold) {
  for (size_t i = stereo.size() / 2; i > 0; --i)
    if (std::fabs(stereo[(i - 1) * 2]) > threshold || std::fabs(stereo[(i - 1) * 2 + 1]) > threshold) return i;
  return 0;
}

void SineNode::Process(const float*, uint32_t frames, float* out) {
  double rate = Engine().SampleRate();
  for (uint32_t i = 0; i < frames; ++i, ++m_frame) {
    // The phase comes from m_frame, which carries over between calls, so consecutive blocks join
    // without a jump.
    float v = m_hz > 0.0 ? m_amplitude * float(std::sin(2.0 * M_PI * m_hz * double(m_frame) / rate)) : m_amplitude;
    out[i * 2] = out[i * 2 + 1] = v;
  }
  processed.fetch_add(frames, std::memory_order_relaxed);
}

}  // namespace qs::audiotest
