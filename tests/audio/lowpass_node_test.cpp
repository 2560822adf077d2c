// The low-pass node on an offline engine: bypass, the filter's response, the cutoff glide, the
// target clamps and the meter.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "AudioTestSupport.h"

namespace qs {
namespace {

using audiotest::Render;
using audiotest::SineNode;

constexpr double kRate = 48000.0;

// An offline engine with source -> low-pass -> endpoint.
struct LowpassChain {
  AudioEngine engine;
  SineNode* source;
  LowpassNode* node;
  LowpassChain(double hz, float amplitude) {
    engine.OpenOfflineDevice();
    source = new SineNode(engine, hz, amplitude);
    node = LowpassNode::Create(&engine, 0);
    EXPECT_TRUE(source->AttachTo(node));
    EXPECT_TRUE(node->AttachTo(engine.Endpoint()));
  }
  ~LowpassChain() {
    engine.Destroy(source);
    LowpassNode::Destroy(node);
  }
};

// |H| of two cascaded one-pole stages y += c (x - y) at the frequency.
double TwoStageResponse(double cutoff, double hz) {
  double c = 1.0 - std::exp(-2.0 * M_PI * cutoff / kRate);
  std::complex<double> z = std::polar(1.0, -2.0 * M_PI * hz / kRate);
  std::complex<double> stage = c / (1.0 - (1.0 - c) * z);
  return std::norm(stage);  // |H|^2 of one stage is |H| of the two
}

TEST(LowpassNode, NewNodePassesItsInputUnchanged) {
  LowpassChain chain(997.0, 0.8f);
  std::vector<float> out = Render(chain.engine, 4800);
  for (size_t i = 0; i < 4800; ++i) {
    float expected = 0.8f * float(std::sin(2.0 * M_PI * 997.0 * double(i) / kRate));
    ASSERT_EQ(out[i * 2], expected) << "frame " << i;
    ASSERT_EQ(out[i * 2 + 1], expected) << "frame " << i;
  }
}

TEST(LowpassNode, TargetsAreClampedAndNullNodesAreIgnored) {
  AudioEngine engine;
  LowpassNode* node = LowpassNode::Create(&engine, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->SampleRate(), 48000.0f) << "a rate of 0 means 48000";
  struct Case {
    float cutoff, storedCutoff, gain, storedGain;
  };
  for (Case c : {Case{5, 20, -1, 0}, Case{50000, 20000, 2.5f, 2.5f}, Case{440, 440, 0.3f, 0.3f}}) {
    LowpassNode::SetCutoff(node, c.cutoff);
    LowpassNode::SetGain(node, c.gain);
    EXPECT_EQ(node->TargetCutoff(), c.storedCutoff) << "cutoff " << c.cutoff;
    EXPECT_EQ(node->TargetGain(), c.storedGain) << "gain " << c.gain;
  }
  LowpassNode::SetCutoff(nullptr, 100);
  LowpassNode::SetGain(nullptr, 1);
  EXPECT_EQ(LowpassNode::Level(nullptr), 0.0f);
  EXPECT_EQ(LowpassNode::Create(nullptr, 48000), nullptr);
  LowpassNode::Destroy(nullptr);
  LowpassNode::Destroy(node);
}

TEST(LowpassNode, SinesMatchTheTwoStagesExactResponse) {
  struct Case {
    double cutoff, hz;
  };
  for (Case c : {Case{1200, 1200}, Case{1200, 2400}, Case{500, 500}, Case{500, 1000}, Case{5000, 10000}}) {
    LowpassChain chain(c.hz, 0.5f);
    LowpassNode::SetCutoff(chain.node, float(c.cutoff));
    std::vector<float> out = Render(chain.engine, 48000);  // the coefficient settles within 0.5 s
    double measured = audiotest::RmsDb(out, 24000, 48000, 0) - audiotest::Db(0.5 / std::sqrt(2.0));
    double expected = audiotest::Db(TwoStageResponse(c.cutoff, c.hz));
    EXPECT_NEAR(measured, expected, 0.2) << c.hz << " Hz through " << c.cutoff << " Hz";
  }
}

TEST(LowpassNode, CutoffGlidesOverAboutThirtyMillisecondsAndReturnsToBypassWhenSettled) {
  LowpassChain chain(6000.0, 0.5f);
  Render(chain.engine, 4800);
  LowpassNode::SetCutoff(chain.node, 1200);
  std::vector<float> down = Render(chain.engine, 24000);
  auto windowDb = [&](const std::vector<float>& v, double ms) {
    size_t at = size_t(ms * 48.0);
    return audiotest::RmsDb(v, at, at + 96, 0);
  };
  double open = audiotest::Db(0.5 / std::sqrt(2.0));
  double settled = windowDb(down, 400);
  EXPECT_LT(settled, open - 20.0) << "a 6 kHz sine through 1200 Hz is far down";
  // After 2 ms the level has barely moved; by 30 ms it is well on its way; by 250 ms it has arrived.
  EXPECT_GT(windowDb(down, 2), open - 3.0);
  double at30 = windowDb(down, 30);
  EXPECT_LT(at30, open - 6.0);
  EXPECT_GT(at30, settled + 3.0);
  EXPECT_NEAR(windowDb(down, 250), settled, 0.5);

  // Back to open: the filter still colours the output until the coefficient reaches 0.9999 (about
  // 270 ms), and from then on the node is bypassed bit for bit.
  LowpassNode::SetCutoff(chain.node, 20000);
  std::vector<float> up = Render(chain.engine, 4800 * 3);  // 300 ms
  std::vector<float> later = Render(chain.engine, 4800);
  auto bypassed = [](const std::vector<float>& v, size_t begin, size_t end, uint64_t firstFrame) {
    for (size_t i = begin; i < end; ++i) {
      float x = 0.5f * float(std::sin(2.0 * M_PI * 6000.0 * double(firstFrame + i) / kRate));
      if (v[i * 2] != x) return false;
    }
    return true;
  };
  uint64_t upStart = 4800 + 24000;
  EXPECT_FALSE(bypassed(up, 9600, 10560, upStart)) << "200 ms after opening, still filtering";
  EXPECT_TRUE(bypassed(later, 0, 4800, upStart + 4800 * 3)) << "300 ms after opening, bypassed";
}

TEST(LowpassNode, MetersTheRmsOfItsOutputAndFallsWithoutInput) {
  LowpassChain chain(1000.0, 0.5f);
  Render(chain.engine, 48000);
  EXPECT_NEAR(LowpassNode::Level(chain.node), 0.354, 0.002);
  LowpassNode::SetGain(chain.node, 0.5f);
  Render(chain.engine, 48000);
  EXPECT_NEAR(LowpassNode::Level(chain.node), 0.177, 0.002) << "the meter reads after the gain";
  chain.source->Detach();
  Render(chain.engine, 48000 * 4);
  EXPECT_EQ(LowpassNode::Level(chain.node), 0.0f) << "processed with silent input, the meter falls to 0";
}

}  // namespace
}  // namespace qs
