// Motion that is not a number: an entity or a camera at NaN for a frame, or a jump beyond what a
// float can measure, must not silence the spatial voices. Heard on the offline device, the voice
// is back at its level within 1 dB once the numbers are sane again, and no pitch, gain or velocity
// is ever NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SoundWorld.h"

namespace qs::audiotest {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

TEST(AudioBadMotion, NaNOrInfinityForAFrameCountsAsStandingStillAtTheLastFinitePlace) {
  glm::vec3 last(1.0f, 0.0f, 0.0f), velocity(2.0f, 0.0f, 0.0f);
  bool has = true;
  for (const glm::vec3 bad : {glm::vec3(kNaN, 5.0f, 1.0f), glm::vec3(0.0f, kInf, 0.0f), glm::vec3(-kInf)}) {
    AudioSystem::SourceVelocity(1.0f / 60.0f, last, velocity, has, bad);
    EXPECT_EQ(last, glm::vec3(1.0f, 0.0f, 0.0f)) << "the last finite place is kept";
    EXPECT_TRUE(Finite(velocity));
  }
  EXPECT_LT(velocity.x, 2.0f) << "it eases toward standing still";
  // Two finite places whose difference overflows a float: a jump, not an infinite speed.
  last = glm::vec3(-3e38f, 0.0f, 0.0f);
  AudioSystem::SourceVelocity(1.0f / 60.0f, last, velocity, has, glm::vec3(3e38f, 0.0f, 0.0f));
  EXPECT_TRUE(Finite(velocity));
}

TEST(AudioBadMotion, ASpatialVoiceComesBackToItsLevelAfterAFrameOfNaN) {
  const struct {
    const char* what;
    bool camera;  // else the source
  } cases[] = {{"the source at NaN", false}, {"the camera at NaN", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SoundWorld world;
    const Entity speaker = world.AddSource("Speaker", glm::vec3(2.0f, 0.0f, -4.0f));
    world.Start();
    for (int i = 0; i < 6; ++i) {
      world.Frame();
      world.Render(800);
    }
    const double before = RmsDb(world.Render(4800), 0, 4800, 0);
    ASSERT_GT(before, -40.0) << "the tone is heard";

    if (c.camera) {
      world.listener = glm::vec3(kNaN, 0.0f, 0.0f);
      world.forward = glm::vec3(kNaN);
    } else {
      world.Move(speaker, glm::vec3(kNaN, 5.0f, 1.0f));
    }
    world.Frame();
    const std::vector<float> during = world.Render(800);
    for (float s : during) ASSERT_TRUE(std::isfinite(s));
    const Voice& voice = world.VoiceOf(speaker);
    EXPECT_TRUE(std::isfinite(voice.sound->DopplerPitch()));
    EXPECT_TRUE(Finite(voice.velocity));
    const AudioVec3 listener = AudioTestHook::Engine(world.audio)->ListenerPosition();
    EXPECT_TRUE(std::isfinite(listener.x) && std::isfinite(listener.y) && std::isfinite(listener.z));

    world.listener = glm::vec3(0.0f);
    world.forward = glm::vec3(0.0f, 0.0f, -1.0f);
    world.Move(speaker, glm::vec3(2.0f, 0.0f, -4.0f));
    for (int i = 0; i < 6; ++i) {
      world.Frame();
      world.Render(800);
    }
    const double after = RmsDb(world.Render(4800), 0, 4800, 0);
    EXPECT_NEAR(after, before, 1.0) << "back at its level";
    EXPECT_NEAR(world.VoiceOf(speaker).sound->DopplerPitch(), 1.0f, 0.01f) << "and at its pitch";
  }
}

TEST(AudioBadMotion, APitchOrVolumeThatIsNotFiniteLeavesTheVoiceAsItWas) {
  SoundWorld world;
  const Entity speaker = world.AddSource("Speaker", glm::vec3(0.0f, 0.0f, -2.0f));
  world.Start();
  world.Frame();
  world.audio.SetVoicePitch(world.VoiceId(speaker), 1.5f);
  world.audio.SetVoiceVolume(world.VoiceId(speaker), 0.5f);
  for (float bad : {kNaN, kInf, -kInf}) {
    world.audio.SetVoicePitch(world.VoiceId(speaker), bad);
    world.audio.SetVoiceVolume(world.VoiceId(speaker), bad);
    world.audio.SetTimeScale(bad);
  }
  EXPECT_FLOAT_EQ(world.VoiceOf(speaker).sound->Pitch(), 1.5f);
  EXPECT_FLOAT_EQ(world.VoiceOf(speaker).sound->Volume(), 0.5f);
  for (float s : world.Render(1600)) ASSERT_TRUE(std::isfinite(s));
}

}  // namespace
}  // namespace qs::audiotest
