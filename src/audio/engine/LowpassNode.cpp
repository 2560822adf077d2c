// The bus and voice filter: a smoothed gain and a smoothed two-stage one-pole low-pass with a
// bypass while open, and the meter rule the reverb shares.
#include <algorithm>
#include <cmath>

#include "AudioEngine.h"

namespace qs {

namespace {
// Setters clamp a gain and a cutoff into atomics, and Process reads both once per block. Process
// then eases its own copies towards them sample by sample, so a sudden change makes no step in the
// sound. It filters, or passes the input through while fully open, and leaves a mean-square level
// that Level turns into a root.
constexpr float kOpenCutoff = 19999.0f;
constexpr float kFlush = 1e-15f;

float Flush(float v) { return std::fabs(v) < kFlush ? 0.0f : v; }
}  // namespace

// Running average of power with a time constant of 0.1 s. The weight depends on the block's
// length, so 480 frames at 48000 Hz give k = 1 - exp(-0.1), about 0.095. The result is a mean
// square, hence the square root in the Level functions.
float UpdateMeter(float meter, const float* block, uint32_t frames, uint32_t channels, float sampleRate) {
  if (frames == 0 || channels == 0) return meter;
  double sum = 0.0;
  const uint32_t count = frames * channels;
  for (uint32_t i = 0; i < count; ++i) sum += double(block[i]) * double(block[i]);
  double mean = sum / double(count);
  double rate = sampleRate > 0.0f ? double(sampleRate) : 48000.0;
  double k = 1.0 - std::exp(-double(frames) / (rate * 0.1));
  double result = double(meter) + k * (mean - double(meter));
  return std::fabs(result) < 1e-15 ? 0.0f : float(result);
}

LowpassNode::LowpassNode(AudioEngine& engine, float sampleRate)
    : AudioNode(engine, AudioNodeDesc{1, 1, 2, true}), m_sampleRate(sampleRate) {}

LowpassNode* LowpassNode::Create(AudioEngine* engine, unsigned sampleRate) {
  if (!engine) return nullptr;
  engine->CollectGarbage();
  return new LowpassNode(*engine, sampleRate ? float(sampleRate) : 48000.0f);
}

void LowpassNode::Destroy(LowpassNode* node) {
  if (node) node->Engine().Destroy(node);
}

void LowpassNode::SetGain(LowpassNode* node, float gain) {
  if (node) node->m_gain.store(std::max(0.0f, gain), std::memory_order_relaxed);
}

void LowpassNode::SetCutoff(LowpassNode* node, float hz) {
  if (node) node->m_cutoff.store(std::clamp(hz, 20.0f, 20000.0f), std::memory_order_relaxed);
}

float LowpassNode::Level(const LowpassNode* node) {
  return node ? std::sqrt(std::max(0.0f, node->m_meter.load(std::memory_order_relaxed))) : 0.0f;
}

void LowpassNode::Process(const float* in, uint32_t frames, float* out) {
  const float sr = m_sampleRate;
  const float gain = m_gain.load(std::memory_order_relaxed);
  const float cutoff = m_cutoff.load(std::memory_order_relaxed);
  const bool open = cutoff >= kOpenCutoff;
  // One-pole coefficient for the cutoff: 1000 Hz at 48000 Hz gives 1 - exp(-0.131), about 0.123.
  // An open filter aims at 1, where a stage simply copies its input.
  const float target = open ? 1.0f : 1.0f - std::exp(-2.0f * 3.14159265358979f * std::max(20.0f, cutoff) / sr);
  // Decided once per block from the coefficient the last block left, so an opening filter glides
  // up to nearly 1 before the direct path takes over.
  const bool bypass = open && m_smoothedCoefficient >= 0.9999f;
  const float ag = std::exp(-1.0f / std::max(1.0f, sr * 0.015f));
  const float ac = std::exp(-1.0f / std::max(1.0f, sr * 0.03f));

  // States in locals, so the loop keeps them in registers.
  float k = m_smoothedCoefficient, g = m_smoothedGain;
  float l1 = m_left1, r1 = m_right1, l2 = m_left2, r2 = m_right2;
  for (uint32_t i = 0; i < frames; ++i) {
    k += (target - k) * (1.0f - ac);
    g += (gain - g) * (1.0f - ag);
    const float xl = in ? in[2 * i] : 0.0f;
    const float xr = in ? in[2 * i + 1] : 0.0f;
    if (bypass) {
      out[2 * i] = xl * g;
      out[2 * i + 1] = xr * g;
      // The filter states follow the input during bypass, so a closing filter starts from the
      // current signal and not from an old one.
      l1 = l2 = xl;
      r1 = r2 = xr;
    } else {
      l1 = Flush(l1 + (xl - l1) * k);
      r1 = Flush(r1 + (xr - r1) * k);
      l2 = Flush(l2 + (l1 - l2) * k);
      r2 = Flush(r2 + (r1 - r2) * k);
      out[2 * i] = l2 * g;
      out[2 * i + 1] = r2 * g;
    }
  }
  m_smoothedCoefficient = k;
  m_smoothedGain = g;
  m_left1 = l1;
  m_right1 = r1;
  m_left2 = l2;
  m_right2 = r2;
  m_meter.store(UpdateMeter(m_meter.load(std::memory_order_relaxed), out, frames, 2, sr), std::memory_order_relaxed);
}

}  // namespace qs
