// How many particles emitters ask for each frame: rate with its carried fraction, the one burst,
// the cap, template emitters, and script bursts.
#include <gtest/gtest.h>

#include <climits>

#include "render/RenderComponents.h"
#include "scene/Scene.h"

namespace qs {
namespace {

// Runs the scene's emitter step without a renderer and checks the counts it leaves in the
// components. A test sets up an emitter, puts it into a fresh scene with Add, calls UpdateEmitters
// or BurstParticles, and reads the result through Of. The state under test lives in the emitter:
// pending grows until someone takes it, carry keeps the fraction of a particle between frames, and
// burst_done stops the burst from counting again.
struct EmitterScene {
  Scene scene;
  Entity Add(const ParticleEmitter& emitter, bool isTemplate = false) {
    const Entity e = scene.CreateEntity("Fountain");
    scene.registry.Emplace<ParticleEmitter>(e, emitter);
    if (isTemplate) scene.registry.Emplace<Template>(e);
    return e;
  }
  ParticleEmitter& Of(Entity e) { return scene.registry.Get<ParticleEmitter>(e); }
};

// Sets only the inputs; pending, carry and elapsed keep their defaults, and the tests that need a
// different start write them afterwards.
ParticleEmitter Emitter(float rate, int32_t burst, int32_t maximum, bool emitting = true) {
  ParticleEmitter p;
  p.rate = rate;
  p.burst = burst;
  p.maximum = maximum;
  p.emitting = emitting;
  return p;
}

TEST(EmitterSpawning, TheRateKeepsItsFractionsWhateverTheFrameRate) {
  // Each frame the simulation takes what is pending, as a renderer does.
  for (int fps : {60, 144, 7}) {
    EmitterScene s;
    const Entity e = s.Add(Emitter(2.5f, 0, 1000000));
    long long spawned = 0;
    // 60 * fps frames make 60 s at any rate, so 2.5 particles a second must give 150. At 60 fps a
    // frame adds only about 0.042 of a particle, so one appears roughly every 24 frames.
    for (int frame = 0; frame < 60 * fps; ++frame) {
      s.scene.UpdateEmitters(1.0f / static_cast<float>(fps));
      spawned += s.Of(e).pending;
      // Taking the particles resets pending and elapsed but not carry; clearing that too would
      // lose every fraction, and at 60 fps nothing would ever spawn.
      s.Of(e).pending = 0;
      s.Of(e).elapsed = 0.0f;
    }
    // Rounding over thousands of frames may leave the last particle in the carry, hence the
    // tolerance of one.
    EXPECT_NEAR(static_cast<double>(spawned), 150.0, 1.0) << fps << " frames a second";
    EXPECT_GE(s.Of(e).carry, 0.0f);
    EXPECT_LT(s.Of(e).carry, 1.0f);
  }
  EmitterScene s;
  const Entity e = s.Add(Emitter(2.5f, 0, 1000000));
  for (int frame = 0; frame < 3600; ++frame) s.scene.UpdateEmitters(1.0f / 60.0f);
  EXPECT_EQ(s.Of(e).pending, 150) << "left pending, the count adds up the same";
  EXPECT_NEAR(s.Of(e).elapsed, 60.0f, 0.01f) << "elapsed sums until the simulation takes it";
}

TEST(EmitterSpawning, BurstsCountOnceAndEveryCountStaysWithinTheCap) {
  struct Case {
    const char* what;
    ParticleEmitter emitter;
    float dt;
    int frames;
    int32_t pending;
    float carry;
  };
  ParticleEmitter carried = Emitter(0.0f, 0, 100);
  carried.carry = 0.75f;
  ParticleEmitter negativeRate = Emitter(-5.0f, 0, 100);
  negativeRate.carry = 0.5f;
  ParticleEmitter started = Emitter(10.0f, 0, 100);
  started.pending = 95;
  // Burst and rate together, traced: the first frame adds the burst of 3 and 2.5 from the rate, so
  // 5 are pending with 0.5 carried; the second adds 2.5 + 0.5 = 3, which gives 8 and no carry.
  // When the maximum cuts the rate off, the carry is dropped as well, so a full emitter doesn't
  // save up particles. The huge rate times its dt is 3e41, beyond the range of a float, and must
  // still end at the cap.
  const Case cases[] = {
      {"a burst above the maximum", Emitter(0.0f, 100, 50), 0.1f, 1, 50, 0.0f},
      {"a burst counts once, also when not emitting", Emitter(30.0f, 7, 1000, false), 0.1f, 5, 7, 0.0f},
      {"burst and rate together", Emitter(10.0f, 3, 1000), 0.25f, 2, 3 + 5, 0.0f},
      {"rate 0 keeps the carry", carried, 1.0f, 10, 0, 0.75f},
      {"a negative rate adds nothing and keeps the carry", negativeRate, 1.0f, 10, 0, 0.5f},
      {"the rate fills up to the maximum", started, 1.0f, 1, 100, 0.0f},
      {"a negative maximum counts as 0", Emitter(1000.0f, 50, -3), 1.0f, 2, 0, 0.0f},
      {"a huge burst and maximum", Emitter(0.0f, INT32_MAX, INT32_MAX), 1.0f, 1, INT32_MAX, 0.0f},
      {"a huge rate doesn't wrap the counter", Emitter(3e38f, INT32_MAX, INT32_MAX), 1e3f, 3, INT32_MAX, 0.0f},
  };
  for (const Case& c : cases) {
    EmitterScene s;
    const Entity e = s.Add(c.emitter);
    for (int i = 0; i < c.frames; ++i) s.scene.UpdateEmitters(c.dt);
    EXPECT_EQ(s.Of(e).pending, c.pending) << c.what;
    // The burst is marked as done even when it is 0 or cut off by the maximum.
    EXPECT_TRUE(s.Of(e).burst_done) << c.what;
    EXPECT_FLOAT_EQ(s.Of(e).carry, c.carry) << c.what;
  }
}

TEST(EmitterSpawning, TemplatesAreNotSimulated) {
  EmitterScene s;
  ParticleEmitter emitter = Emitter(100.0f, 20, 1000);
  emitter.pending = 4;
  const Entity shown = s.Add(emitter);
  // Both entities get the same emitter, so the Template component alone explains the difference.
  const Entity kept = s.Add(emitter, true);
  s.scene.UpdateEmitters(0.5f);
  EXPECT_EQ(s.Of(kept).pending, 4);
  EXPECT_FALSE(s.Of(kept).burst_done);
  EXPECT_FLOAT_EQ(s.Of(kept).elapsed, 0.0f);
  EXPECT_EQ(s.Of(shown).pending, 4 + 20 + 50);
}

TEST(EmitterSpawning, ScriptBurstsAddOnlyPositiveCountsUpToTheCap) {
  struct Case {
    int32_t maximum;
    int32_t before;
    long long count;
    int32_t after;
  };
  // A maximum of -1 counts as 0. LLONG_MAX on top of INT32_MAX - 1 would overflow even a long
  // long, so the count has to be limited before it is added.
  const Case cases[] = {
      {100, 10, 5, 15},   {100, 10, -5, 10},  {100, 90, 50, 100},
      {-1, 0, 10, 0},     {INT32_MAX, INT32_MAX - 1, LLONG_MAX, INT32_MAX},
      {100, 10, LLONG_MIN, 10},
  };
  for (const Case& c : cases) {
    EmitterScene s;
    ParticleEmitter emitter = Emitter(0.0f, 0, c.maximum);
    emitter.pending = c.before;
    const Entity e = s.Add(emitter);
    s.scene.BurstParticles(e, c.count);
    EXPECT_EQ(s.Of(e).pending, c.after) << c.maximum << " " << c.before << " " << c.count;
  }
  EmitterScene s;
  const Entity plain = s.scene.CreateEntity("Plain");
  s.scene.BurstParticles(plain, 5);  // no emitter: nothing happens
  // The call must not give the entity an emitter either.
  EXPECT_FALSE(s.scene.registry.AllOf<ParticleEmitter>(plain));
}

}  // namespace
}  // namespace qs
