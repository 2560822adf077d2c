// The listener at the camera and spatial voices moving with their entities on the offline device:
// smoothed velocities, teleports, the first placement, doppler factors and the pitch they give.
#include <gtest/gtest.h>

#include <cmath>

#include "SoundWorld.h"

namespace qs::audiotest {
namespace {

// Moves entities and the listener frame by frame in a SoundWorld and compares the velocities,
// doppler factors and pitch that come out with values worked out by hand. Each test adds its
// sources, starts the level, then repeats Move and Frame, with Render where sound or the engine's
// doppler state is needed. A velocity takes two placements, so the first frame after a start gives
// 0. After that each frame moves it part of the way to the measured speed, and a jump sets it to
// 0.
TEST(AudioListener, SteadyMotionSmoothsTowardsItsSpeed) {
  const struct {
    float dt;
    int frames;
    // Each frame closes dt / 0.06 of the gap to the real speed. At 1/60 s that is 5/18, leaving
    // 13/18: after three frames 0.377 of the gap remains and the velocity is 6.23 of 10. From 0.06
    // s on one frame closes it all.
    float expected;
  } cases[] = {
      {1.0f / 60.0f, 1, 10.0f * (1.0f - 13.0f / 18.0f)},
      {1.0f / 60.0f, 3, 10.0f * (1.0f - std::pow(13.0f / 18.0f, 3.0f))},
      {1.0f / 60.0f, 12, 10.0f * (1.0f - std::pow(13.0f / 18.0f, 12.0f))},
      {0.06f, 1, 10.0f},
      {0.1f, 1, 10.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dt << " s x " << c.frames);
    SoundWorld world;
    const Entity car = world.AddSource("Car", glm::vec3(0.0f, 0.0f, -5.0f));
    world.Start();
    world.Frame(c.dt);  // the first placement
    EXPECT_EQ(world.VoiceOf(car).velocity, glm::vec3(0.0f));
    for (int i = 1; i <= c.frames; ++i) {
      // Worked out from the start and not added up, so that the exact comparison of positions
      // below holds.
      world.Move(car, glm::vec3(10.0f * c.dt * float(i), 0.0f, -5.0f));
      world.Frame(c.dt);
    }
    const VoiceDopplerState doppler = world.audio.VoiceDoppler(world.VoiceId(car));
    EXPECT_NEAR(doppler.velocity.x, c.expected, 1e-4f);
    EXPECT_EQ(world.VoiceOf(car).sound->Position().x, 10.0f * c.dt * float(c.frames)) << "the sound is where its entity is";
  }

  // The same rule on its own: a frame too short to measure, and a jump faster than 150 units/s.
  glm::vec3 last(0.0f), velocity(4.0f, 0.0f, 0.0f);
  bool has = true;
  // One unit in 5e-5 s would measure as 20000 units/s. The speed counts as 0 instead, and the old
  // velocity shrinks a little towards it, while last still moves to the new position.
  AudioSystem::SourceVelocity(5e-5f, last, velocity, has, glm::vec3(1.0f, 0.0f, 0.0f));
  EXPECT_NEAR(velocity.x, 4.0f * (1.0f - 5e-5f / 0.06f), 1e-5f) << "raw counts as 0";
  EXPECT_EQ(last, glm::vec3(1.0f, 0.0f, 0.0f));
  // From 1 to 16.1 in 0.1 s. A jump clears the velocity at once instead of smoothing it down.
  AudioSystem::SourceVelocity(0.1f, last, velocity, has, glm::vec3(16.1f, 0.0f, 0.0f));
  EXPECT_EQ(velocity, glm::vec3(0.0f)) << "151 units/s is a jump";
}

TEST(AudioListener, ATeleportGivesNoDopplerAndAGoneEntityLeavesItsVoiceWhereItWas) {
  SoundWorld world;
  const Entity box = world.AddSource("Box", glm::vec3(0.0f, 0.0f, -5.0f), true, 100.0f);
  world.Start();
  world.Frame();
  world.Render(800);
  // 200 units in one frame, far above the 150 units/s that count as movement.
  world.Move(box, glm::vec3(0.0f, 0.0f, -205.0f));
  world.listener = glm::vec3(0.0f, 0.0f, 200.0f);  // the listener jumps too
  world.Frame();
  world.Render(800);
  const VoiceDopplerState doppler = world.audio.VoiceDoppler(world.VoiceId(box));
  EXPECT_EQ(doppler.velocity, glm::vec3(0.0f));
  EXPECT_EQ(doppler.speed, 0.0f);
  EXPECT_EQ(doppler.pitch, 1.0f);
  const AudioVec3 heard = AudioTestHook::Engine(world.audio)->ListenerVelocity();
  EXPECT_EQ(glm::vec3(heard.x, heard.y, heard.z), glm::vec3(0.0f));

  // One unit in a frame of 1/60 s is 60 units/s, which is motion again and leaves a velocity to be
  // kept below.
  world.Move(box, glm::vec3(1.0f, 0.0f, -205.0f));
  world.Frame();
  // A copy, as the voice's own velocity could change in the next frame.
  const glm::vec3 moving = world.VoiceOf(box).velocity;
  ASSERT_GT(moving.x, 0.0f);
  // Looked up while the entity still exists, since VoiceOf finds the voice by its entity.
  const Voice& voice = world.VoiceOf(box);
  world.scene.registry.Destroy(box);
  world.Frame();
  EXPECT_EQ(voice.velocity, moving) << "kept, not smoothed on";
  EXPECT_EQ(voice.sound->Position().x, 1.0f);
}

TEST(AudioListener, TheListenerStandsAtTheCameraAndStartsStill) {
  SoundWorld world;
  world.Start();
  world.listener = glm::vec3(3.0f, 1.5f, 2.0f);
  world.forward = glm::vec3(1.0f, 0.0f, 0.0f);
  world.Frame();
  AudioEngine& engine = *AudioTestHook::Engine(world.audio);
  const AudioVec3 p = engine.ListenerPosition(), d = engine.ListenerDirection(), u = engine.ListenerUp();
  EXPECT_EQ(glm::vec3(p.x, p.y, p.z), world.listener);
  EXPECT_EQ(glm::vec3(d.x, d.y, d.z), world.forward);
  EXPECT_EQ(glm::vec3(u.x, u.y, u.z), glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(engine.ListenerVelocity().x, 0.0f) << "the first update";

  world.listener.x += 1.0f / 60.0f;  // 1 unit/s
  world.Frame();
  // One frame at 1 unit/s gives 5/18 = 0.278.
  EXPECT_GT(engine.ListenerVelocity().x, 0.2f);
  world.Start();  // a new level
  // Half a unit in a frame is 30 units/s, too slow to count as a jump, so the 0 below can only
  // come from the level start.
  world.listener.x += 0.5f;
  world.Frame();
  EXPECT_EQ(engine.ListenerVelocity().x, 0.0f) << "the first update after a level start";
}

TEST(AudioListener, DrivingAtTheListenerRaisesThePitchByDoppler) {
  const struct {
    const char* what;
    float global, own;
    // The source closes in at v, so the tone rises by 343.3 / (343.3 - v): about 1061.9 Hz at 20
    // units/s. A factor of 0.5 scales v to 10 and gives about 1030 Hz, and a factor of 0 leaves
    // 1000.
    double hz;
  } cases[] = {
      {"at 20 units/s", 1.0f, 1.0f, 1000.0 * 343.3 / (343.3 - 20.0)},
      {"with doppler off", 0.0f, 1.0f, 1000.0},
      {"with its own factor 0.5", 1.0f, 0.5f, 1000.0 * 343.3 / (343.3 - 10.0)},
      {"with a negative global factor", -2.0f, 1.0f, 1000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SoundWorld world;
    const Entity car = world.AddSource("Car", glm::vec3(0.0f, 0.0f, -30.0f), true, 20.0f);
    world.scene.registry.Get<SoundSource>(car).doppler = c.own;
    world.Start();
    world.audio.doppler = c.global;
    const glm::vec3 shotAt(0.0f, 0.0f, -3.0f);
    world.audio.PlayOneShot(world.tone, 0.0f, &shotAt, Bus::Effects);
    std::vector<float> out;
    for (int i = 0; i <= 72; ++i) {
      // 72 frames at 20 units/s cover 24 units, from z = -30 to -6, so the car is closing in
      // throughout.
      world.Move(car, glm::vec3(0.0f, 0.0f, -30.0f + 20.0f * kFrame * float(i)));
      world.Frame();
      if (i == 1) {
        EXPECT_FLOAT_EQ(AudioTestHook::OneShots(world.audio).at(0).sound->DopplerFactor(), std::max(0.0f, c.global))
            << "a one-shot's factor is rewritten too";
      }
      const std::vector<float> block = world.Render(kRate / 60);
      // The first 42 frames are left out, so that the smoothed velocity has all but reached 20
      // before the pitch is measured.
      if (i >= 42) out.insert(out.end(), block.begin(), block.end());
    }
    EXPECT_NEAR(Frequency(out, 0, out.size() / 2, 0, kRate), c.hz, 1.5);
    // The product of both factors is clamped, so a negative global factor turns doppler off
    // instead of reversing it.
    const float factor = std::max(0.0f, c.global * c.own);
    EXPECT_FLOAT_EQ(world.VoiceOf(car).sound->DopplerFactor(), factor);
    const VoiceDopplerState doppler = world.audio.VoiceDoppler(world.VoiceId(car));
    // The speed is reported unscaled: it is 20 even where the factor is 0 and the pitch stays at
    // 1.
    EXPECT_NEAR(doppler.speed, 20.0f, 0.01f) << "closing";
    EXPECT_NEAR(doppler.pitch, float(c.hz / 1000.0), 1e-3f);
  }
}

TEST(AudioListener, VoicesWithoutDopplerReportTheDefaults) {
  SoundWorld world;
  const Entity bed = world.AddSource("Bed", glm::vec3(0.0f, 0.0f, -5.0f), false);
  world.Start();
  world.Frame();
  // The bed really moves, so the zeros below come from its not being spatial and not from standing
  // still.
  world.Move(bed, glm::vec3(0.0f, 0.0f, -4.0f));
  world.Frame();
  world.Render(800);
  // Besides the bed's voice, -1 and 7 belong to no voice, and asking for them must give the
  // defaults too.
  for (int32_t id : {world.VoiceId(bed), -1, 7}) {
    const VoiceDopplerState doppler = world.audio.VoiceDoppler(id);
    EXPECT_EQ(doppler.pitch, 1.0f) << id;
    EXPECT_EQ(doppler.velocity, glm::vec3(0.0f)) << id;
    EXPECT_EQ(doppler.speed, 0.0f) << id;
  }
  // The defaults for an unknown voice describe an open path: no walls, full volume and the cutoff
  // at 20000.
  const OcclusionState none = world.audio.VoiceOcclusion(-1);
  EXPECT_EQ(none.walls, 0.0f);
  EXPECT_EQ(none.target, 0.0f);
  EXPECT_EQ(none.volume, 1.0f);
  EXPECT_EQ(none.cutoff, 20000.0f);
}

}  // namespace
}  // namespace qs::audiotest
