// The player's sound in real runs: the device it picks on this machine, QS_AUDIO_DEVICE, and runs
// recorded through SDL's disk driver (raw 32-bit float stereo at 48 kHz) with the tones measured.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 48000;

std::vector<float> ReadRecording(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The amplitude of the frequency in one channel over frames [begin, begin + count).
double ToneAmplitude(const std::vector<float>& stereo, size_t begin, size_t count, int channel, double hz) {
  double re = 0.0, im = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const double x = stereo[(begin + i) * 2 + channel];
    const double phase = 2.0 * kPi * hz * double(i) / kRate;
    re += x * std::cos(phase);
    im += x * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / double(count);
}

// The first frame with sound in it (the frame count when none).
size_t FirstSound(const std::vector<float>& stereo) {
  for (size_t i = 0; i < stereo.size(); ++i)
    if (std::fabs(stereo[i]) > 1e-3f) return i / 2;
  return stereo.size() / 2;
}

std::string SourceKeys(const std::string& file, const std::string& extra = "") {
  return R"({"qs_sound": ")" + file + R"(", "qs_sound_spatial": false, "qs_sound_autoplay": true, )" +
         R"("qs_sound_volume": 0.25)" + extra + "}";
}

test::PlayerRunOptions PlayerRun(const test::TempDir& dir, const std::string& level, double seconds) {
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "120", "--timeout", std::to_string(seconds), (dir / level).string()};
  run.unsetEnv = {"QS_AUDIO_NULL", "QS_AUDIO_DEVICE", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE"};
  return run;
}

TEST(AudioRun, TheDevicePickedOnThisMachineAndByName) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder level;
  level.AddNode({.name = "Empty"});
  ASSERT_TRUE(level.Write(dir / "empty.glb"));
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    const char* expected;
  } cases[] = {
      {"no sound card", {}, "Audio device unavailable - mixing to a silent one"},
      // ALSA, asked for a card no machine has, as a machine without one answers
      {"no such card", {{"SDL_AUDIODRIVER", "alsa"}, {"ALSA_CARD", "NoSuchCard"}},
       "Audio device unavailable - mixing to a silent one"},
      {"null", {{"QS_AUDIO_NULL", "yes"}}, "Audio: mixing to a silent device (QS_AUDIO_NULL)"},
      {"by name", {{"QS_AUDIO_DEVICE", "System"}}, "Audio: playing through System audio output device"},
      {"no such name", {{"QS_AUDIO_DEVICE", "Rift"}}, "Audio: no output device named like \"Rift\""},
  };
  for (const auto& c : cases) {
    test::PlayerRunOptions run = PlayerRun(dir, "empty.glb", 1.0);
    for (const auto& [name, value] : c.env) run.env[name] = value;
    const test::PlayerRun result = test::RunPlayer(run);
    EXPECT_EQ(result.exitCode, 0) << c.name << "\n" << result.standardError;
    EXPECT_NE(result.log.find(c.expected), std::string::npos) << c.name << "\n" << result.log;
    EXPECT_EQ(result.log.find("running without sound"), std::string::npos) << c.name << "\n" << result.log;
    // The terminal shows the player's own words about the sound, none of the sound libraries'.
    EXPECT_EQ(result.standardError.find("ALSA lib"), std::string::npos) << c.name << "\n" << result.standardError;
  }

  // A name that matches nothing keeps the output it had: the recording goes on.
  test::PlayerRunOptions run = PlayerRun(dir, "empty.glb", 4.0);  // room for a slow start-up
  run.env["QS_AUDIO_DEVICE"] = "Rift";
  run.env["SDL_AUDIODRIVER"] = "disk";
  run.env["SDL_DISKAUDIOFILE"] = (dir / "rift.raw").string();
  const test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_NE(result.log.find("Audio: no output device named like \"Rift\""), std::string::npos) << result.log;
  EXPECT_GT(ReadRecording(dir / "rift.raw").size() / 2, size_t(kRate / 2)) << "half a second or more was mixed";
}

TEST(AudioRun, LevelTonesAreRecordedAtTheirVolume) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  const struct {
    const char* file;
    int format;
    double hz;
    bool loop;
  } tones[] = {
      {"tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 330.0, false},
      {"tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 550.0, false},
      {"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 770.0, true},
      {"tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 990.0, true},
  };
  test::LevelBuilder level;
  for (const auto& t : tones) {
    // The looping ones are one second long, a whole number of cycles, so the loop is seamless.
    const int64_t frames = t.loop ? 44100 : 44100 * 12;
    ASSERT_TRUE(audiotest::WriteTone((dir / t.file).string(), t.format, 44100, 1, t.hz, 0.5, frames)) << t.file;
    level.AddNode({.name = t.file, .extras = SourceKeys(t.file, t.loop ? R"(, "qs_sound_loop": true)" : "")});
  }
  level.AddNode({.name = "Missing", .extras = SourceKeys("missing.wav")});
  ASSERT_TRUE(level.Write(dir / "tones.glb"));

  test::WriteText(dir / "quit.lua", "after(4, quit)\n");
  test::PlayerRunOptions run = PlayerRun(dir, "tones.glb", 60.0);
  run.args.insert(run.args.begin(), {"--script", (dir / "quit.lua").string()});
  run.env["SDL_AUDIODRIVER"] = "disk";
  run.env["SDL_DISKAUDIOFILE"] = (dir / "out.raw").string();
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_FALSE(result.timedOut);
  const std::string missing = "Could not load sound " + (dir / "missing.wav").string();
  const size_t at = result.log.find(missing);
  EXPECT_NE(at, std::string::npos) << result.log;
  EXPECT_EQ(result.log.find(missing, at + 1), std::string::npos) << "logged once";

  const std::vector<float> recording = ReadRecording(dir / "out.raw");
  // A second near the end: each voice starts as soon as it is made, and the decoded ones take
  // their decoding time first.
  const size_t frames = recording.size() / 2;
  ASSERT_GE(frames, FirstSound(recording) + 2 * kRate) << "the level's sound plays for two seconds";
  const size_t begin = frames - kRate - kRate / 4;
  for (const auto& t : tones) {
    for (int channel = 0; channel < 2; ++channel) {
      const double amplitude = ToneAmplitude(recording, begin, kRate, channel, t.hz);
      EXPECT_NEAR(audiotest::Db(amplitude / 0.125), 0.0, 1.0) << t.file << " channel " << channel << ": " << amplitude;
    }
  }
}

TEST(AudioRun, TheTimeScaleLowersEffectsButNotMusic) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  ASSERT_TRUE(audiotest::WriteTone((dir / "fx.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 1000.0, 0.5,
                                   44100 * 12));
  ASSERT_TRUE(audiotest::WriteTone((dir / "music.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 600.0,
                                   0.5, 44100 * 12));
  test::LevelBuilder level;
  level.AddNode({.name = "Fx", .extras = SourceKeys("fx.wav")});
  level.AddNode({.name = "Music", .extras = SourceKeys("music.wav", R"(, "qs_sound_bus": "music")")});
  ASSERT_TRUE(level.Write(dir / "slow.glb"));
  // Game time runs at a quarter speed: the run ends about four seconds after the level starts.
  test::WriteText(dir / "slow.lua", "function on_update(dt) set_time_scale(0.25) end\nafter(1, quit)\n");

  test::PlayerRunOptions run = PlayerRun(dir, "slow.glb", 60.0);
  run.args.insert(run.args.begin(), {"--script", (dir / "slow.lua").string()});
  run.env["SDL_AUDIODRIVER"] = "disk";
  run.env["SDL_DISKAUDIOFILE"] = (dir / "out.raw").string();
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;

  const std::vector<float> recording = ReadRecording(dir / "out.raw");
  const size_t frames = recording.size() / 2;
  ASSERT_GE(frames, FirstSound(recording) + kRate + kRate / 2);
  const size_t begin = frames - kRate;  // the last second, long after the first frame set the scale
  std::string timeline;  // for a failure: the two pitches of the effects tone, half a second apart
  for (size_t w = 0; w + kRate / 2 <= frames; w += kRate / 2) {
    timeline += std::to_string(double(w) / kRate) + ": " + std::to_string(ToneAmplitude(recording, w, kRate / 2, 0, 500.0)) +
                " " + std::to_string(ToneAmplitude(recording, w, kRate / 2, 0, 1000.0)) + "\n";
  }
  EXPECT_NEAR(audiotest::Db(ToneAmplitude(recording, begin, kRate, 0, 500.0) / 0.125), 0.0, 1.0)
      << "the effects tone plays at half its pitch\n" << timeline << result.log;
  EXPECT_LT(ToneAmplitude(recording, begin, kRate, 0, 1000.0), 0.01);
  EXPECT_NEAR(audiotest::Db(ToneAmplitude(recording, begin, kRate, 0, 600.0) / 0.125), 0.0, 1.0)
      << "the music tone keeps its pitch";
}

// The starts of the clicks: frames above the threshold more than a second after the last start.
std::vector<size_t> ClickStarts(const std::vector<float>& stereo, float threshold) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < stereo.size() / 2; ++i) {
    if (std::fabs(stereo[i * 2]) > threshold && (starts.empty() || i > starts.back() + kRate)) starts.push_back(i);
  }
  return starts;
}

TEST(AudioRun, AClickRingsOnInACaveZoneAroundTheCameraAndNotWithout) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  // A second of silence, 30 ms of 1 kHz at 0.5, then silence, looped: the last click is heard
  // long after the first updates, however slowly the level starts.
  std::vector<float> click(size_t(kRate) * 2, 0.0f);
  const size_t clickFrames = kRate * 30 / 1000;
  for (size_t i = 0; i < clickFrames; ++i) click[kRate + i] = float(0.5 * std::sin(2.0 * kPi * 1000.0 * double(i) / kRate));
  ASSERT_TRUE(audiotest::WriteSamples((dir / "click.wav").string(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 1, click));
  test::WriteText(dir / "quit.lua", "after(4, quit)\n");
  const std::string clickKeys = R"({"qs_sound": "click.wav", "qs_sound_spatial": false, "qs_sound_autoplay": true, )"
                                R"("qs_sound_loop": true, "qs_sound_bus": "effects"})";

  const struct {
    const char* what;
    bool cave;
  } cases[] = {{"no zone, the default none", false}, {"a cave zone holding the camera", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LevelBuilder level;
    level.AddNode({.name = "Click", .extras = clickKeys});
    if (c.cave)
      level.AddNode({.name = "Cave", .extras = R"({"qs_reverb": {"preset": "cave", "min": [-100, -100, -100], "max": [100, 100, 100]}})"});
    const std::string name = c.cave ? "cave" : "plain";
    ASSERT_TRUE(level.Write(dir / (name + ".glb")));
    test::PlayerRunOptions run = PlayerRun(dir, name + ".glb", 60.0);
    run.args.insert(run.args.begin(), {"--script", (dir / "quit.lua").string()});
    run.env["SDL_AUDIODRIVER"] = "disk";
    run.env["SDL_DISKAUDIOFILE"] = (dir / (name + ".raw")).string();
    const test::PlayerRun result = test::RunPlayer(run);
    ASSERT_EQ(result.exitCode, 0) << result.standardError;

    const std::vector<float> recording = ReadRecording(dir / (name + ".raw"));
    const size_t frames = recording.size() / 2;
    const size_t after = kRate * 65 / 100;
    size_t end = 0;  // the end of the last click followed by 0.65 s of recording
    for (size_t start : ClickStarts(recording, 0.3f))
      if (start + clickFrames + after <= frames) end = start + clickFrames;
    ASSERT_GT(end, 0u) << "a click and 0.65 s after it were recorded\n" << result.log;
    const double tail = audiotest::Rms(recording, end + kRate * 15 / 100, end + after, 0);
    if (c.cave)
      EXPECT_GT(tail, 1e-3) << "the cave rings on";
    else
      EXPECT_LT(tail, 1e-5) << "nothing follows the click";
  }
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// The music tone's amplitude over the last second of a run of the level, with or without a voice
// tone talking over it.
double MusicUnderVoice(bool voice) {
  test::TempDir dir;
  for (const auto& [file, hz] : {std::pair{"music.wav", 600.0}, std::pair{"voice.wav", 1000.0}}) {
    // One second, a whole number of cycles: the loop is seamless.
    EXPECT_TRUE(audiotest::WriteTone((dir / file).string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, hz, 0.5, 44100));
  }
  test::LevelBuilder level;
  level.AddNode({.name = "Music", .extras = SourceKeys("music.wav", R"(, "qs_sound_loop": true, "qs_sound_bus": "music")")});
  if (voice) {
    level.AddNode({.name = "Voice",
                   .extras = R"({"qs_sound": "voice.wav", "qs_sound_spatial": false, "qs_sound_autoplay": true, )"
                             R"("qs_sound_loop": true, "qs_sound_bus": "voice", "qs_sound_volume": 0.5})"});
  }
  EXPECT_TRUE(level.Write(dir / "duck.glb"));
  test::WriteText(dir / "quit.lua", "after(3, quit)\n");
  test::PlayerRunOptions run = PlayerRun(dir, "duck.glb", 60.0);
  run.args.insert(run.args.begin(), {"--script", (dir / "quit.lua").string()});
  run.env["SDL_AUDIODRIVER"] = "disk";
  run.env["SDL_DISKAUDIOFILE"] = (dir / "out.raw").string();
  const test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  const std::vector<float> recording = ReadRecording(dir / "out.raw");
  const size_t frames = recording.size() / 2;
  EXPECT_GE(frames, FirstSound(recording) + 2 * kRate) << "two seconds of sound";
  if (frames < 2 * kRate) return 0.0;
  return ToneAmplitude(recording, frames - kRate - kRate / 4, kRate, 0, 600.0);
}

TEST(AudioRun, AVoiceDucksTheMusicByTheBuiltInRule) {
  QS_SKIP_WITHOUT_DISPLAY();
  const double alone = MusicUnderVoice(false);
  const double ducked = MusicUnderVoice(true);
  EXPECT_NEAR(audiotest::Db(alone / 0.125), 0.0, 1.0) << alone;
  EXPECT_NEAR(audiotest::Db(ducked / alone), audiotest::Db(0.35), 1.0) << ducked << " against " << alone;
}

}  // namespace
}  // namespace qs
