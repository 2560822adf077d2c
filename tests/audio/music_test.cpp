// Music on the offline device: a crossfade heard tone by tone, the playlist's advance a fade
// before each track's end, shuffled playlists, refades of the playing track, tracks that won't
// load, and the overview.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <set>
#include <string>

#include "AudioTestSupport.h"
#include "audio/AudioSystem.h"
#include "audio/AudioTestHook.h"
#include "scene/Scene.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

// The tests drive an audio system without a sound card: tones are written to temporary wav files,
// started through the music calls and rendered in steps of 10 ms. Run appends what it renders to
// one stereo recording, and the tests either read MusicInfo between steps or measure single
// frequencies in that recording with ToneAmplitude. Tracks that sound together get different
// frequencies so that they can be told apart. Init has to succeed before Run, while Tone needs
// only the temporary folder.
constexpr int kWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
// Files are written at this rate and Init refuses a device with another, so a time t in seconds is
// frame t * kRate of the recording.
constexpr int kRate = 48000;
constexpr float kStep = 0.01f;

// The amplitude of the frequency in the left channel over frames [begin, begin + count).
double ToneAmplitude(const std::vector<float>& stereo, size_t begin, size_t count, double hz) {
  // Correlates the signal with a cosine and a sine; the hypotenuse of the two sums does not depend
  // on the tone's phase. A sine of amplitude a sums to a * count / 2, hence the factor 2 / count.
  // The result is exact for a steady tone only if the window holds whole cycles, and the recording
  // must reach to begin + count.
  double re = 0.0, im = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const double x = stereo[(begin + i) * 2];
    const double phase = 2.0 * M_PI * hz * double(i) / kRate;
    re += x * std::cos(phase);
    im += x * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / double(count);
}

struct MusicRig {
  audiotest::TempDir dir;
  AudioSystem audio;
  Scene scene;
  std::vector<float> recorded;

  bool Init() { return AudioTestHook::InitOffline(audio) && AudioTestHook::Engine(audio)->SampleRate() == kRate; }
  std::string Tone(const std::string& name, double hz, double seconds) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(audiotest::WriteTone(path, kWav, kRate, 1, hz, 0.5, int64_t(seconds * kRate)));
    return path;
  }
  // Renders and updates in 10 ms frames, keeping what was heard. The streams are filled before
  // every frame, as a real-time decoder keeps ahead of the device.
  void Run(float seconds) {
    // Rounding keeps a quotient just below a whole number from losing a step. The update comes
    // after the render, so MusicInfo read after Run already accounts for the last 10 ms heard.
    for (int i = 0; i < int(std::lround(seconds / kStep)); ++i) {
      EXPECT_TRUE(AudioTestHook::Engine(audio)->WaitForStreams());
      const std::vector<float> out = AudioTestHook::Render(audio, uint32_t(kRate * kStep));
      recorded.insert(recorded.end(), out.begin(), out.end());
      audio.Update(scene, glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -1.0f), kStep, nullptr);
    }
  }
  // Two interleaved samples make one frame, so this is also the index at which the next rendered
  // frame will land.
  size_t Frame() const { return recorded.size() / 2; }
};

TEST(Music, ACrossfadeMovesEachToneAlongItsLinearFade) {
  MusicRig rig;
  ASSERT_TRUE(rig.Init());
  rig.audio.PlayMusic(rig.Tone("low.wav", 300.0, 6.0), 1.0f, 0.0f);
  rig.Run(0.5f);
  // The last 4800 frames are 0.1 s, which is 30 whole cycles of 300 Hz.
  EXPECT_NEAR(ToneAmplitude(rig.recorded, rig.Frame() - 4800, 4800, 300.0), 0.5, 0.01);
  rig.audio.PlayMusic(rig.Tone("high.wav", 500.0, 6.0), 1.0f, 2.0f);
  const size_t start = rig.Frame();
  rig.Run(1.0f);
  const MusicState half = rig.audio.MusicInfo();
  EXPECT_EQ(half.track, rig.dir.File("high.wav"));
  EXPECT_NEAR(half.volume, 0.5f, 0.02f);
  EXPECT_FLOAT_EQ(half.target, 1.0f);
  EXPECT_TRUE(half.streamed);
  EXPECT_EQ(half.fading, 1);
  EXPECT_NEAR(half.fading_volume, 0.5f, 0.02f);
  rig.Run(1.5f);

  // 20 ms windows hold whole cycles of both tones, so each is measured apart from the other.
  const size_t window = 960;
  for (const double t : {0.5, 1.0, 1.5}) {
    // The window is centred on t, so the linear fade inside it averages out to its value at t. At
    // t = 0.5 the old tone should be at 0.5 * 0.75 = 0.375 and the new one at 0.5 * 0.25 = 0.125,
    // each within 5 percent.
    const size_t begin = start + size_t(t * kRate) - window / 2;
    const double oldTone = ToneAmplitude(rig.recorded, begin, window, 300.0);
    const double newTone = ToneAmplitude(rig.recorded, begin, window, 500.0);
    EXPECT_NEAR(oldTone, 0.5 * (1.0 - t / 2.0), 0.05 * 0.5 * (1.0 - t / 2.0)) << t;
    EXPECT_NEAR(newTone, 0.5 * t / 2.0, 0.05 * 0.5 * t / 2.0) << t;
  }
  const size_t late = start + size_t(2.1 * kRate);
  EXPECT_LT(ToneAmplitude(rig.recorded, late, window, 300.0), 1e-3) << "the old track is silent";
  EXPECT_NEAR(ToneAmplitude(rig.recorded, late, window, 500.0), 0.5, 0.01);
  EXPECT_EQ(rig.audio.MusicInfo().fading, 0);
}

TEST(Music, APlaylistStartsTheNextTrackAFadeBeforeTheEnd) {
  MusicRig rig;
  ASSERT_TRUE(rig.Init());
  const std::vector<std::string> tracks = {rig.Tone("a.wav", 300.0, 3.0), rig.Tone("b.wav", 500.0, 3.0)};
  MusicSettings settings;
  settings.volume = 1.0f;
  settings.fade = 2.0f;
  rig.audio.PlayPlaylist(tracks, settings, false);
  EXPECT_EQ(rig.audio.MusicInfo().index, 1);
  EXPECT_EQ(rig.audio.MusicInfo().count, 2);
  float switched = -1.0f;
  // Steps one frame at a time to find the moment of the switch, which is due at 3 - 2 = 1 s. The
  // limit of 200 steps ends the search after 2 s, leaving -1 if the index never changed.
  for (int i = 0; i < 200 && switched < 0.0f; ++i) {
    rig.Run(kStep);
    if (rig.audio.MusicInfo().index == 2) switched = float(i + 1) * kStep;
  }
  EXPECT_NEAR(switched, 1.0f, 0.05f) << "three-second tracks with a two-second fade";
  EXPECT_EQ(rig.audio.MusicInfo().track, tracks[1]);
  EXPECT_EQ(rig.audio.MusicInfo().fading, 1);
  // The second track began near 1 s and is also due to hand over 1 s after its start; the extra
  // 0.05 s covers the step in which that happens.
  rig.Run(1.05f);
  EXPECT_EQ(rig.audio.MusicInfo().index, 1) << "and back to the first";
}

TEST(Music, AShuffledPlaylistNeverRepeatsTheCurrentTrack) {
  MusicRig rig;
  ASSERT_TRUE(rig.Init());
  const std::vector<std::string> tracks = {rig.Tone("a.wav", 300.0, 1.0), rig.Tone("b.wav", 400.0, 1.0),
                                           rig.Tone("c.wav", 500.0, 1.0)};
  MusicSettings settings;
  settings.fade = 0.0f;
  rig.audio.PlayPlaylist(tracks, settings, true);
  // The product wraps at 32 bits to 2703968361, which 3 divides evenly, so the first track is
  // number 1. The shuffle is therefore repeatable, and a change to its seed or its formula shows
  // up here.
  EXPECT_EQ(rig.audio.MusicInfo().index, int32_t((12345u * 2654435761u) % 3u) + 1);
  std::set<int32_t> seen;
  for (int i = 0; i < 100; ++i) {
    const int32_t before = rig.audio.MusicInfo().index;
    rig.audio.NextTrack();
    const MusicState now = rig.audio.MusicInfo();
    ASSERT_NE(now.index, before) << i;
    EXPECT_EQ(now.track, tracks[size_t(now.index - 1)]);
    seen.insert(now.index);
    // Only 10 ms of each one-second track is played, so the track changes come from NextTrack and
    // not from a track reaching its end.
    rig.Run(kStep);
  }
  // Without this, a shuffle that merely swapped between two tracks would pass the checks in the
  // loop.
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Music, PlayingThePlayingTrackOnlyRefades) {
  MusicRig rig;
  ASSERT_TRUE(rig.Init());
  const std::string track = rig.Tone("a.wav", 300.0, 4.0);
  rig.audio.PlayMusic(track, 0.6f, 0.0f);
  rig.Run(0.5f);
  const float position = rig.audio.MusicInfo().position;
  EXPECT_NEAR(position, 0.5f, 0.05f);
  rig.audio.PlayMusic(track, 0.3f, 1.0f);
  EXPECT_EQ(rig.audio.MusicInfo().fading, 0) << "not restarted";
  EXPECT_FLOAT_EQ(rig.audio.MusicInfo().target, 0.3f);
  // The refade takes 1 s, so the last 0.1 s of this run lies wholly after it and can be measured
  // as a steady tone of 0.5 * 0.3 = 0.15.
  rig.Run(1.2f);
  EXPECT_GT(rig.audio.MusicInfo().position, position);
  EXPECT_NEAR(rig.audio.MusicInfo().volume, 0.3f, 1e-3f);
  EXPECT_NEAR(ToneAmplitude(rig.recorded, rig.Frame() - 4800, 4800, 300.0), 0.15, 0.005);
}

TEST(Music, ATrackThatWontLoadLeavesTheOldOneFadingOut) {
  MusicRig rig;
  ASSERT_TRUE(rig.Init());
  const std::string track = rig.Tone("a.wav", 300.0, 4.0);
  rig.audio.PlayMusic(track, 1.0f, 0.0f);
  rig.Run(0.1f);
  const std::string missing = rig.dir.File("missing.ogg");
  test::LogCapture log;
  rig.audio.PlayMusic(missing, 1.0f, 0.5f);
  EXPECT_TRUE(log.Contains("Could not load sound " + missing));
  MusicState state = rig.audio.MusicInfo();
  EXPECT_EQ(state.track, track) << "the path keeps its old value";
  EXPECT_EQ(state.fading, 1);
  EXPECT_EQ(state.volume, 0.0f) << "no current sound";
  // Outlasts the 0.5 s fade given with the failed track, which is the fade the old track goes out
  // with.
  rig.Run(0.7f);
  EXPECT_EQ(rig.audio.MusicInfo().fading, 0);
  EXPECT_LT(ToneAmplitude(rig.recorded, rig.Frame() - 960, 960, 300.0), 1e-3);
}

TEST(Music, TheOverviewWithoutMusicAndAcrossALevelStart) {
  MusicRig rig;
  const MusicState none = rig.audio.MusicInfo();
  EXPECT_EQ(none.track, "");
  EXPECT_EQ(none.index, 0);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.fading, 0);
  const std::string track = rig.Tone("a.wav", 300.0, 2.0);
  rig.audio.PlayMusic(track, 1.0f, 0.0f);
  EXPECT_EQ(rig.audio.MusicInfo().track, "") << "nothing plays without a device";

  ASSERT_TRUE(rig.Init());
  rig.audio.PlayMusic(track, 1.0f, 0.0f);
  rig.audio.QueueTrack(rig.Tone("b.wav", 500.0, 2.0));
  EXPECT_EQ(rig.audio.MusicInfo().count, 2) << "the lone track heads the playlist";
  EXPECT_EQ(rig.audio.MusicInfo().index, 1);
  rig.audio.StartLevel(rig.scene);
  rig.Run(0.1f);
  EXPECT_EQ(rig.audio.MusicInfo().track, track) << "music survives a level start";
  // With a fade of 0 the stop shows in the overview without another update, and it empties the
  // playlist as well as the current track.
  rig.audio.StopMusic(0.0f);
  EXPECT_EQ(rig.audio.MusicInfo().track, "");
  EXPECT_EQ(rig.audio.MusicInfo().count, 0);
}

}  // namespace
}  // namespace qs
