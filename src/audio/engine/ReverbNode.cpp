// The mixer's one reverb: eight damped combs and four allpasses per channel (Freeverb's lines),
// fed through a pre-delay, plus one mono echo line; the dry signal always passes at unity.
#include <algorithm>
#include <cmath>

#include "AudioEngine.h"

namespace qs {

namespace {
// Process takes a mono sum through the pre-delay line and feeds the result to both the comb and
// allpass chains and the echo line. It adds their output to the untouched input. SetParams only
// stores targets; Process clamps them and eases towards them sample by sample. The wet part is
// also kept in a scratch buffer, so that it can be metered apart from the full output.
constexpr int kCombLengths[ReverbNode::kCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int kAllpassLengths[ReverbNode::kAllpasses] = {556, 441, 341, 225};
constexpr int kStereoSpread = 23;
constexpr float kFlush = 1e-15f;

float Flush(float v) { return std::fabs(v) < kFlush ? 0.0f : v; }

// Scales a length given for 44100 Hz to the engine's rate and makes the right channel's line
// longer, so the two sides differ. At 48000 Hz, 1116 becomes 1214 on the left and 1116 + 23
// becomes 1239 on the right. A line has at least one sample, so its index is valid.
size_t LineLength(int at44100, int channel, float sr) {
  return std::max<size_t>(1, size_t(double(at44100 + kStereoSpread * channel) * double(sr) / 44100.0));
}

void Advance(size_t& index, size_t length) {
  if (++index >= length) index = 0;
}
}  // namespace

ReverbNode::ReverbNode(AudioEngine& engine, float sampleRate)
    : AudioNode(engine, AudioNodeDesc{1, 1, 2, true}), m_sampleRate(sampleRate) {
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kCombs; ++i) m_combs[c][i].buffer.assign(LineLength(kCombLengths[i], c, sampleRate), 0.0f);
    for (int i = 0; i < kAllpasses; ++i)
      m_allpasses[c][i].buffer.assign(LineLength(kAllpassLengths[i], c, sampleRate), 0.0f);
  }
  // Both lines are longer than the delays Process allows (0.45 s and 1.4 s), which keeps
  // ReadDelayed from reaching back past the oldest sample.
  m_preDelay.buffer.assign(std::max<size_t>(1, size_t(sampleRate * 0.5f)), 0.0f);
  m_echoLine.buffer.assign(std::max<size_t>(1, size_t(sampleRate * 1.5f)), 0.0f);
  m_scratch.assign(8192, 0.0f);
}

ReverbNode* ReverbNode::Create(AudioEngine* engine, unsigned sampleRate) {
  if (!engine) return nullptr;
  engine->CollectGarbage();
  return new ReverbNode(*engine, sampleRate ? float(sampleRate) : 48000.0f);
}

void ReverbNode::Destroy(ReverbNode* node) {
  if (node) node->Engine().Destroy(node);
}

void ReverbNode::SetParams(ReverbNode* node, const ReverbPreset& p) {
  if (!node) return;
  auto r = std::memory_order_relaxed;
  node->m_wet.store(std::max(0.0f, p.wet), r);
  node->m_room.store(p.room, r);
  node->m_damping.store(p.damping, r);
  node->m_preDelayTarget.store(p.pre_delay, r);
  node->m_echo.store(std::max(0.0f, p.echo), r);
  node->m_echoDelay.store(p.echo_delay, r);
  node->m_echoFeedback.store(p.echo_feedback, r);
}

ReverbPreset ReverbNode::Targets() const {
  auto r = std::memory_order_relaxed;
  return {m_wet.load(r), m_room.load(r), m_damping.load(r), m_preDelayTarget.load(r),
          m_echo.load(r), m_echoDelay.load(r), m_echoFeedback.load(r)};
}

float ReverbNode::Level(const ReverbNode* node) {
  return node ? std::sqrt(std::max(0.0f, node->m_wetMeter.load(std::memory_order_relaxed))) : 0.0f;
}

float ReverbNode::OutputLevel(const ReverbNode* node) {
  return node ? std::sqrt(std::max(0.0f, node->m_outputMeter.load(std::memory_order_relaxed))) : 0.0f;
}

// Reads between two samples, so a gliding delay moves smoothly. Adding the length keeps the
// position from going negative: index 10, delay 2.25 and length 100 give 107.75, so slots 7 and 8
// are mixed at 0.25 and 0.75. The delay must not exceed the line's length.
float ReverbNode::ReadDelayed(const Line& line, double delay) const {
  const size_t length = line.buffer.size();
  double p = double(line.index) - std::max(1.0, delay) + double(length);
  double whole = std::floor(p);
  size_t i = size_t(whole) % length;
  float t = float(p - whole);
  return (1.0f - t) * line.buffer[i] + t * line.buffer[(i + 1) % length];
}

void ReverbNode::Process(const float* in, uint32_t frames, float* out) {
  const float sr = m_sampleRate;
  const ReverbPreset target = Targets();
  const double preDelay = double(std::clamp(target.pre_delay, 0.0f, 0.45f) * sr);
  const double echoDelay = double(std::clamp(target.echo_delay, 0.02f, 1.4f) * sr);
  const float echoFeedback = std::clamp(target.echo_feedback, 0.0f, 0.9f);
  // Maps room 0..1 to a feedback of 0.7..0.98. It has to stay below 1, or the combs would never
  // die away.
  const float combFeedback = 0.7f + 0.28f * std::clamp(target.room, 0.0f, 1.0f);
  const float damping = 0.4f * std::clamp(target.damping, 0.0f, 1.0f);
  const float fast = 1.0f - std::exp(-1.0f / std::max(1.0f, sr * 0.05f));
  // Delay times glide with a 0.25 s constant, against 0.05 s for the other values, because a
  // moving read position bends the pitch of what is in the line.
  const double slow = 1.0 - std::exp(-1.0 / std::max(1.0, double(sr) * 0.25));
  // Blocks of the graph never pass 4096 frames, so this only grows for a direct caller.
  if (m_scratch.size() < size_t(frames) * 2) m_scratch.resize(size_t(frames) * 2);
  // The smoothed amounts are tested as well as the targets, so a reverb being turned off is still
  // computed until its fade has all but finished.
  const bool silent =
      target.wet <= 0.0f && m_smoothedWet < 1e-5f && target.echo <= 0.0f && m_smoothedEcho < 1e-5f;

  for (uint32_t f = 0; f < frames; ++f) {
    const float L = in ? in[2 * f] : 0.0f;
    const float R = in ? in[2 * f + 1] : 0.0f;
    m_smoothedWet += (target.wet - m_smoothedWet) * fast;
    m_smoothedEcho += (target.echo - m_smoothedEcho) * fast;
    m_smoothedPreDelay += (preDelay - m_smoothedPreDelay) * slow;
    m_smoothedEchoDelay += (echoDelay - m_smoothedEchoDelay) * slow;
    m_smoothedEchoFeedback += (echoFeedback - m_smoothedEchoFeedback) * fast;
    m_smoothedCombFeedback += (combFeedback - m_smoothedCombFeedback) * fast;
    m_smoothedDamping += (damping - m_smoothedDamping) * fast;

    float wet[2] = {0.0f, 0.0f};
    if (!silent) {
      const float mono = (L + R) * 0.5f;
      m_preDelay.buffer[m_preDelay.index] = mono;
      // ReadDelayed cannot go below one sample, so a shorter pre-delay uses the input directly.
      const float x = m_smoothedPreDelay >= 1.0 ? ReadDelayed(m_preDelay, m_smoothedPreDelay) : mono;
      Advance(m_preDelay.index, m_preDelay.buffer.size());

      const float combInput = x * 0.03f;
      for (int c = 0; c < 2; ++c) {
        float sum = 0.0f;
        for (Line& comb : m_combs[c]) {
          // The slot is read before it is overwritten, which makes the delay the whole buffer. The
          // low-pass in comb.store sits inside the feedback loop, so high tones fade faster than
          // low ones.
          float y = comb.buffer[comb.index];
          comb.store = Flush((1.0f - m_smoothedDamping) * y + m_smoothedDamping * comb.store);
          comb.buffer[comb.index] = comb.store * m_smoothedCombFeedback + combInput;
          Advance(comb.index, comb.buffer.size());
          sum += y;
        }
        float signal = sum;
        for (Line& allpass : m_allpasses[c]) {
          // Reads the old sample, stores it at half strength plus the input, and passes on the old
          // sample minus the input. This spreads the combs' echoes more densely.
          float b = Flush(allpass.buffer[allpass.index]);
          allpass.buffer[allpass.index] = b * 0.5f + signal;
          float o = b - signal;
          Advance(allpass.index, allpass.buffer.size());
          signal = o;
        }
        wet[c] = signal * m_smoothedWet * 3.0f;
      }

      // Read before the write, since the current slot still holds the oldest sample. The line is
      // fed with x, so echoes come after the pre-delay too. With feedback 0.5 the repeats have
      // strengths 1, 0.5, 0.25.
      const float e = ReadDelayed(m_echoLine, m_smoothedEchoDelay);
      m_echoLine.buffer[m_echoLine.index] = Flush(e * m_smoothedEchoFeedback + x);
      Advance(m_echoLine.index, m_echoLine.buffer.size());
      wet[0] += e * m_smoothedEcho;
      wet[1] += e * m_smoothedEcho;
    }
    m_scratch[2 * f] = wet[0];
    m_scratch[2 * f + 1] = wet[1];
    out[2 * f] = L + wet[0];
    out[2 * f + 1] = R + wet[1];
  }
  auto r = std::memory_order_relaxed;
  m_wetMeter.store(UpdateMeter(m_wetMeter.load(r), m_scratch.data(), frames, 2, sr), r);
  m_outputMeter.store(UpdateMeter(m_outputMeter.load(r), out, frames, 2, sr), r);
}

}  // namespace qs
