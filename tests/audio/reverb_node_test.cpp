// The reverb node on an offline engine: its lines, the dry pass-through, the echo line and the
// room's tail.
#include <gtest/gtest.h>

#include <cmath>

#include "AudioTestSupport.h"

namespace qs {
namespace {

using audiotest::Render;

// Feeds the reverb one impulse (both channels 1.0) on the first frame it is started.
class ImpulseNode : public AudioNode {
 public:
  explicit ImpulseNode(AudioEngine& engine) : AudioNode(engine, AudioNodeDesc{0, 1, 2, false}) {}
  // Writes interleaved stereo and ignores the input. The buffer is cleared before the impulse is
  // set, so the rest of the block is silent; once m_fired is set every later block is pure silence
  // and no second impulse can overlap the response.
  void Process(const float*, uint32_t frames, float* out) override {
    std::fill(out, out + frames * 2, 0.0f);
    if (!m_fired && frames > 0) out[0] = out[1] = 1.0f;
    m_fired = true;
  }

 private:
  bool m_fired = false;
};

// The engine is a member and the reverb a raw pointer: the destructor body destroys the node
// first, and only then does the engine member go, so the node never outlives its engine.
struct ReverbChain {
  AudioEngine engine;
  ReverbNode* reverb;
  ReverbChain() {
    engine.OpenOfflineDevice();
    reverb = ReverbNode::Create(&engine, 48000);
    reverb->AttachTo(engine.Endpoint());
  }
  ~ReverbChain() { ReverbNode::Destroy(reverb); }
  // Lets the smoothed values settle, then renders the response to one impulse.
  std::vector<float> ImpulseResponse(const ReverbPreset& preset, uint32_t frames) {
    ReverbNode::SetParams(reverb, preset);
    // Four seconds of silence at 48 kHz. Without them the impulse would meet delays and gains
    // still gliding to the preset, and the echoes would land on other frames.
    Render(engine, 48000 * 4);
    // Created and attached only after the settling render, so its first block is the first one of
    // the next Render and frame 0 of the result is the impulse. An index in the result is
    // therefore the delay in frames.
    auto* impulse = new ImpulseNode(engine);
    impulse->AttachTo(reverb);
    std::vector<float> out = Render(engine, frames);
    engine.Destroy(impulse);
    return out;
  }
};

// The energy of the left channel around a frame (the echo may fall between two samples).
double PeakAround(const std::vector<float>& out, size_t frame) {
  // Adds seven signed left samples, without squaring them, so an echo split over two frames as 0.4
  // and 0.6 still gives 1.0. The frame must be at least 3, or the unsigned subtraction wraps, and
  // frame + 3 must lie inside the buffer.
  double sum = 0.0;
  for (size_t i = frame - 3; i <= frame + 3; ++i) sum += out[i * 2];
  return sum;
}

TEST(ReverbNode, LinesHaveTheirLengthsAt48kHz) {
  AudioEngine engine;
  ReverbNode* reverb = ReverbNode::Create(&engine, 0);
  ASSERT_NE(reverb, nullptr);
  EXPECT_EQ(reverb->SampleRate(), 48000.0f);
  // The second channel's lines, here and in the all-passes below, are each 25 frames longer than
  // the first's (1214 and 1239, 605 and 630), so the two channels don't ring alike.
  const size_t combs[2][8] = {{1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760},
                              {1239, 1318, 1414, 1500, 1572, 1647, 1719, 1785}};
  const size_t allpasses[2][4] = {{605, 480, 371, 244}, {630, 505, 396, 269}};
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(reverb->CombLength(c, i), combs[c][i]) << "comb " << i << " channel " << c;
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(reverb->AllpassLength(c, i), allpasses[c][i]) << "allpass " << i << " channel " << c;
  }
  // 0.5 s and 1.5 s at 48 kHz. Both leave room above the longest delays that act in the echo test,
  // 0.45 s (21600 frames) and 1.4 s (67200).
  EXPECT_EQ(reverb->PreDelayLength(), 24000u);
  EXPECT_EQ(reverb->EchoLength(), 72000u);
  ReverbNode::Destroy(reverb);
  // A null engine yields no node, and the static calls accept a null node, so a caller whose
  // Create failed needs no checks of its own.
  EXPECT_EQ(ReverbNode::Create(nullptr, 0), nullptr);
  EXPECT_EQ(ReverbNode::Level(nullptr), 0.0f);
  ReverbNode::SetParams(nullptr, ReverbPreset{});
  ReverbNode::Destroy(nullptr);
}

TEST(ReverbNode, SetParamsRaisesWetAndEchoAndKeepsTheRestUnclamped) {
  AudioEngine engine;
  ReverbNode* reverb = ReverbNode::Create(&engine, 0);
  // Only the negative wet and echo are raised to 0. The other values are stored as given, even out
  // of range; their limits apply while processing, which the echo test measures.
  ReverbNode::SetParams(reverb, ReverbPreset{-1.0f, 3.0f, -2.0f, 0.8f, -0.5f, 3.0f, 1.5f});
  ReverbPreset t = reverb->Targets();
  EXPECT_EQ(t.wet, 0.0f);
  EXPECT_EQ(t.echo, 0.0f);
  EXPECT_EQ(t.room, 3.0f);
  EXPECT_EQ(t.damping, -2.0f);
  EXPECT_EQ(t.pre_delay, 0.8f);
  EXPECT_EQ(t.echo_delay, 3.0f);
  EXPECT_EQ(t.echo_feedback, 1.5f);
  ReverbNode::Destroy(reverb);
}

TEST(ReverbNode, DefaultTargetsPassTheInputUnchangedAndTheWetMeterFalls) {
  ReverbChain chain;
  auto* source = new audiotest::SineNode(chain.engine, 440.0, 0.5f);
  source->AttachTo(chain.reverb);
  std::vector<float> out = Render(chain.engine, 48000);
  // Exact equality on purpose: with the default preset the dry path may neither scale, delay nor
  // round the samples. The expression has to compute the sine the way SineNode does, or the last
  // bit differs.
  for (size_t i = 0; i < 48000; ++i)
    ASSERT_EQ(out[i * 2], 0.5f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / 48000.0))) << "frame " << i;
  EXPECT_EQ(ReverbNode::Level(chain.reverb), 0.0f);
  // The RMS of a sine of amplitude 0.5: 0.5 / sqrt(2) = 0.354.
  EXPECT_NEAR(ReverbNode::OutputLevel(chain.reverb), 0.354, 0.01);

  // A wet burst, then back to the defaults: the wet meter decays to 0.
  ReverbNode::SetParams(chain.reverb, ReverbPreset{0.5f, 0.8f, 0.5f, 0.0f, 0.0f, 0.3f, 0.3f});
  Render(chain.engine, 24000);
  EXPECT_GT(ReverbNode::Level(chain.reverb), 0.01f);
  ReverbNode::SetParams(chain.reverb, ReverbPreset{});
  // The source goes before the long render, so only the tail is left in the lines. The meter must
  // then read exactly 0, not merely something small.
  chain.engine.Destroy(source);
  Render(chain.engine, 48000 * 6);
  EXPECT_EQ(ReverbNode::Level(chain.reverb), 0.0f);
}

TEST(ReverbNode, EchoRepeatsAtItsDelayScaledByTheFeedback) {
  struct Case {
    float preDelay, echoDelay, feedback;
    size_t firstEcho, period;
    float actingFeedback;
  };
  // The expected frames are the acting delay times 48000: 0.25 s is 12000, 20 ms is 960, 1.4 s is
  // 67200. In the last case the pre-delay of 0.45 s (21600) comes once, before the first echo, and
  // not again between repeats.
  const Case cases[] = {
      {0.0f, 0.25f, 0.3f, 12000, 12000, 0.3f},    // the plain case
      {0.0f, 0.25f, 1.5f, 12000, 12000, 0.9f},    // feedback acts as 0.9
      {0.0f, 0.001f, 0.5f, 960, 960, 0.5f},       // an echo delay of 1 ms acts as 20 ms
      {0.0f, 3.0f, 0.5f, 67200, 67200, 0.5f},     // 3 s acts as 1.4 s
      {0.8f, 0.25f, 0.5f, 21600 + 12000, 12000, 0.5f},  // the pre-delay acts as 0.45 s and feeds the echo
  };
  for (const Case& c : cases) {
    ReverbChain chain;
    // Everything else stays at zero, wet included, so the combs add nothing and only the dry
    // impulse and the echo line are in the output.
    ReverbPreset echo{};
    echo.echo = 1.0f;
    echo.pre_delay = c.preDelay;
    echo.echo_delay = c.echoDelay;
    echo.echo_feedback = c.feedback;
    // Three periods past the first echo plus 100 frames, so the second repeat and its window of 3
    // frames on either side fit in the buffer.
    std::vector<float> out = chain.ImpulseResponse(echo, uint32_t(c.firstEcho + 3 * c.period + 100));
    double first = PeakAround(out, c.firstEcho);
    EXPECT_NEAR(first, 1.0, 0.02) << "first echo, delay " << c.echoDelay;
    for (int k = 1; k <= 2; ++k) {
      double repeat = PeakAround(out, c.firstEcho + size_t(k) * c.period);
      // Each pass multiplies by the acting feedback once more: given 1.5, acting 0.9, the repeats
      // are 0.9 and 0.81.
      EXPECT_NEAR(repeat, std::pow(c.actingFeedback, k), 0.02) << "repeat " << k << ", delay " << c.echoDelay;
    }
    EXPECT_NEAR(PeakAround(out, c.firstEcho + c.period / 2), 0.0, 1e-6) << "nothing between the repeats";
  }
}

TEST(ReverbNode, LargerRoomRingsLonger) {
  // Sums the squares of both channels from 0.5 s to 1 s. The dry impulse at frame 0 lies outside
  // that window and the echo is off, so only the room's tail counts.
  auto tailEnergy = [](float room) {
    ReverbChain chain;
    ReverbPreset p{};
    p.wet = 0.5f;
    p.room = room;
    std::vector<float> out = chain.ImpulseResponse(p, 48000);
    double sum = 0.0;
    for (size_t i = 24000; i < 48000; ++i) sum += double(out[i * 2]) * out[i * 2] + double(out[i * 2 + 1]) * out[i * 2 + 1];
    return sum;
  };
  double big = tailEnergy(0.9f), small = tailEnergy(0.25f);
  EXPECT_GT(big, 0.0);
  EXPECT_GT(big, small * 10.0) << "room 0.9 keeps far more energy 0.5 to 1 s after the impulse";
}

}  // namespace
}  // namespace qs
