// Reverb presets and zones on the offline device: the blend of level and script zones around the
// listener over the default preset, preset names, level starts and the smoothing of the settings.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "SoundWorld.h"
#include "audio/engine/AudioEngine.h"

namespace qs::audiotest {
namespace {

// A level zone: an entity at the position with the scale, holding a ReverbZone of the box.
Entity AddLevelZone(SoundWorld& world, const std::string& preset, glm::vec3 at, glm::vec3 scale, float blend) {
  // The zone keeps its default box, so the scale alone sets its size. It counts from the centre:
  // scale 2 on x reaches 2 units to either side, while a script zone of size 10 reaches 5.
  Transform t;
  t.position = at;
  t.scale = scale;
  const Entity e = world.scene.CreateEntity("Zone", t);
  ReverbZone zone;
  zone.preset = preset;
  zone.blend = blend;
  world.scene.registry.Emplace<ReverbZone>(e, zone);
  return e;
}

// Compares field by field so a failure names the value that differs. A tolerance of 0 demands
// equal values.
void ExpectPreset(const ReverbPreset& got, const ReverbPreset& want, float tolerance = 1e-5f) {
  EXPECT_NEAR(got.wet, want.wet, tolerance);
  EXPECT_NEAR(got.room, want.room, tolerance);
  EXPECT_NEAR(got.damping, want.damping, tolerance);
  EXPECT_NEAR(got.pre_delay, want.pre_delay, tolerance);
  EXPECT_NEAR(got.echo, want.echo, tolerance);
  EXPECT_NEAR(got.echo_delay, want.echo_delay, tolerance);
  EXPECT_NEAR(got.echo_feedback, want.echo_feedback, tolerance);
}

// An unknown name fails the test but doesn't end it; the caller then gets a default-constructed
// preset.
ReverbPreset Preset(const AudioSystem& audio, const std::string& name) {
  ReverbPreset p;
  EXPECT_TRUE(audio.GetReverbPreset(name, p)) << name;
  return p;
}

TEST(AudioReverb, ZonesAroundTheListenerBlendByTheTable) {
  struct Zone {
    bool level;  // an entity zone (a unit box scaled), else a script zone
    std::string preset;
    glm::vec3 centre, size;
    float blend;
  };
  // A weight is the depth inside the nearest side divided by the blend, at most 1: at x = 4.5 in a
  // box reaching 5 with blend 2 it is 0.5 / 2 = 0.25. The inner zone takes its share first, the
  // outer one gets what is left and the default preset the rest; entries without weight aren't
  // listed. Height doesn't fade, so 0.01 under the ceiling still gives 1. A negative size acts by
  // its magnitude and a negative blend as none. An undefined preset keeps its name but sounds dry.
  const struct {
    const char* what;
    std::vector<Zone> zones;
    glm::vec3 listener;
    std::vector<ActiveReverb> active;
    float wet;  // of the target
  } cases[] = {
      {"no zone", {}, glm::vec3(0.0f), {{"none", 1.0f}}, 0.0f},
      {"a cave, 0.5 inside its side with blend 2",
       {{false, "cave", glm::vec3(0.0f), glm::vec3(10.0f), 2.0f}},
       glm::vec3(4.5f, 0.0f, 0.0f),
       {{"cave", 0.25f}, {"none", 0.75f}},
       0.25f * 0.42f},
      {"a room inside a hall, deeper than its blend",
       {{false, "hall", glm::vec3(0.0f), glm::vec3(40.0f), 2.0f}, {false, "room", glm::vec3(0.0f), glm::vec3(10.0f), 2.0f}},
       glm::vec3(1.0f, 0.0f, 0.0f),
       {{"room", 1.0f}},
       0.2f},
      {"just under a cave's ceiling", {{false, "cave", glm::vec3(0.0f), glm::vec3(10.0f), 2.0f}}, glm::vec3(0.0f, 4.99f, 0.0f),
       {{"cave", 1.0f}}, 0.42f},
      {"just above it", {{false, "cave", glm::vec3(0.0f), glm::vec3(10.0f), 2.0f}}, glm::vec3(0.0f, 5.01f, 0.0f),
       {{"none", 1.0f}}, 0.0f},
      {"an undefined preset", {{false, "Swamp", glm::vec3(0.0f), glm::vec3(10.0f), 0.0f}}, glm::vec3(0.0f),
       {{"Swamp", 1.0f}}, 0.0f},
      {"a negative size and blend", {{false, "hall", glm::vec3(0.0f), glm::vec3(-10.0f), -3.0f}}, glm::vec3(4.9f, 0.0f, 0.0f),
       {{"hall", 1.0f}}, 0.32f},
      {"a level zone scaled 2 on x fades over world units",
       {{true, "cave", glm::vec3(0.0f), glm::vec3(2.0f, 1.0f, 1.0f), 2.0f}},
       glm::vec3(1.5f, 0.0f, 0.0f),
       {{"cave", 0.25f}, {"none", 0.75f}},
       0.25f * 0.42f},
      {"a level zone moved away", {{true, "cave", glm::vec3(10.0f, 0.0f, 0.0f), glm::vec3(1.0f), 0.0f}}, glm::vec3(0.0f),
       {{"none", 1.0f}}, 0.0f},
      {"a small level zone inside a script hall",
       {{false, "hall", glm::vec3(0.0f), glm::vec3(40.0f), 0.0f}, {true, "room", glm::vec3(0.0f), glm::vec3(1.0f), 2.0f}},
       glm::vec3(0.5f, 0.0f, 0.0f),
       {{"room", 0.25f}, {"hall", 0.75f}},
       0.25f * 0.2f + 0.75f * 0.32f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh world for each case: the first update takes the blend at once, while in a shared
    // world the later cases would glide from the one before.
    SoundWorld world;
    world.Start();
    for (const Zone& z : c.zones) {
      if (z.level)
        AddLevelZone(world, z.preset, z.centre, z.size, z.blend);
      else
        world.audio.AddReverbZone(z.centre, z.size, z.preset, z.blend);
    }
    world.listener = c.listener;
    world.Frame();
    const ReverbState state = world.audio.ReverbInfo();
    // Ends the case on a mismatch, since the loop below indexes the zones by the expected count.
    ASSERT_EQ(state.zones.size(), c.active.size());
    for (size_t i = 0; i < c.active.size(); ++i) {
      EXPECT_EQ(state.zones[i].preset, c.active[i].preset) << i;
      EXPECT_NEAR(state.zones[i].weight, c.active[i].weight, 1e-5f) << i;
    }
    EXPECT_NEAR(state.target.wet, c.wet, 1e-5f);
    ExpectPreset(state.current, state.target, 0.0f);  // the first update takes the blend at once
    // The reverb node is given the smoothed values, not the target of the blend.
    ExpectPreset(AudioTestHook::Reverb(world.audio)->Targets(), state.current, 0.0f);
  }
}

TEST(AudioReverb, EchoesAverageByTheirShare) {
  SoundWorld world;
  world.Start();
  // The blend of 0 gives the canyon full weight anywhere inside, so it takes all that the cave
  // leaves and nothing remains for the default.
  world.audio.AddReverbZone(glm::vec3(0.0f), glm::vec3(40.0f), "canyon", 0.0f);
  world.audio.AddReverbZone(glm::vec3(0.0f), glm::vec3(10.0f), "cave", 2.0f);
  world.listener = glm::vec3(4.0f, 0.0f, 0.0f);  // 1 inside the cave's side: half of it
  world.Frame();
  const ReverbState state = world.audio.ReverbInfo();
  ASSERT_EQ(state.zones.size(), 2u) << "the default gets no weight and isn't listed";
  EXPECT_NEAR(state.zones[0].weight, 0.5f, 1e-6f);
  EXPECT_NEAR(state.zones[1].weight, 0.5f, 1e-6f);
  // The delay is weighted by zone weight times echo level, not by zone weight alone: the cave
  // counts 0.5 * 0.12 = 0.06 with 0.09 s, the canyon 0.225 with 0.35 s. That gives 0.295 s, where
  // a plain average would give 0.22 s, so the louder echo decides the delay.
  EXPECT_NEAR(state.target.echo_delay, (0.06f * 0.09f + 0.225f * 0.35f) / 0.285f, 1e-5f);
  EXPECT_NEAR(state.target.echo_delay, 0.295f, 1e-3f);
  EXPECT_NEAR(state.target.echo_feedback, 0.35f, 1e-6f);
  EXPECT_NEAR(state.target.echo, 0.285f, 1e-6f);
  EXPECT_NEAR(state.target.room, 0.75f, 1e-6f);
}

TEST(AudioReverb, PresetsByNameInAnyCase) {
  AudioSystem audio;  // none of this needs a device
  const ReverbPreset cave = Preset(audio, "cave");
  EXPECT_EQ(cave.echo, 0.12f);
  EXPECT_EQ(cave.echo_delay, 0.09f);
  for (const char* name : {"none", "room", "hall", "canyon", "outdoors", "OutDoors"}) {
    ReverbPreset p;
    EXPECT_TRUE(audio.GetReverbPreset(name, p)) << name;
  }

  // Seven different values, so two fields swapped on the way in or out would show.
  const ReverbPreset wet{0.9f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  // Replaces the built-in cave instead of adding a second preset: names are compared without
  // regard to case, both when storing and when looking up.
  audio.SetReverbPreset("Cave", wet);
  ExpectPreset(Preset(audio, "CAVE"), wet, 0.0f);
  audio.SetReverbPreset("Swamp", ReverbPreset{});
  ExpectPreset(Preset(audio, "swamp"), ReverbPreset{}, 0.0f);

  // A failed lookup must leave the caller's preset as it was, so code can fill in a fallback
  // first.
  ReverbPreset untouched = wet;
  EXPECT_FALSE(audio.GetReverbPreset("bog", untouched));
  ExpectPreset(untouched, wet, 0.0f);

  audio.SetDefaultReverb("Hall");
  EXPECT_EQ(audio.DefaultReverb(), "Hall") << "stored in its own case";
  audio.SetDefaultReverb("");
  EXPECT_EQ(audio.DefaultReverb(), "none");
}

TEST(AudioReverb, ScriptZonesLiveUntilRemovedOrTheNextLevel) {
  SoundWorld world;
  // The default comes from the scene's settings when the level starts, so it has to be set before
  // Start.
  world.scene.settings.default_reverb = "Hall";
  world.Start();
  // Size is the full extent, and its sign is dropped for each axis: -4 on y becomes -2 to 2, as
  // checked below.
  EXPECT_EQ(world.audio.AddReverbZone(glm::vec3(0.0f), glm::vec3(2.0f, -4.0f, 6.0f), "cave", 1.0f), 1);
  EXPECT_EQ(world.audio.AddReverbZone(glm::vec3(5.0f), glm::vec3(1.0f), "room", 0.0f), 2);
  EXPECT_EQ(world.audio.AddReverbZone(glm::vec3(9.0f), glm::vec3(1.0f), "room", 0.0f), 3);
  // A reference into the system's own list, read only before RemoveReverbZone changes that list.
  const ScriptReverbZone& first = AudioTestHook::ScriptZones(world.audio).at(0);
  EXPECT_EQ(first.min, glm::vec3(-1.0f, -2.0f, -3.0f));
  EXPECT_EQ(first.max, glm::vec3(1.0f, 2.0f, 3.0f));
  world.audio.RemoveReverbZone(2);
  // An id that no zone has is ignored; the count below drops by one, not two.
  world.audio.RemoveReverbZone(42);
  ASSERT_EQ(AudioTestHook::ScriptZones(world.audio).size(), 2u);
  EXPECT_EQ(AudioTestHook::ScriptZones(world.audio)[1].id, 3) << "the others keep their order";

  world.Frame();
  // From the origin the nearest side is 1 away on x and the blend is 1, so the cave has its full
  // weight.
  EXPECT_NEAR(world.audio.ReverbInfo().current.wet, 0.42f, 1e-6f) << "in the cave";
  world.scene.settings.default_reverb = "outdoors";
  world.Start();  // the next level
  EXPECT_TRUE(AudioTestHook::ScriptZones(world.audio).empty());
  EXPECT_EQ(world.audio.DefaultReverb(), "outdoors");
  // The new level doesn't start again at 1, so an id kept from the old level can't remove one of
  // the new zones.
  EXPECT_EQ(world.audio.AddReverbZone(glm::vec3(100.0f), glm::vec3(1.0f), "room", 0.0f), 4) << "ids keep counting";
  // In 0.01 s a glide would cover only 1 - exp(-0.04), about 4 % of the way from 0.42 to 0.06. The
  // exact 0.06 below shows that the new level skips the smoothing.
  world.Frame(0.01f);
  const ReverbState state = world.audio.ReverbInfo();
  ASSERT_EQ(state.zones.size(), 1u);
  EXPECT_EQ(state.zones[0].preset, "outdoors");
  EXPECT_EQ(state.current.wet, 0.06f) << "a new level takes its reverb at once";
}

TEST(AudioReverb, TheSettingsFollowATargetStepWithAQuarterSecond) {
  SoundWorld world;
  world.Start();
  // This frame uses up the first update, which takes its blend at once. Without it the cave would
  // be there in full on the next frame and nothing would glide.
  world.Frame();
  ASSERT_EQ(world.audio.ReverbInfo().current.wet, 0.0f);
  world.audio.AddReverbZone(glm::vec3(0.0f), glm::vec3(10.0f), "cave", 0.0f);
  const float steps[] = {0.25f, 0.25f, 0.5f};
  float expected = 0.0f;
  for (float dt : steps) {
    world.Frame(dt);
    // Each frame closes 1 - exp(-4 dt) of the remaining gap. The steps give 0.265 after 0.25 s,
    // 0.363 after 0.5 s and 0.412 after 1 s.
    expected += (0.42f - expected) * (1.0f - std::exp(-4.0f * dt));
    const ReverbState state = world.audio.ReverbInfo();
    EXPECT_EQ(state.target.wet, 0.42f);
    EXPECT_NEAR(state.current.wet, expected, 1e-5f) << dt;
    EXPECT_NEAR(state.current.echo, 0.12f * expected / 0.42f, 1e-5f) << "every value glides alike";
    ExpectPreset(AudioTestHook::Reverb(world.audio)->Targets(), state.current, 0.0f);
  }
  // One step of a whole second would end at the same value, so the glide doesn't depend on the
  // frame rate.
  EXPECT_NEAR(world.audio.ReverbInfo().current.wet, 0.42f * (1.0f - std::exp(-4.0f)), 1e-5f);
  // Put into the formula as it is, -1 would give a factor of 1 - exp(4), about -53.6, and throw
  // the settings far off; the time has to act as 0.
  world.Frame(-1.0f);
  EXPECT_NEAR(world.audio.ReverbInfo().current.wet, expected, 1e-6f) << "a negative frame time holds still";
}

TEST(AudioReverb, NoneInNoZonePassesTheInputOnlyAndTheLevelReportsTheWetSignal) {
  TempDir files;
  const std::string click = files.File("click.wav");
  std::vector<float> samples(kRate / 2, 0.0f);
  // A click of 1440 frames followed by silence, so whatever sounds after it can only come from the
  // reverb.
  for (size_t i = 0; i < 1440; ++i) samples[i] = 0.5f * float(std::sin(2.0 * 3.14159265358979 * 1000.0 * double(i) / kRate));
  ASSERT_TRUE(WriteSamples(click, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 1, samples));
  for (const char* zone : {"", "cave"}) {
    SCOPED_TRACE(zone);
    SoundWorld world;
    world.Start();
    if (*zone) world.audio.AddReverbZone(glm::vec3(0.0f), glm::vec3(10.0f), zone, 0.0f);
    // The first update puts the reverb at its full setting before the click plays, so no glide
    // blurs the result.
    world.Frame();
    world.audio.PlayOneShot(click, 1.0f, nullptr, Bus::Effects);
    std::vector<float> out = world.Render(kRate / 2);
    world.Frame();
    // Starts a tenth of a second after the click ends, which leaves its release and the earliest
    // reflections out of the measurement.
    const double tail = Rms(out, 1440 + kRate / 10, kRate / 2, 0);
    if (*zone) {
      EXPECT_GT(tail, 1e-3);
      EXPECT_GT(world.audio.ReverbInfo().level, 1e-4f);
    } else {
      // Exactly zero: without a zone the reverb may not leave even a tiny residue in the mix.
      EXPECT_EQ(tail, 0.0);
      EXPECT_EQ(world.audio.ReverbInfo().level, 0.0f);
      for (size_t i = 0; i < 1440; ++i) ASSERT_EQ(out[i * 2], samples[i]) << "the dry click, untouched";
    }
  }
}

}  // namespace
}  // namespace qs::audiotest
