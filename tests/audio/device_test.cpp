// The SDL2 devices: the paced dummy driver, reopening with the graph kept, device names, and the
// disk driver recording what a run plays.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "AudioTestSupport.h"

namespace qs {
namespace {

// Sets an environment variable for one test.
struct ScopedEnv {
  // A copy of the name, which the destructor needs. The tests declare this object before their
  // engine, so the variable stays set until the engine is gone.
  std::string name;
  ScopedEnv(const char* n, const std::string& value) : name(n) { setenv(n, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

// Polls every 5 ms. The condition is tested before the deadline, so one that already holds returns
// true without sleeping. The steady clock keeps the limit right when the system time is changed.
bool WaitFor(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(AudioDevice, DummyDriverIsPacedAndReopeningKeepsTheGraph) {
  audiotest::TempDir dir;
  // 4800 frames hold exactly 48 periods of 480 Hz, so the loop has no jump at its seam and the
  // meter reads a steady level.
  ASSERT_TRUE(audiotest::WriteTone(dir.File("loop.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 480.0, 0.5, 4800));
  AudioEngine engine;
  std::string error;
  ASSERT_TRUE(engine.OpenDevice(nullptr, true, &error)) << error;
  EXPECT_EQ(engine.DriverName(), "dummy");
  Sound* sound = Sound::Create(engine, dir.File("loop.wav"), Sound::Load::Decoded);
  // Stands in as a bus: its meter shows whether the sound still arrives after the reopening.
  LowpassNode* bus = LowpassNode::Create(&engine, 0);
  sound->SetSpatialization(false);
  sound->SetLooping(true);
  sound->AttachTo(bus);
  bus->AttachTo(engine.Endpoint());
  sound->Start();
  EXPECT_EQ(engine.TimeFrames(), 0u) << "opened stopped";
  // Written by the audio callback while the test runs, hence the atomics.
  struct Seen {
    std::atomic<uint64_t> frames{0};
    std::atomic<bool> ordered{true};
  } seen;
  // Set before the device starts, so that the count begins with the first mixed frame and can
  // equal TimeFrames later. The lambda captures nothing and gets its state through the user
  // pointer.
  engine.SetMixObserver(
      [](void* user, uint32_t frames, double begin, double end) {
        auto* s = static_cast<Seen*>(user);
        s->frames.fetch_add(frames);
        if (!(end >= begin && begin > 0.0)) s->ordered.store(false);
      },
      &seen);
  ASSERT_TRUE(engine.StartDevice());

  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double mixed = double(engine.TimeFrames()) / 48000.0;
  EXPECT_GT(mixed, seconds * 0.5) << "the dummy driver keeps time";
  // For a 0.4 s sleep the limits are 0.2 s and 0.65 s. The fixed 0.05 s leaves room for blocks
  // mixed ahead of time.
  EXPECT_LT(mixed, seconds * 1.5 + 0.05) << "and doesn't run ahead";
  // The RMS of a sine is its amplitude over the square root of 2: 0.5 / 1.414 = 0.354.
  EXPECT_NEAR(LowpassNode::Level(bus), 0.354, 0.02);

  ASSERT_TRUE(engine.StopDevice());
  // Read after the stop, when the clock and the observer's count no longer move and can be
  // compared exactly.
  uint64_t paused = engine.TimeFrames();
  EXPECT_EQ(seen.frames.load(), paused) << "the observer saw every callback";
  EXPECT_TRUE(seen.ordered.load());
  // seen is declared after the engine and so destroyed before it. Clearing the observer keeps the
  // engine from holding a pointer to it.
  engine.SetMixObserver(nullptr, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(engine.TimeFrames(), paused) << "a stopped device mixes nothing";

  ASSERT_TRUE(engine.OpenDevice(nullptr, true, &error)) << error;
  ASSERT_TRUE(engine.StartDevice());
  // The clock goes on from where it stood and doesn't restart at 0: this waits for 9600 frames,
  // 0.2 s, beyond the pause.
  EXPECT_TRUE(WaitFor([&] { return engine.TimeFrames() > paused + 9600; }, 2.0));
  EXPECT_TRUE(sound->IsPlaying()) << "the sound survived the reopening";
  EXPECT_NEAR(LowpassNode::Level(bus), 0.354, 0.02) << "and still plays through its bus";
  engine.CloseDevice();
  Sound::Destroy(sound);
  LowpassNode::Destroy(bus);
}

TEST(AudioDevice, OpensByNameAndRefusesUnknownNamesAndDrivers) {
  AudioEngine engine;
  std::string error;
  EXPECT_FALSE(engine.StartDevice()) << "nothing open yet";
  std::vector<std::string> names = engine.PlaybackDeviceNames(true);
  ASSERT_FALSE(names.empty()) << "the dummy driver lists its one output";
  EXPECT_TRUE(engine.OpenDevice(names[0].c_str(), true, &error)) << error;
  EXPECT_FALSE(engine.OpenDevice("No Such Speakers", true, &error));
  EXPECT_FALSE(error.empty());
  // The failed opening also leaves the earlier device closed; the engine doesn't fall back to it.
  EXPECT_FALSE(engine.IsDeviceOpen());
  // Emptied so that the check below proves a new message and not the one from the failed name.
  error.clear();
  ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
  // With false as the second argument the driver comes from SDL_AUDIODRIVER; with true the tests
  // above get the dummy driver.
  EXPECT_FALSE(engine.OpenDevice(nullptr, false, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(engine.IsDeviceOpen());
}

TEST(AudioDevice, DiskDriverRecordsWhatPlays) {
  audiotest::TempDir dir;
  ASSERT_TRUE(audiotest::WriteTone(dir.File("tone.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, 441.0, 0.5, 22050));
  std::string recording = dir.File("out.raw");
  ScopedEnv driver("SDL_AUDIODRIVER", "disk");
  ScopedEnv file("SDL_DISKAUDIOFILE", recording);
  AudioEngine engine;
  std::string error;
  ASSERT_TRUE(engine.OpenDevice(nullptr, false, &error)) << error;
  EXPECT_EQ(engine.DriverName(), "disk");
  Sound* sound = Sound::Create(engine, dir.File("tone.flac"), Sound::Load::Streamed);
  ASSERT_NE(sound, nullptr);
  sound->SetSpatialization(false);
  sound->AttachTo(engine.Endpoint());
  ASSERT_TRUE(engine.WaitForStreams());
  sound->Start();
  engine.StartDevice();
  EXPECT_TRUE(WaitFor([&] { return sound->AtEnd(); }, 5.0));
  // Closed before the recording is read, so that no more is written to it.
  engine.CloseDevice();
  Sound::Destroy(sound);

  std::vector<float> samples;
  {
    std::ifstream raw(recording, std::ios::binary | std::ios::ate);
    // The file was opened at its end, so the position is its size in bytes.
    size_t bytes = size_t(raw.tellg());
    samples.resize(bytes / sizeof(float));
    raw.seekg(0);
    raw.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  }
  // 22050 frames at 44.1 kHz become 24000 at 48 kHz, which is 48000 samples in stereo. The silence
  // before the tone makes it more.
  ASSERT_GT(samples.size(), 48000u) << "half a second of stereo at 48 kHz";
  // Where the tone begins in the recording depends on when the device started.
  size_t first = 0;
  while (first < samples.size() / 2 && std::fabs(samples[first * 2]) < 1e-3f) ++first;
  // first counts frames, not samples. If the tone were missing, the search would stop at the last
  // frame and fail here, before the windows below read out of range.
  ASSERT_LT(first + 19200, samples.size() / 2);
  // The window runs from 50 ms to 400 ms into the tone, clear of both its edges.
  EXPECT_NEAR(audiotest::Frequency(samples, first + 2400, first + 19200, 0, 48000.0), 441.0, 0.5);
  EXPECT_NEAR(audiotest::RmsDb(samples, first + 2400, first + 19200, 1), audiotest::Db(0.5 / std::sqrt(2.0)), 0.5);
  // The tone may be off by 48 frames, 1 ms, in length.
  EXPECT_NEAR(double(audiotest::PlayedLength(samples, 1e-3f) - first), 24000.0, 48.0);
}

}  // namespace
}  // namespace qs
