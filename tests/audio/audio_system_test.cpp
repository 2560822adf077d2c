// The audio system's device layer on SDL's silent driver and the offline device: the null switch,
// choosing outputs, pausing, the mixer statistics, a mixer that can't be built, the bus table
// and the time scale.
#include <SDL.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "AudioTestSupport.h"
#include "audio/AudioSystem.h"
#include "audio/AudioTestHook.h"
#include "audio/AudioVoice.h"
#include "audio/engine/AudioEngine.h"
#include "app/core/Camera.h"
#include "scene/Scene.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

// Restores QS_AUDIO_NULL when a test is done with it.
class NullEnv {
 public:
  // The value is copied into a string because the pointer from getenv may stop being valid once
  // setenv or unsetenv runs, and the tests call both.
  NullEnv() {
    const char* v = std::getenv("QS_AUDIO_NULL");
    // Kept apart from m_value because a variable set to empty text and an unset one both leave
    // m_value empty, yet they need different calls to restore them.
    m_had = v != nullptr;
    if (v) m_value = v;
  }
  // Runs even when a failed ASSERT returns early from a test body, so the next test in the process
  // starts from the original environment.
  ~NullEnv() {
    if (m_had) {
      setenv("QS_AUDIO_NULL", m_value.c_str(), 1);
    } else {
      unsetenv("QS_AUDIO_NULL");
    }
  }
  void Set(const char* value) { setenv("QS_AUDIO_NULL", value, 1); }

 private:
  bool m_had = false;
  std::string m_value;
};

// Waits until the device has run at least n more callbacks (false after two seconds).
bool WaitForCallbacks(const AudioSystem& audio, uint64_t n) {
  // The target is relative to the count at entry, so callbacks that ran before the call can't
  // satisfy the wait.
  const uint64_t start = audio.MixerStats().callbacks;
  for (int i = 0; i < 200; ++i) {
    if (audio.MixerStats().callbacks >= start + n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Unlike WaitForCallbacks, this sleeps the whole time given, because showing that no callback ran
// means watching for a fixed span. The tests expect 0 from it while paused.
uint64_t CallbacksOver(const AudioSystem& audio, int milliseconds) {
  const uint64_t start = audio.MixerStats().callbacks;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return audio.MixerStats().callbacks - start;
}

TEST(AudioSystem, TheNullSwitchAndTheFallBackBothMixToTheSilentDriver) {
  NullEnv env;
  const struct {
    // Judging by these cases, any text but "0" and the empty string forces the silent device, even
    // "off". The null row goes through unsetenv because setenv needs a real string.
    const char* value;  // null: unset
    bool forced;
  } cases[] = {{"1", true}, {"yes", true}, {"off", true}, {"0", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    const std::string name = c.value ? std::string("\"") + c.value + "\"" : "unset";
    if (c.value) {
      env.Set(c.value);
    } else {
      unsetenv("QS_AUDIO_NULL");
    }
    // The capture starts before Init, since the lines checked below are written while the device
    // opens.
    test::LogCapture log;
    AudioSystem audio;
    ASSERT_TRUE(audio.Init()) << name << ": the start never fails for want of a sound card";
    // Comparing with c.forced checks both ways: the line must appear when the switch is on and
    // must be absent when it is off.
    EXPECT_EQ(log.Has("info ", "Audio: mixing to a silent device (QS_AUDIO_NULL)"), c.forced) << name;
    const std::string driver = AudioTestHook::Engine(audio)->DriverName();
    // With a sound card and no switch neither branch applies, so the test passes on machines with
    // and without a card.
    if (c.forced) {
      EXPECT_EQ(driver, "dummy") << name;
    } else if (driver == "dummy") {  // this machine has no sound card
      EXPECT_TRUE(log.Has("warn ", "Audio device unavailable - mixing to a silent one")) << name;
    }
    EXPECT_TRUE(WaitForCallbacks(audio, 2)) << name << ": the silent device mixes";
    audio.Shutdown();
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << name << ": the audio subsystem is released";
    audio.Shutdown();  // a second shut-down does nothing
  }
}

TEST(AudioSystem, SelectOutputByNameDefaultAndNoMatch) {
  NullEnv env;
  env.Set("1");
  AudioSystem audio;
  EXPECT_FALSE(audio.SelectOutput(L"", {"System"})) << "not initialised yet";
  ASSERT_TRUE(audio.Init());

  test::LogCapture log;
  // "system" is only part of "System audio output device", the name in the log line below, so a
  // name matches on a part of the device's name.
  EXPECT_TRUE(audio.SelectOutput(L"", {"system"})) << "names match ignoring case";
  EXPECT_TRUE(log.Has("info ", "Audio: playing through System audio output device"));
  EXPECT_TRUE(WaitForCallbacks(audio, 2));

  log.Clear();
  EXPECT_TRUE(audio.SelectOutput(L"", {})) << "no id and no names go back to the default";
  EXPECT_TRUE(log.Has("info ", "Audio: playing through the default output"));

  log.Clear();
  // None of the three names fits a device here, so the call returns false. The callbacks counted
  // two lines down show that the old device wasn't closed before the search failed.
  EXPECT_FALSE(audio.SelectOutput(L"", {"Oculus", "Rift", "Quest"}));
  EXPECT_TRUE(log.Lines().empty()) << "a failed choice changes and says nothing";
  EXPECT_TRUE(WaitForCallbacks(audio, 2)) << "the current output keeps playing";
  EXPECT_FALSE(audio.SelectOutput(L"{0.0.0.00000000}.{an-id}", {})) << "SDL has no ids to choose by";
}

TEST(AudioSystem, AnOutputSelectedWhilePausedStaysStoppedUntilResumed) {
  NullEnv env;
  env.Set("1");
  AudioSystem audio;
  ASSERT_TRUE(audio.Init());
  // The device must be seen running first. Otherwise zero callbacks after the pause could just
  // mean that it had not started yet.
  ASSERT_TRUE(WaitForCallbacks(audio, 2));
  audio.SetPaused(true);
  EXPECT_EQ(CallbacksOver(audio, 150), 0u) << "paused: the device stops";
  // Opening another device must carry the paused state over to it; a device that started on
  // opening would show up in the next count.
  ASSERT_TRUE(audio.SelectOutput(L"", {"System"}));
  EXPECT_EQ(CallbacksOver(audio, 150), 0u) << "the new device opens stopped while paused";
  audio.SetPaused(false);
  EXPECT_TRUE(WaitForCallbacks(audio, 2)) << "resuming starts it";
}

TEST(AudioSystem, MixCallbackStatistics) {
  MixerThreadStats stats;
  // RecordMixCallback keeps the last callback's start time here between calls, and 0.0 stands for
  // no callback yet.
  double previous = 0.0;
  RecordMixCallback(stats, previous, 1024, 48000, 10.0, 10.002);
  EXPECT_EQ(stats.max_gap.load(), 0.0f) << "the first callback records no gap";
  // 1024 frames at 48 kHz last 1024 / 48 = 21.33 ms.
  EXPECT_NEAR(stats.buffer_ms.load(), 1024.0 / 48.0, 1e-3);
  // Load is the time spent mixing over the time the buffer lasts: 2 ms of 21.33 ms is about 0.094.
  const float firstLoad = 0.002f / (1024.0f / 48000.0f);
  EXPECT_NEAR(stats.peak_load.load(), firstLoad, 1e-4);
  // Each callback moves the smoothed load by the buffer's share of a second: starting from 0,
  // 0.02133 x 0.09375 gives 0.002.
  EXPECT_NEAR(stats.load.load(), (1024.0 / 48000.0) * firstLoad, 1e-5) << "smoothed over about a second";

  RecordMixCallback(stats, previous, 1024, 0, 10.030, 10.031);  // rate 0 counts as 48 kHz
  // The gap runs from start to start, 10.030 - 10.000 = 30 ms. Measured from the end of the first
  // callback at 10.002 it would be 28 ms.
  EXPECT_NEAR(stats.max_gap.load(), 30.0, 1e-3);
  // The second callback takes 1 ms of 21.33 ms, a load of about 0.047, which is below the first
  // one's 0.094.
  EXPECT_NEAR(stats.peak_load.load(), firstLoad, 1e-4) << "a lighter callback keeps the peak";
  EXPECT_EQ(stats.callbacks.load(), 2u);
  EXPECT_EQ(stats.frames.load(), 2048u);

  // The process-wide statistics through the audio system on the silent driver.
  NullEnv env;
  env.Set("1");
  AudioSystem audio;
  ASSERT_TRUE(audio.Init());
  // A gap needs two callbacks to be measured, so waiting for a single one would not be enough for
  // the max_gap check.
  ASSERT_TRUE(WaitForCallbacks(audio, 3));
  EXPECT_GT(audio.MixerStats().peak_load, 0.0f);
  EXPECT_GT(audio.MixerStats().max_gap, 0.0f);
  // Pausing comes before the reset so that no callback can write new peaks between the reset and
  // the two zero checks.
  audio.SetPaused(true);
  audio.ResetMixerPeaks();
  EXPECT_EQ(audio.MixerStats().peak_load, 0.0f);
  EXPECT_EQ(audio.MixerStats().max_gap, 0.0f);
  audio.SetPaused(false);
  ASSERT_TRUE(WaitForCallbacks(audio, 3));
  EXPECT_GT(audio.MixerStats().peak_load, 0.0f) << "the next callbacks set them again";
  EXPECT_GT(audio.MixerStats().max_gap, 0.0f);
}

TEST(AudioSystem, SixtyFourSpatialOneShotsKeepTheDeviceMixing) {
  NullEnv env;
  env.Set("1");
  audiotest::TempDir dir;
  const std::string tone = dir.File("tone.wav");
  // Two seconds of tone, 88200 frames, keep the shots sounding while the callbacks below are
  // counted.
  ASSERT_TRUE(audiotest::WriteTone(tone, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 440.0, 0.5, 44100 * 2));
  AudioSystem audio;
  ASSERT_TRUE(audio.Init());
  for (int i = 0; i < 64; ++i) {
    // This lays the shots out on an 8 by 8 grid with x and z from -4 to 3. The row uses integer
    // division before the cast: i = 10 gives x = 2 - 4 = -2 and z = 1 - 4 = -3.
    const glm::vec3 at(float(i % 8) - 4.0f, 0.0f, float(i / 8) - 4.0f);
    audio.PlayOneShot(tone, 0.5f, &at, Bus::Effects);
  }
  ASSERT_EQ(AudioTestHook::OneShots(audio).size(), 64u);
  const MixerStatsValues before = audio.MixerStats();
  ASSERT_TRUE(WaitForCallbacks(audio, 5));
  const MixerStatsValues after = audio.MixerStats();
  EXPECT_GT(after.callbacks, before.callbacks);
  EXPECT_GT(after.frames, before.frames);
}

TEST(AudioSystem, AMixerThatCannotBeBuiltReleasesEverything) {
  NullEnv env;
  env.Set("1");
  audiotest::TempDir dir;
  const std::string tone = dir.File("tone.wav");
  ASSERT_TRUE(audiotest::WriteTone(tone, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 440.0, 0.5, 48000));
  for (int failing : {0, 2, 4, 5}) {  // master, a bus in the middle, the last bus, the reverb
    AudioSystem audio;
    // The failure has to be set before Init, which is where the nodes are built.
    AudioTestHook::FailNode(audio, failing);
    test::LogCapture log;
    EXPECT_FALSE(audio.Init()) << failing;
    EXPECT_TRUE(log.Has("warn ", "Audio: couldn't build the mixer - running without sound")) << failing;
    EXPECT_EQ(AudioTestHook::Engine(audio), nullptr) << failing;
    EXPECT_EQ(AudioTestHook::Reverb(audio), nullptr) << failing;
    // Every bus is checked, not just the failing one, because the buses built before the failure
    // have to be released as well.
    for (int bus = 0; bus < AudioSystem::kBusCount; ++bus)
      EXPECT_EQ(AudioTestHook::BusNode(audio, Bus(bus)), nullptr) << failing << " bus " << bus;
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << failing << ": the device is gone";
    // Running without sound: playback does nothing, settings stay editable.
    audio.PlayOneShot(tone, 1.0f, nullptr, Bus::Effects);
    EXPECT_TRUE(AudioTestHook::OneShots(audio).empty());
    audio.BusVolume(Bus::Music) = 0.5f;
    EXPECT_EQ(audio.BusVolume(Bus::Music), 0.5f);

    // No node has the index -1, so this clears the failure. The same object is used again to show
    // that the failed Init left nothing behind that blocks a new one.
    AudioTestHook::FailNode(audio, -1);
    EXPECT_TRUE(audio.Init()) << failing << ": a later Init builds it";
  }
}

TEST(AudioSystem, ShutdownThenInitAgainPlays) {
  audiotest::TempDir dir;
  const std::string tone = dir.File("tone.wav");
  ASSERT_TRUE(audiotest::WriteTone(tone, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 440.0, 0.5, 48000));
  AudioSystem audio;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(AudioTestHook::InitOffline(audio)) << round;
    audio.PlayOneShot(tone, 1.0f, nullptr, Bus::Effects);
    // Offline, the mix advances only by the frames asked for here, so the result doesn't depend on
    // timing. 9600 frames are 0.2 s of the one-second tone.
    const std::vector<float> out = AudioTestHook::Render(audio, 9600);
    // A sine with a peak of 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. Only the second half is
    // measured, which leaves out the start of the sound.
    EXPECT_NEAR(audiotest::Rms(out, 4800, 9600, 0), 0.5 / std::sqrt(2.0), 0.01) << round;
    audio.Shutdown();
    EXPECT_EQ(AudioTestHook::Engine(audio), nullptr);
    EXPECT_TRUE(AudioTestHook::OneShots(audio).empty());
  }
}

TEST(AudioSystem, BusNamesParsingAndVolumes) {
  // The values 9 and -1 lie outside the enum's named buses and must give "?" like None, not an
  // index outside a name table.
  const struct {
    Bus bus;
    const char* name;
  } names[] = {
      {Bus::Master, "master"}, {Bus::Music, "music"}, {Bus::Effects, "effects"}, {Bus::Voice, "voice"},
      {Bus::Ambience, "ambience"}, {Bus::None, "?"}, {static_cast<Bus>(9), "?"}, {static_cast<Bus>(-1), "?"},
  };
  for (const auto& c : names) EXPECT_STREQ(AudioSystem::BusName(c.bus), c.name) << static_cast<int>(c.bus);

  // Case is ignored and a few aliases are taken, but the whole word has to match: "music2" fails
  // although it begins with a bus name.
  const struct {
    const char* text;
    bool ok;
    Bus bus;
  } parses[] = {
      {"SFX", true, Bus::Effects},  {"effect", true, Bus::Effects}, {"Ambient", true, Bus::Ambience},
      {"MUSIC", true, Bus::Music},  {"voice", true, Bus::Voice},    {"master", true, Bus::Master},
      {"none", false, Bus::None},   {"", false, Bus::None},         {"music2", false, Bus::None},
  };
  for (const auto& c : parses) {
    // Starting from None lets the failing rows show that ParseBus writes its output only on
    // success.
    Bus bus = Bus::None;
    EXPECT_EQ(AudioSystem::ParseBus(c.text, bus), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(bus, c.bus) << '"' << c.text << "\": a failed parse leaves the bus alone";
  }

  AudioSystem audio;  // volumes exist before any device
  for (int i = 0; i < AudioSystem::kBusCount; ++i) EXPECT_EQ(audio.BusVolume(static_cast<Bus>(i)), 1.0f);
  audio.BusVolume(Bus::Music) = 1.7f;  // kept unclamped
  audio.BusVolume(Bus::None) = 0.25f;  // no bus is master
  EXPECT_EQ(audio.BusVolume(Bus::Music), 1.7f);
  EXPECT_EQ(audio.BusVolume(Bus::Master), 0.25f);
  EXPECT_EQ(audio.BusVolume(Bus::Effects), 1.0f);
}

TEST(AudioSystem, BusVolumesAreHeardClampedAfterUpdate) {
  audiotest::TempDir dir;
  const std::string tone = dir.File("tone.wav");
  ASSERT_TRUE(audiotest::WriteTone(tone, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 440.0, 0.5, 48000 * 2));
  // Each volume is limited before the two are multiplied: 3.0 counts as 1.0, so 0.5 x 1.0 = 0.5
  // and not 1.5, and -1.0 counts as 0.
  const struct {
    float master, effects, expected;
  } cases[] = {{1.0f, 0.5f, 0.5f}, {0.5f, 3.0f, 0.5f}, {1.0f, -1.0f, 0.0f}};
  for (const auto& c : cases) {
    AudioSystem audio;
    ASSERT_TRUE(AudioTestHook::InitOffline(audio));
    audio.BusVolume(Bus::Master) = c.master;
    audio.BusVolume(Bus::Effects) = c.effects;
    Scene scene;
    Camera camera;
    // The volumes set above are plain stored numbers until Update hands them to the mixer, so it
    // has to run before the render.
    audio.Update(scene, camera.position, glm::vec3(0.0f), 0.016f, nullptr);
    audio.PlayOneShot(tone, 1.0f, nullptr, Bus::Effects);
    const std::vector<float> out = AudioTestHook::Render(audio, 48000);  // past the gain glide
    EXPECT_NEAR(audiotest::Rms(out, 24000, 48000, 0), c.expected * 0.5 / std::sqrt(2.0), 0.005)
        << c.master << " x " << c.effects;
  }
}

TEST(AudioSystem, TheTimeScaleSetsThePitchOfEveryVoiceButMusic) {
  audiotest::TempDir dir;
  const std::string tone = dir.File("tone.wav");
  ASSERT_TRUE(audiotest::WriteTone(tone, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 1000.0, 0.5, 48000 * 4));
  // The expected pitch is the square root of the scale, held between 0.4 and 2: 0.25 gives 0.5,
  // 0.01 gives 0.1 and is raised to 0.4, and 9 gives 3 and is cut to 2.
  const struct {
    float scale, pitch;
  } cases[] = {{0.25f, 0.5f}, {0.01f, 0.4f}, {9.0f, 2.0f}, {1.0f, 1.0f}};
  for (const auto& c : cases) {
    AudioSystem audio;
    ASSERT_TRUE(AudioTestHook::InitOffline(audio));
    // The scale is set before the shots exist, so this test covers voices that pick the factor up
    // as they start. The next test changes it under a playing voice.
    audio.SetTimeScale(c.scale);
    EXPECT_FLOAT_EQ(AudioTestHook::PitchFactor(audio), c.pitch) << c.scale;
    audio.PlayOneShot(tone, 1.0f, nullptr, Bus::Effects);
    audio.PlayOneShot(tone, 1.0f, nullptr, Bus::Music);
    const std::vector<Voice>& shots = AudioTestHook::OneShots(audio);
    ASSERT_EQ(shots.size(), 2u);
    EXPECT_FLOAT_EQ(shots[0].sound->Pitch(), c.pitch) << c.scale;
    EXPECT_FLOAT_EQ(shots[1].sound->Pitch(), 1.0f) << c.scale << ": music keeps its pitch";
  }
}

TEST(AudioSystem, PitchHeardFollowsTheTimeScaleAndTheSameScaleTwiceChangesNothing) {
  audiotest::TempDir dir;
  const std::string tone = dir.File("tone.wav");
  ASSERT_TRUE(audiotest::WriteTone(tone, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 1000.0, 0.5, 48000 * 4));
  AudioSystem audio;
  ASSERT_TRUE(AudioTestHook::InitOffline(audio));
  audio.PlayOneShot(tone, 1.0f, nullptr, Bus::Effects);
  audio.SetTimeScale(0.25f);
  std::vector<float> out = AudioTestHook::Render(audio, 24000);
  // The factor for 0.25 is 0.5, so the 1000 Hz tone is heard at 500 Hz.
  EXPECT_NEAR(audiotest::Frequency(out, 4800, 24000, 0, 48000), 500.0, 2.0);

  // The pointer stays usable because Update, which prunes finished one-shots, is not called in
  // this test.
  Sound* sound = AudioTestHook::OneShots(audio)[0].sound;
  sound->SetPitch(1.0f);  // as if something else had set it
  audio.SetTimeScale(0.25f);
  EXPECT_FLOAT_EQ(sound->Pitch(), 1.0f) << "the same scale again writes nothing";
  audio.SetTimeScale(9.0f);
  // The four-second file is long enough for both renders: 24000 frames at half pitch use 12000 of
  // its frames and 24000 at double pitch use 48000, out of 192000.
  out = AudioTestHook::Render(audio, 24000);
  EXPECT_NEAR(audiotest::Frequency(out, 4800, 24000, 0, 48000), 2000.0, 4.0);
}

}  // namespace
}  // namespace qs
