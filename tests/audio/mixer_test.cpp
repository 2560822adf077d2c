// The mixer on the offline device: the built-in duck rule heard on the music bus, several rules
// on one bus, the rule list, snapshot fades in volume and in octaves, their clamps, and a 2 kHz
// tone through a bus faded to 500 Hz.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <complex>
#include <string>

#include "AudioTestSupport.h"
#include "audio/AudioSystem.h"
#include "audio/AudioTestHook.h"
#include "audio/engine/AudioEngine.h"
#include "scene/Scene.h"

namespace qs {
namespace {

constexpr int kWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr float kStep = 0.01f;  // seconds of audio rendered per update

// An offline audio system stepped in 10 ms frames: render, then update, as the device and the
// frame loop take turns.
struct MixRig {
  audiotest::TempDir dir;
  AudioSystem audio;
  Scene scene;
  uint32_t rate = 48000;

  bool Init() {
    if (!AudioTestHook::InitOffline(audio)) return false;
    rate = AudioTestHook::Engine(audio)->SampleRate();
    return true;
  }
  std::string Tone(const std::string& name, double hz, double amplitude, double seconds) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(audiotest::WriteTone(path, kWav, int(rate), 1, hz, amplitude, int64_t(seconds * rate)));
    return path;
  }
  std::vector<float> Step() {
    std::vector<float> out = AudioTestHook::Render(audio, uint32_t(rate * kStep));
    audio.Update(scene, glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -1.0f), kStep, nullptr);
    return out;
  }
  // Steps until the music's duck moves in the asked direction; the number of steps, or -1.
  int StepUntilDuckMoves(bool down, int limit) {
    for (int i = 0; i < limit; ++i) {
      const float before = audio.BusState(Bus::Music).duck;
      Step();
      const float after = audio.BusState(Bus::Music).duck;
      if (down ? after < before : after > before) return i;
    }
    return -1;
  }
};

// A sine of amplitude a has an RMS of a / sqrt(2): this is the voice tone a level of 0.05 needs.
constexpr double kVoiceAmplitude = 0.05 * 1.41421356;

TEST(Mixer, TheVoiceDucksTheMusicWithItsAttackAndLetsItBackWithItsRelease) {
  MixRig rig;
  ASSERT_TRUE(rig.Init());
  const std::string music = rig.Tone("music.wav", 300.0, 0.5, 9.0);
  const std::string voice = rig.Tone("voice.wav", 700.0, kVoiceAmplitude, 1.0);
  rig.audio.PlayOneShot(music, 1.0f, nullptr, Bus::Music);
  for (int i = 0; i < 30; ++i) rig.Step();
  const float openLevel = rig.audio.BusLevel(Bus::Music);
  EXPECT_NEAR(openLevel, 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_EQ(rig.audio.BusState(Bus::Music).duck, 1.0f);

  rig.audio.PlayOneShot(voice, 1.0f, nullptr, Bus::Voice);
  ASSERT_GE(rig.StepUntilDuckMoves(true, 30), 0) << "the voice never ducked the music";
  // The first ducking step is done: after n steps the duck has moved by exp(-n dt / 0.08).
  const struct {
    int steps;
  } attack[] = {{4}, {8}, {16}, {40}, {70}};
  int done = 1;
  for (const auto& c : attack) {
    while (done < c.steps) {
      rig.Step();
      ++done;
    }
    const double expected = 0.35 + 0.65 * std::exp(-c.steps * kStep / 0.08);
    EXPECT_NEAR(rig.audio.BusState(Bus::Music).duck, expected, 0.01) << c.steps;
  }
  const BusMixState ducked = rig.audio.BusState(Bus::Music);
  EXPECT_NEAR(ducked.gain, 0.35f, 0.001f);
  EXPECT_NEAR(ducked.level / openLevel, 0.35, 0.02) << "heard on the music bus";

  // The voice ends at 1 s; once its meter falls below the threshold the music comes back.
  const int waited = rig.StepUntilDuckMoves(false, 150);
  ASSERT_GE(waited, 0) << "the music stayed ducked";
  const float start = 0.35f;  // fully ducked when the release began
  done = 1;
  const struct {
    int steps;
  } release[] = {{30}, {60}, {120}};
  for (const auto& c : release) {
    while (done < c.steps) {
      rig.Step();
      ++done;
    }
    const double expected = 1.0 - (1.0 - start) * std::exp(-c.steps * kStep / 0.6);
    EXPECT_NEAR(rig.audio.BusState(Bus::Music).duck, expected, 0.01) << c.steps;
  }
  for (int i = 0; i < 450; ++i) rig.Step();
  EXPECT_EQ(rig.audio.BusState(Bus::Music).duck, 1.0f) << "snaps onto the target";
  EXPECT_NEAR(rig.audio.BusLevel(Bus::Music) / openLevel, 1.0, 0.05);
}

TEST(Mixer, TheLowestTriggeredAmountWinsWithItsOwnTimes) {
  const struct {
    bool effects, voice;
    float duck;   // where the music settles
    int steps;    // steps after the first ducking step when checked
    float early;  // the duck then
  } cases[] = {
      // The effects rule ducks to 0.2 with an attack of 0.02 s: fully down within 0.1 s.
      {true, true, 0.2f, 10, 0.2f + 0.8f * std::exp(-10 * kStep / 0.02f)},
      {true, false, 0.2f, 10, 0.2f + 0.8f * std::exp(-10 * kStep / 0.02f)},
      // Only the voice: the built-in 0.35 with its 0.08 s.
      {false, true, 0.35f, 10, 0.35f + 0.65f * std::exp(-10 * kStep / 0.08f)},
  };
  for (const auto& c : cases) {
    MixRig rig;
    ASSERT_TRUE(rig.Init());
    rig.audio.SetDuck({Bus::Music, Bus::Effects, 0.2f, 0.02f, 0.02f, 1.5f});
    ASSERT_EQ(rig.audio.Ducks().size(), 2u);
    const std::string music = rig.Tone("music.wav", 300.0, 0.5, 3.0);
    rig.audio.PlayOneShot(music, 1.0f, nullptr, Bus::Music);
    if (c.effects) rig.audio.PlayOneShot(rig.Tone("fx.wav", 900.0, 0.2, 3.0), 1.0f, nullptr, Bus::Effects);
    if (c.voice) rig.audio.PlayOneShot(rig.Tone("voice.wav", 700.0, 0.2, 3.0), 1.0f, nullptr, Bus::Voice);
    // Both meters pass their thresholds in the same step for these loud tones.
    ASSERT_GE(rig.StepUntilDuckMoves(true, 30), 0);
    for (int i = 1; i < c.steps; ++i) rig.Step();
    EXPECT_NEAR(rig.audio.BusState(Bus::Music).duck, c.early, 0.02) << c.effects << c.voice;
    for (int i = 0; i < 100; ++i) rig.Step();
    EXPECT_NEAR(rig.audio.BusState(Bus::Music).duck, c.duck, 1e-3) << c.effects << c.voice;
  }
}

TEST(Mixer, SetDuckReplacesThePairsRuleAndAnAmountOfOneOrASelfDuckOnlyRemoves) {
  AudioSystem audio;  // the rule list needs no device
  ASSERT_EQ(audio.Ducks().size(), 1u);
  const DuckRule builtIn = audio.Ducks()[0];
  EXPECT_EQ(builtIn.bus, Bus::Music);
  EXPECT_EQ(builtIn.by, Bus::Voice);
  EXPECT_FLOAT_EQ(builtIn.amount, 0.35f);
  EXPECT_FLOAT_EQ(builtIn.threshold, 0.02f);
  EXPECT_FLOAT_EQ(builtIn.attack, 0.08f);
  EXPECT_FLOAT_EQ(builtIn.release, 0.6f);

  audio.SetDuck({Bus::Ambience, Bus::Effects, 0.5f, 0.1f, 0.1f, 0.2f});
  audio.SetDuck({Bus::Music, Bus::Voice, 0.5f, 0.02f, 0.1f, 0.2f});
  ASSERT_EQ(audio.Ducks().size(), 2u);
  EXPECT_EQ(audio.Ducks()[0].bus, Bus::Ambience) << "order kept, the replaced rule appended";
  EXPECT_FLOAT_EQ(audio.Ducks()[1].amount, 0.5f);

  audio.SetDuck({Bus::Voice, Bus::Voice, 0.5f, 0.02f, 0.1f, 0.2f});
  EXPECT_EQ(audio.Ducks().size(), 2u) << "a bus never ducks itself";
  audio.SetDuck({Bus::Music, Bus::Voice, 1.0f, 0.02f, 0.1f, 0.2f});
  ASSERT_EQ(audio.Ducks().size(), 1u);
  EXPECT_EQ(audio.Ducks()[0].bus, Bus::Ambience);
  audio.SetDuck({Bus::Ambience, Bus::Effects, 3.0f, 0.02f, 0.1f, 0.2f});
  EXPECT_TRUE(audio.Ducks().empty());
}

TEST(Mixer, WithoutTheBuiltInRuleTheVoiceLeavesTheMusicAlone) {
  MixRig rig;
  ASSERT_TRUE(rig.Init());
  rig.audio.SetDuck({Bus::Music, Bus::Voice, 1.0f});
  rig.audio.PlayOneShot(rig.Tone("music.wav", 300.0, 0.5, 2.0), 1.0f, nullptr, Bus::Music);
  rig.audio.PlayOneShot(rig.Tone("voice.wav", 700.0, 0.3, 2.0), 1.0f, nullptr, Bus::Voice);
  for (int i = 0; i < 50; ++i) rig.Step();
  EXPECT_GT(rig.audio.BusLevel(Bus::Voice), 0.1f);
  EXPECT_EQ(rig.audio.BusState(Bus::Music).duck, 1.0f);
}

TEST(Mixer, SnapshotsFadeInVolumeAndInOctavesWithTheirClamps) {
  AudioSystem audio;  // computed without a device
  audio.DefineSnapshot("muffled", {{Bus::Music, 0.2f, 500.0f}});
  audio.DefineSnapshot("clamped", {{Bus::Effects, -1.0f, 5.0f}, {Bus::Voice, 0.5f, 90000.0f}});
  audio.DefineSnapshot("twice", {{Bus::Ambience, 0.1f, 100.0f}, {Bus::Ambience, 0.7f, 800.0f}});
  audio.DefineSnapshot("default", {{Bus::Music, 0.0f, 100.0f}});
  EXPECT_EQ(audio.CurrentSnapshot(), "default");

  ASSERT_TRUE(audio.SetSnapshot("muffled", 1.0f));
  EXPECT_EQ(audio.CurrentSnapshot(), "muffled");
  EXPECT_FLOAT_EQ(audio.BusState(Bus::Music).lowpass, 20000.0f) << "a fade moves only in updates";
  audio.UpdateMixer(0.5f);
  EXPECT_NEAR(audio.BusState(Bus::Music).lowpass, 3162.3f, 1.0f) << "half way in octaves";
  EXPECT_NEAR(audio.BusState(Bus::Music).snapshot, 0.6f, 1e-5f);
  EXPECT_FLOAT_EQ(audio.BusState(Bus::Effects).lowpass, 20000.0f) << "buses not named stay open";
  audio.UpdateMixer(0.5f);
  EXPECT_NEAR(audio.BusState(Bus::Music).lowpass, 500.0f, 0.01f);
  EXPECT_NEAR(audio.BusState(Bus::Music).gain, 0.2f, 1e-6f);

  // A new fade starts from where the old one got to.
  ASSERT_TRUE(audio.SetSnapshot("default", 2.0f));
  audio.UpdateMixer(1.0f);
  EXPECT_NEAR(audio.BusState(Bus::Music).snapshot, 0.6f, 1e-5f);
  EXPECT_NEAR(audio.BusState(Bus::Music).lowpass, 3162.3f, 1.0f);
  EXPECT_FALSE(audio.SetSnapshot("never", 0.0f));
  EXPECT_EQ(audio.CurrentSnapshot(), "default");
  audio.UpdateMixer(1.0f);
  EXPECT_FLOAT_EQ(audio.BusState(Bus::Music).snapshot, 1.0f) << "the stored \"default\" is never used";
  EXPECT_FLOAT_EQ(audio.BusState(Bus::Music).lowpass, 20000.0f);

  // A fade of 0 is applied inside the call.
  const struct {
    const char* snapshot;
    Bus bus;
    float volume, lowpass;
  } cases[] = {
      {"clamped", Bus::Effects, 0.0f, 20.0f},
      {"clamped", Bus::Voice, 0.5f, 20000.0f},
      {"twice", Bus::Ambience, 0.7f, 800.0f},
      {"twice", Bus::Effects, 1.0f, 20000.0f},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(audio.SetSnapshot(c.snapshot, 0.0f));
    const BusMixState state = audio.BusState(c.bus);
    EXPECT_FLOAT_EQ(state.snapshot, c.volume) << c.snapshot << " " << AudioSystem::BusName(c.bus);
    EXPECT_NEAR(state.lowpass, c.lowpass, 0.01f) << c.snapshot << " " << AudioSystem::BusName(c.bus);
  }
  // Bus volumes are clamped when applied; the setting itself stays.
  audio.BusVolume(Bus::Effects) = 1.5f;
  audio.BusVolume(Bus::Voice) = -2.0f;
  audio.UpdateMixer(0.016f);
  EXPECT_FLOAT_EQ(audio.BusState(Bus::Effects).volume, 1.0f);
  EXPECT_FLOAT_EQ(audio.BusState(Bus::Effects).gain, 1.0f);
  EXPECT_FLOAT_EQ(audio.BusState(Bus::Voice).volume, 0.0f);
  EXPECT_FLOAT_EQ(audio.BusVolume(Bus::Effects), 1.5f);
  const BusMixState none = audio.BusState(Bus::None);
  EXPECT_FLOAT_EQ(none.gain, 1.0f);
  EXPECT_FLOAT_EQ(none.lowpass, 20000.0f);
  EXPECT_EQ(audio.BusLevel(Bus::Music), 0.0f) << "not initialised";
}

TEST(Mixer, TheMixerStateOutlivesShutdown) {
  AudioSystem audio;
  ASSERT_TRUE(AudioTestHook::InitOffline(audio));
  audio.DefineSnapshot("quiet", {{Bus::Music, 0.25f, 20000.0f}});
  ASSERT_TRUE(audio.SetSnapshot("quiet", 0.0f));
  audio.SetDuck({Bus::Music, Bus::Voice, 1.0f});
  audio.Shutdown();
  EXPECT_EQ(audio.CurrentSnapshot(), "quiet");
  EXPECT_FLOAT_EQ(audio.BusState(Bus::Music).snapshot, 0.25f);
  EXPECT_TRUE(audio.Ducks().empty());
  ASSERT_TRUE(AudioTestHook::InitOffline(audio));
  EXPECT_FLOAT_EQ(audio.BusState(Bus::Music).gain, 0.25f);
}

// |H| of the bus node's two cascaded one-pole stages at the frequency.
double TwoStageResponse(double cutoff, double hz, double rate) {
  const double c = 1.0 - std::exp(-2.0 * M_PI * cutoff / rate);
  const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * hz / rate);
  return std::norm(c / (1.0 - (1.0 - c) * z));
}

TEST(Mixer, ATwoKilohertzToneThroughABusFadedTo500HzEndsOnTheFiltersResponse) {
  MixRig rig;
  ASSERT_TRUE(rig.Init());
  rig.audio.DefineSnapshot("muffled", {{Bus::Music, 1.0f, 500.0f}});
  rig.audio.PlayOneShot(rig.Tone("tone.wav", 2000.0, 0.5, 3.0), 1.0f, nullptr, Bus::Music);
  for (int i = 0; i < 20; ++i) rig.Step();
  ASSERT_TRUE(rig.audio.SetSnapshot("muffled", 1.0f));
  std::vector<float> tail;
  for (int i = 0; i < 150; ++i) {
    std::vector<float> out = rig.Step();
    if (i >= 130) tail.insert(tail.end(), out.begin(), out.end());
  }
  EXPECT_NEAR(rig.audio.BusState(Bus::Music).lowpass, 500.0f, 0.01f);
  const size_t frames = tail.size() / 2;
  const double heard = audiotest::RmsDb(tail, 0, frames, 0);
  const double expected = audiotest::Db(0.5 / std::sqrt(2.0) * TwoStageResponse(500.0, 2000.0, rig.rate));
  EXPECT_NEAR(heard, expected, 0.3);
}

}  // namespace
}  // namespace qs
