// The playback of received states: the delay behind the sender, the clock's drift and jump, the
// 32-sample window, blends of position, rotation and yaw the short way, and the teleport hold.
#include <gtest/gtest.h>

#include <cmath>

#include "net/NetworkImpl.h"

namespace qs::test {
namespace {

using Buffer = Network::Impl::SnapshotBuffer;
using Sample = Network::Impl::StateSample;

// Fields without a parameter, such as rotation, speed, crouching and seat, keep their defaults;
// tests that need them set them on the returned sample.
Sample At(float time, glm::vec3 position = glm::vec3(0.0f), float yaw = 0.0f, uint8_t teleports = 0) {
  Sample s;
  s.time = time;
  s.position = position;
  s.yaw = yaw;
  s.teleports = teleports;
  return s;
}

TEST(NetSnapshotBuffer, TheFirstSampleSetsTheClockAndShowsUntilASecondArrives) {
  Buffer buffer;
  EXPECT_FALSE(buffer.Sample(0.016f).has_value()) << "an empty buffer yields nothing";
  buffer.Push(At(5.0f, {1, 2, 3}));
  // Playback runs 0.1 s behind the newest sample: 5.0 - 0.1 = 4.9.
  EXPECT_FLOAT_EQ(buffer.clock, 4.9f);
  // With a tenth of the lead taken back per frame, the clock settles towards 0.144 s ahead of its
  // target, so within these frames it passes the sample's own time, 5.0. The lone sample must be
  // shown before and after that.
  for (int frame = 0; frame < 30; ++frame) {
    const std::optional<Sample> s = buffer.Sample(0.016f);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->position, glm::vec3(1, 2, 3));
  }
}

TEST(NetSnapshotBuffer, SamplesHalfwayBlendPositionRotationAndYawTheShortWay) {
  Buffer buffer;
  Sample a = At(1.0f, {0, 0, 0}, 350.0f);
  Sample b = At(1.05f, {2, 0, -4}, 10.0f);
  a.speed = 1.0f;
  b.speed = 3.0f;
  b.rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  b.crouching = 1;
  b.seat = 7;
  buffer.Push(a);
  buffer.Push(b);
  buffer.Push(At(1.125f));  // puts the playback target at 1.025
  // Halfway between a and b, and exactly on the target, so no drift correction moves the clock and
  // the blend factor is one half.
  buffer.clock = 1.025f;
  const std::optional<Sample> s = buffer.Sample(0.0f);
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(s->position.x, 1.0f, 1e-4f);
  EXPECT_NEAR(s->position.z, -2.0f, 1e-4f);
  EXPECT_NEAR(s->speed, 2.0f, 1e-4f);
  // The blend may give 360 instead of 0, which is the same heading, hence fmod.
  EXPECT_NEAR(std::fmod(s->yaw, 360.0f), 0.0f, 1e-3f) << "350 to 10 passes 0, not 180: " << s->yaw;
  EXPECT_NEAR(glm::degrees(glm::angle(s->rotation)), 45.0f, 0.01f);
  EXPECT_EQ(s->crouching, 1) << "flags switch at the halfway point";
  EXPECT_EQ(s->seat, 7u);
}

// The half angles are 85 and -85 degrees, so the two quaternions have a negative dot product.
// Blending them unflipped would go the long way through 0 degrees instead of through 180.
TEST(NetSnapshotBuffer, RotationsTakeTheShorterArc) {
  Buffer buffer;
  Sample a = At(1.0f);
  Sample b = At(1.05f);
  a.rotation = glm::angleAxis(glm::radians(170.0f), glm::vec3(0, 1, 0));
  b.rotation = glm::angleAxis(glm::radians(-170.0f), glm::vec3(0, 1, 0));  // 20 degrees on, across the sign
  buffer.Push(a);
  buffer.Push(b);
  buffer.Push(At(1.125f));
  buffer.clock = 1.025f;
  const glm::quat q = buffer.Sample(0.0f)->rotation;
  // q and -q are the same rotation, so a turned vector is compared rather than the components.
  const glm::vec3 forward = q * glm::vec3(0, 0, -1);
  const glm::vec3 expected = glm::angleAxis(glm::radians(180.0f), glm::vec3(0, 1, 0)) * glm::vec3(0, 0, -1);
  EXPECT_NEAR(glm::length(forward - expected), 0.0f, 1e-3f);
}

TEST(NetSnapshotBuffer, TheClockDriftsWithinAQuarterSecondAndJumpsBeyond) {
  struct Case {
    float clock;     // before the call
    float expected;  // after Sample(0)
  };
  // One sample at 2.0: the target is 1.9.
  const std::vector<Case> cases = {
      {1.6f, 1.9f},      // 0.3 behind: jumps
      {1.7f, 1.72f},     // 0.2 behind: a tenth of the way
      {2.1f, 2.08f},     // 0.2 ahead: a tenth back
      {2.5f, 1.9f},      // 0.6 ahead: jumps
      {1.9f, 1.9f},
  };
  for (const Case& c : cases) {
    Buffer buffer;
    buffer.Push(At(2.0f));
    // Set after Push, because the first sample places the clock itself.
    buffer.clock = c.clock;
    buffer.Sample(0.0f);
    EXPECT_NEAR(buffer.clock, c.expected, 1e-5f) << c.clock;
  }
  Buffer stepped;
  stepped.Push(At(2.0f));
  // The step is added first and the correction follows: a tenth of the 0.1 lead is taken back,
  // leaving 1.99.
  stepped.Sample(0.1f);  // 1.9 + 0.1 = 2.0, 0.1 ahead of the target
  EXPECT_NEAR(stepped.clock, 1.99f, 1e-5f);
}

TEST(NetSnapshotBuffer, ThirtyThreeSamplesKeepTheNewestThirtyTwoAndOldTimesAreDropped) {
  Buffer buffer;
  for (int i = 1; i <= 33; ++i) buffer.Push(At(static_cast<float>(i), {static_cast<float>(i), 0, 0}));
  ASSERT_EQ(buffer.samples.size(), 32u);
  EXPECT_FLOAT_EQ(buffer.samples.front().time, 2.0f);
  // The first repeats the newest time and the second falls inside the kept window; neither may
  // replace or insert a sample.
  buffer.Push(At(33.0f, {99, 0, 0}));
  buffer.Push(At(20.0f, {99, 0, 0}));
  EXPECT_EQ(buffer.samples.size(), 32u);
  EXPECT_EQ(buffer.samples.back().position.x, 33.0f) << "a time equal to or older than the newest is ignored";
}

TEST(NetSnapshotBuffer, ATeleportHoldsTheOlderStateThenJumps) {
  Buffer buffer;
  buffer.Push(At(1.0f, {0, 0, 0}, 0.0f, 0));
  buffer.Push(At(1.05f, {10, 0, 0}, 0.0f, 1));
  buffer.Push(At(1.125f, {10, 0, 0}, 0.0f, 1));
  // On the target, 1.125 - 0.1, and midway between counters 0 and 1, where a plain blend would
  // give x = 5.
  buffer.clock = 1.025f;
  EXPECT_EQ(buffer.Sample(0.0f)->position, glm::vec3(0, 0, 0)) << "no slide between different counters";
  // This is 0.02 ahead of the target, so the clock drifts back to 1.043, still short of the newer
  // sample at 1.05.
  buffer.clock = 1.045f;
  EXPECT_EQ(buffer.Sample(0.0f)->position, glm::vec3(0, 0, 0));
  buffer.Push(At(1.15f, {10, 0, 0}, 0.0f, 1));  // the target moves on to 1.05
  buffer.clock = 1.05f;
  EXPECT_EQ(buffer.Sample(0.0f)->position, glm::vec3(10, 0, 0)) << "the newer state once the clock reaches it";
}

TEST(NetSnapshotBuffer, ASilentSenderLeavesTheNewestStateStanding) {
  Buffer buffer;
  buffer.Push(At(1.0f, {0, 0, 0}));
  buffer.Push(At(1.05f, {1, 0, 0}));
  std::optional<Sample> s;
  // About 1.9 s without a new sample. The clock settles near 1.094, beyond the newest time of
  // 1.05, and the position must stay at x = 1 rather than run on along the last movement.
  for (int frame = 0; frame < 120; ++frame) s = buffer.Sample(0.016f);
  EXPECT_EQ(s->position, glm::vec3(1, 0, 0));
  EXPECT_LE(buffer.samples.size(), 2u);
}

}  // namespace
}  // namespace qs::test
