// The bus and voice filter: a smoothed gain and a smoothed two-stage one-pole low-pass with a
// bypass while open, and the meter rule the reverb shares.
#include <algorithm>
#include <cmath>

#include "AudioEngine.h"

namespace qs {

namespace {
constexpr float kOpenCutoff = 19999.0f;
constexpr float kFlush = 1e-15f;

float Flush(float v) { return std::fabs(v) < kFlush ? 0.0f : v; }
}  // namespace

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
  const float target = open ? 1.0f : 1.0f - std::exp(-2.0f * 3.14159265358979f * std::max(20.0f, cutoff) / sr);
  const bool bypass = open && m_smoothedCoefficient >= 0.9999f;
  const float ag = std::exp(-1.0f / std::max(1.0f, sr * 0.015f));
  const float ac = std::exp(-1.0f / std::max(1.0f, sr * 0.03f));

  for (uint32_t i = 0; i < frames; ++i) {
    m_smoothedCoefficient += (target - m_smoothedCoefficient) * (1.0f - ac);
    m_smoothedGain += (gain - m_smoothedGain) * (1.0f - ag);
    const float x[2] = {in ? in[2 * i] : 0.0f, in ? in[2 * i + 1] : 0.0f};
    float* stage1[2] = {&m_left1, &m_right1};
    float* stage2[2] = {&m_left2, &m_right2};
    for (int c = 0; c < 2; ++c) {
      if (bypass) {
        out[2 * i + c] = x[c] * m_smoothedGain;
        *stage1[c] = *stage2[c] = x[c];
      } else {
        const float k = m_smoothedCoefficient;
        *stage1[c] = Flush(*stage1[c] + (x[c] - *stage1[c]) * k);
        *stage2[c] = Flush(*stage2[c] + (*stage1[c] - *stage2[c]) * k);
        out[2 * i + c] = *stage2[c] * m_smoothedGain;
      }
    }
  }
  m_meter.store(UpdateMeter(m_meter.load(std::memory_order_relaxed), out, frames, 2, sr), std::memory_order_relaxed);
}

}  // namespace qs
