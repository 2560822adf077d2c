// Sampling a channel: held ends, binary search between keys, step keys, the tiny-gap divisor,
// glm's slerp with its plain mix for nearly equal rotations, morph weights, and key times from a
// hostile file that must never lead outside the keys.
#include <cmath>
#include <limits>

#include "anim/anim_fixture.h"

namespace qs::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct SampleCase {
  const char* what;
  AnimationChannel channel;
  float t;
  glm::vec4 expected;
};

TEST(ClipSampling, TranslationAndStepChannelsFollowTheirKeys) {
  const AnimationChannel line = Channel(NullEntity, 0, {0, 1, 2}, {{0, 0, 0, 0}, {10, 20, 0, 0}, {20, 0, 0, 0}});
  AnimationChannel steps = line;
  steps.step = true;
  const std::vector<SampleCase> cases = {
      {"no keys", Channel(NullEntity, 0, {}, {}), 0.5f, {0, 0, 0, 0}},
      {"one key before", Channel(NullEntity, 0, {0.5f}, {{3, 4, 5, 0}}), -2.0f, {3, 4, 5, 0}},
      {"one key on it", Channel(NullEntity, 0, {0.5f}, {{3, 4, 5, 0}}), 0.5f, {3, 4, 5, 0}},
      {"one key after", Channel(NullEntity, 0, {0.5f}, {{3, 4, 5, 0}}), 7.0f, {3, 4, 5, 0}},
      {"before the first key", line, -1.0f, {0, 0, 0, 0}},
      {"after the last key", line, 9.0f, {20, 0, 0, 0}},
      {"between keys 0 and 1", line, 0.25f, {2.5f, 5, 0, 0}},
      {"between keys 1 and 2", line, 1.5f, {15, 10, 0, 0}},
      {"on a middle key", line, 1.0f, {10, 20, 0, 0}},
      {"step holds the earlier key", steps, 1.9f, {10, 20, 0, 0}},
      {"step on a key takes it", steps, 1.0f, {10, 20, 0, 0}},
      {"keys 5e-7 apart divide by 1e-6", Channel(NullEntity, 0, {0, 5e-7f}, {{0, 0, 0, 0}, {1, 0, 0, 0}}), 2.5e-7f,
       {0.25f, 0, 0, 0}},
  };
  for (const SampleCase& c : cases) {
    const glm::vec4 got = c.channel.Sample(c.t);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-5f) << c.what << " component " << i;
  }
  EXPECT_EQ(SampleChannel(line, 0.25f), line.Sample(0.25f));
}

TEST(ClipSampling, RotationsTakeTheShorterArcAndMixNearlyEqualOnesUnnormalised) {
  const glm::quat none(1, 0, 0, 0);
  const glm::quat quarter = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  const glm::quat eighth = glm::angleAxis(glm::radians(45.0f), glm::vec3(0, 1, 0));
  const std::vector<SampleCase> cases = {
      {"halfway on the arc", Channel(NullEntity, 1, {0, 1}, {Quat(none), Quat(quarter)}), 0.5f, Quat(eighth)},
      // The second key negated is the same rotation: slerp turns it back and takes the short way.
      {"negated key", Channel(NullEntity, 1, {0, 1}, {Quat(none), -Quat(quarter)}), 0.5f, Quat(eighth)},
      // A cosine above 1 - 1.1920929e-7 mixes component-wise and keeps the length it gets.
      {"plain mix", Channel(NullEntity, 1, {0, 1}, {{0, 0, 0, 1}, {0, 0, 0, 2}}), 0.5f, {0, 0, 0, 1.5f}},
  };
  for (const SampleCase& c : cases) {
    const glm::vec4 got = c.channel.Sample(c.t);
    const float sign = glm::dot(got, c.expected) < 0.0f ? -1.0f : 1.0f;  // q and -q are one rotation
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(sign * got[i], c.expected[i], 1e-5f) << c.what << " component " << i;
  }
}

TEST(ClipSampling, WeightsChannelsBlendEveryTargetBetweenKeys) {
  AnimationChannel w;
  w.path = 3;
  w.times = {0, 1};
  w.weights_per_key = 2;
  w.weights = {0, 1, 1, 0};
  std::vector<float> out = {9, 9, 9, 9, 9};
  w.SampleWeights(0.25f, out);
  EXPECT_EQ(out, (std::vector<float>{0.25f, 0.75f}));
  w.SampleWeights(5.0f, out);
  EXPECT_EQ(out, (std::vector<float>{1, 0}));
  w.step = true;
  w.SampleWeights(0.9f, out);
  EXPECT_EQ(out, (std::vector<float>{0, 1}));

  AnimationChannel noKeys;
  noKeys.path = 3;
  noKeys.weights_per_key = 3;
  noKeys.SampleWeights(0.5f, out);
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
  // Fewer stored weights than keys x targets: only the whole keys are read.
  w.step = false;
  w.weights = {0, 1, 1};
  w.SampleWeights(0.5f, out);
  EXPECT_EQ(out, (std::vector<float>{0, 1}));
}

TEST(ClipSampling, HostileKeyTimesStayInsideTheKeysAndGiveFiniteValues) {
  struct Hostile {
    const char* what;
    std::vector<float> times;
  };
  const std::vector<Hostile> files = {
      {"unsorted", {0, 3, 1, 2}},
      {"descending", {3, 2, 1, 0}},
      {"all equal", {1, 1, 1, 1}},
      {"NaN inside", {0, kNaN, 2, 3}},
      {"NaN first", {kNaN, 1, 2, 3}},
      {"infinite last", {0, 1, 2, std::numeric_limits<float>::infinity()}},
  };
  const std::vector<glm::vec4> values = {{0, 0, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}, {3, 0, 0, 1}};
  for (const Hostile& h : files) {
    for (int32_t path : {0, 1, 2}) {
      const AnimationChannel c = Channel(NullEntity, path, h.times, values);
      for (float t : {-1.0f, 0.0f, 0.5f, 1.0f, 1.5f, 2.5f, 3.0f, 10.0f, kNaN}) {
        const glm::vec4 got = c.Sample(t);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(std::isfinite(got[i])) << h.what << " path " << path << " t " << t;
        if (path != 1) EXPECT_TRUE(got.x >= 0.0f && got.x <= 3.0f) << h.what << " t " << t << " gave " << got.x;
      }
    }
    AnimationChannel w;
    w.path = 3;
    w.times = h.times;
    w.weights_per_key = 1;
    w.weights = {0, 1, 2, 3};
    std::vector<float> out;
    for (float t : {-1.0f, 0.5f, 1.5f, 2.5f, 10.0f, kNaN}) {
      w.SampleWeights(t, out);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(out[0] >= 0.0f && out[0] <= 3.0f) << h.what << " weights t " << t;
    }
  }
  // More times than values: only keys with both are read.
  const AnimationChannel shortValues = Channel(NullEntity, 0, {0, 1, 2, 3}, {{5, 0, 0, 0}, {6, 0, 0, 0}});
  EXPECT_EQ(shortValues.Sample(2.5f).x, 6.0f);
}

}  // namespace
}  // namespace qs::test
