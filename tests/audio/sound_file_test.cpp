// Sounds from files: the formats libsndfile reads, channel mixing, streams against decoded
// buffers, the decoded cache, seeking and ends, and files that must fail.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "AudioTestSupport.h"

namespace qs {
namespace {

using audiotest::Render;

// The directory is declared before the engine, so it is destroyed after it and the files outlast
// the engine that may still be reading them. Each test destroys the sounds it gets from Play.
struct FileScene {
  audiotest::TempDir dir;
  AudioEngine engine;
  FileScene() { engine.OpenOfflineDevice(); }
  // Plays straight into the endpoint with spatialization off, so position and distance can't
  // change the levels the tests measure. A failed load marks the test as failed and returns null;
  // a caller that goes on to use the sound has to allow for that.
  Sound* Play(const std::string& path, Sound::Load load, bool loop = false) {
    std::string error;
    Sound* s = Sound::Create(engine, path, load, &error);
    EXPECT_NE(s, nullptr) << path << ": " << error;
    if (!s) return nullptr;
    s->SetSpatialization(false);
    s->SetLooping(loop);
    s->AttachTo(engine.Endpoint());
    s->Start();
    return s;
  }
  // Renders with the streams kept full, as a device thread would find them.
  std::vector<float> RenderStreamed(uint32_t frames) {
    std::vector<float> out(size_t(frames) * 2);
    // Waits before each block of 1024 frames, as offline rendering runs faster than real time and
    // could overtake the decoder. The last block is cut to what remains: 60000 frames are 58 full
    // blocks and one of 608. With only decoded sounds the wait must succeed as well.
    for (uint32_t at = 0; at < frames; at += 1024) {
      EXPECT_TRUE(engine.WaitForStreams());
      engine.Render(out.data() + size_t(at) * 2, std::min(1024u, frames - at));
    }
    return out;
  }
};

// 441 Hz at 44.1 kHz is 100 frames a cycle; the length ends a frame before a crest, so the last
// frame played is loud and the played length can be read off the output.
constexpr int64_t kToneFrames = 44100 + 25;
constexpr double kToneHz = 441.0;
constexpr double kToneAmplitude = 0.5;

TEST(SoundFile, FormatsPlayAtTheirFrequencyLengthAndLevel) {
  struct Case {
    const char* name;
    int format;
    double levelTolerance;
    int lengthTolerance;
  };
  // Only MP3 gets a wider level tolerance, 1 dB. The length must hold within 2 output frames for
  // the lossy formats too, so padding added by an encoder may not be heard as extra frames.
  const Case cases[] = {
      {"tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.5, 2},
      {"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0.5, 2},
      {"tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.5, 2},
      {"tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1.0, 2},
  };
  for (const Case& c : cases) {
    for (Sound::Load load : {Sound::Load::Decoded, Sound::Load::Streamed}) {
      FileScene scene;
      std::string path = scene.dir.File(c.name);
      ASSERT_TRUE(audiotest::WriteTone(path, c.format, 44100, 1, kToneHz, kToneAmplitude, kToneFrames)) << c.name;
      Sound* sound = scene.Play(path, load);
      ASSERT_NE(sound, nullptr);
      EXPECT_EQ(sound->FileSampleRate(), 44100u);
      // The tone lasts about 48027 output frames, so 60000 run well past its end; the length and
      // the end state below depend on that.
      std::vector<float> out = scene.RenderStreamed(60000);
      const char* how = load == Sound::Load::Decoded ? " decoded" : " streamed";
      // Measures from 0.1 s to 0.9 s, which keeps the start and the end of the tone out of the
      // frequency and level.
      EXPECT_NEAR(audiotest::Frequency(out, 4800, 43200, 0, 48000.0), kToneHz, 0.5) << c.name << how;
      EXPECT_NEAR(audiotest::RmsDb(out, 4800, 43200, 0), audiotest::Db(kToneAmplitude / std::sqrt(2.0)), c.levelTolerance)
          << c.name << how;
      EXPECT_NEAR(audiotest::RmsDb(out, 4800, 43200, 1), audiotest::RmsDb(out, 4800, 43200, 0), 0.01)
          << c.name << how << ": mono feeds both channels";
      // File frames turned into output frames: 44125 * 48000 / 44100 = 48027.2.
      double expectedLength = double(kToneFrames) * 48000.0 / 44100.0;
      EXPECT_NEAR(double(audiotest::PlayedLength(out, 0.01f)), expectedLength, c.lengthTolerance) << c.name << how;
      // Running out of frames sets the end flag and also stops the sound; no Stop call is needed.
      EXPECT_TRUE(sound->AtEnd()) << c.name << how;
      EXPECT_FALSE(sound->IsPlaying()) << c.name << how;
      Sound::Destroy(sound);
    }
  }
}

TEST(SoundFile, ResamplerRunsAtFileRateTimesPitchAndVolumeScales) {
  struct Case {
    float pitch, volume;
  };
  for (Case c : {Case{0.5f, 1.0f}, Case{1.5f, 0.5f}, Case{2.0f, 0.25f}}) {
    FileScene scene;
    std::string path = scene.dir.File("tone.wav");
    ASSERT_TRUE(audiotest::WriteTone(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, kToneHz, kToneAmplitude, kToneFrames));
    Sound* sound = scene.Play(path, Sound::Load::Decoded);
    // Pitch and volume are set before the first render, so they hold for the whole sound and the
    // length can be compared.
    sound->SetPitch(c.pitch);
    sound->SetVolume(c.volume);
    // Long enough for the slowest case: at pitch 0.5 the tone lasts 96054 frames. The measuring
    // window ends at 21600 because at pitch 2 the tone is over after 24013.
    std::vector<float> out = Render(scene.engine, 110000);
    EXPECT_NEAR(audiotest::Frequency(out, 2400, 21600, 0, 48000.0), kToneHz * c.pitch, 0.5) << "pitch " << c.pitch;
    EXPECT_NEAR(audiotest::RmsDb(out, 2400, 21600, 0), audiotest::Db(kToneAmplitude * c.volume / std::sqrt(2.0)), 0.1)
        << "volume " << c.volume;
    EXPECT_NEAR(double(audiotest::PlayedLength(out, 0.01f)), double(kToneFrames) * 48000.0 / 44100.0 / c.pitch, 2.0)
        << "pitch " << c.pitch;
    Sound::Destroy(sound);
  }
}

TEST(SoundFile, StereoKeepsItsSidesAndMoreChannelsMixDown) {
  FileScene scene;
  std::vector<float> stereo, quad;
  for (int i = 0; i < 4800; ++i) {
    stereo.insert(stereo.end(), {0.5f, -0.25f});
    // Four different roles in one frame: the left is (0.4 + 0.2) / 2 = 0.3 and the right (0.2 +
    // 0.0) / 2 = 0.1. Merely dropping channels 2 and 3 would give 0.4 and 0.2 instead.
    quad.insert(quad.end(), {0.4f, 0.2f, 0.2f, 0.0f});
  }
  ASSERT_TRUE(audiotest::WriteSamples(scene.dir.File("stereo.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, stereo));
  ASSERT_TRUE(audiotest::WriteSamples(scene.dir.File("quad.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 4, quad));
  Sound* a = scene.Play(scene.dir.File("stereo.wav"), Sound::Load::Decoded);
  std::vector<float> out = Render(scene.engine, 1024);
  // The output is interleaved, so 200 and 201 are the left and right of frame 100.
  EXPECT_FLOAT_EQ(out[200], 0.5f);
  EXPECT_FLOAT_EQ(out[201], -0.25f);
  // Gone before the second sound starts, or its levels would add to those read below.
  Sound::Destroy(a);
  Sound* b = scene.Play(scene.dir.File("quad.wav"), Sound::Load::Streamed);
  out = scene.RenderStreamed(1024);
  EXPECT_FLOAT_EQ(out[200], 0.3f) << "channels 0 and 2 make the left";
  EXPECT_FLOAT_EQ(out[201], 0.1f) << "channels 1 and 3 make the right";
  Sound::Destroy(b);
}

TEST(SoundFile, LoopingStreamEqualsTheDecodedFileOverTwoLoops) {
  FileScene scene;
  std::string path = scene.dir.File("loop.flac");
  // An odd length and a frequency that doesn't fit it, so every loop seam is audible in the data.
  ASSERT_TRUE(audiotest::WriteTone(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, 2, 313.0, 0.6, 22051));
  Sound* decoded = scene.Play(path, Sound::Load::Decoded, true);
  // One pass of 22051 frames takes about 24001 output frames, so this render crosses the seam and
  // runs nearly to the end of the second pass.
  std::vector<float> fromDecoded = Render(scene.engine, 48000);
  Sound::Destroy(decoded);
  Sound* streamed = scene.Play(path, Sound::Load::Streamed, true);
  EXPECT_TRUE(streamed->IsStreamed());
  // The length is in frames of the file, not of the output, and a stream knows it without having
  // decoded everything.
  EXPECT_EQ(streamed->LengthFrames(), 22051u);
  std::vector<float> fromStream = scene.RenderStreamed(48000);
  // Bit for bit equal: the stream has to carry the resampler's position and neighbouring samples
  // over the seam and over its own refills just as the whole buffer does.
  for (size_t i = 0; i < fromDecoded.size(); ++i) ASSERT_EQ(fromStream[i], fromDecoded[i]) << "sample " << i;
  EXPECT_FALSE(streamed->AtEnd());
  EXPECT_TRUE(streamed->IsPlaying());
  Sound::Destroy(streamed);
}

TEST(SoundFile, RepeatedPlaysDecodeOnceAndTheBufferGoesWithItsLastSound) {
  FileScene scene;
  std::string path = scene.dir.File("shot.wav");
  ASSERT_TRUE(audiotest::WriteTone(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 800.0, 0.5, 441));
  std::vector<Sound*> sounds;
  // All hundred sounds exist at once and share one decoded buffer, so the file is decoded for the
  // first of them only.
  for (int i = 0; i < 100; ++i) {
    sounds.push_back(Sound::Create(scene.engine, path, Sound::Load::Decoded));
    ASSERT_NE(sounds.back(), nullptr);
    sounds.back()->AttachTo(scene.engine.Endpoint());
    sounds.back()->Start();
  }
  Render(scene.engine, 2048);
  EXPECT_EQ(scene.engine.DecodeCount(), 1u);
  for (Sound* s : sounds) Sound::Destroy(s);
  // The render and the collection both come before the next Create: the buffer has to be really
  // gone by then, or the count would stay at 1.
  Render(scene.engine, 256);
  scene.engine.CollectGarbage();
  Sound* again = Sound::Create(scene.engine, path, Sound::Load::Decoded);
  EXPECT_EQ(scene.engine.DecodeCount(), 2u) << "freed with its last user, so decoded anew";
  Sound::Destroy(again);
}

TEST(SoundFile, SeekIsDeferredAndTheEndRewindsOnStart) {
  for (Sound::Load load : {Sound::Load::Decoded, Sound::Load::Streamed}) {
    FileScene scene;
    std::string path = scene.dir.File("ramp.wav");
    std::vector<float> ramp(4800);
    // Each sample names its own frame: frame n holds (n + 1) / 8192, which a float stores exactly.
    // The + 1 keeps frame 0 from looking like silence.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i + 1) / 8192.0f;
    ASSERT_TRUE(audiotest::WriteSamples(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, ramp));
    Sound* s = scene.Play(path, load);
    scene.RenderStreamed(1000);
    EXPECT_EQ(s->CursorFrames(), 1000u);
    // A stream plays silence while its decoder seeks: one frame passes, then the ring is full again.
    float silent[2];
    auto letTheDecoderSeek = [&] {
      // A decoded sound jumps inside its buffer and has nothing to wait for; rendering the extra
      // frame would move its cursor and spoil the next check.
      if (load != Sound::Load::Streamed) return;
      scene.engine.Render(silent, 1);
      EXPECT_EQ(silent[0], 0.0f);
      EXPECT_TRUE(scene.engine.WaitForStreams());
    };
    s->SeekToFrame(3000);
    EXPECT_FALSE(s->AtEnd());
    letTheDecoderSeek();
    std::vector<float> out = scene.RenderStreamed(10);
    EXPECT_FLOAT_EQ(out[0], 3001.0f / 8192.0f) << "the next read starts at the seek target";
    // 1790 frames are left after the seek and the ten read above, so this runs over the end. The
    // cursor stays at 4800, the length, however much more is rendered.
    scene.RenderStreamed(4000);
    EXPECT_TRUE(s->AtEnd());
    EXPECT_EQ(s->CursorFrames(), 4800u);
    // Starting a sound that stands at its end rewinds it. The state is asked before any render, so
    // the answer has to take the queued start into account.
    s->Start();
    EXPECT_FALSE(s->AtEnd()) << "a queued start already leaves the end";
    EXPECT_TRUE(s->IsPlaying());
    // For a stream the rewind is a seek like any other, with the same frame of silence.
    letTheDecoderSeek();
    out = scene.RenderStreamed(10);
    EXPECT_FLOAT_EQ(out[0], 1.0f / 8192.0f) << "started again from the first frame";
    Sound::Destroy(s);
  }
}

TEST(SoundFile, BadFilesFailCleanly) {
  audiotest::TempDir dir;
  // No device is opened: loading, and failing to load, works without one.
  AudioEngine engine;
  std::ofstream(dir.File("text.wav")) << "this is not a sound, only some words in a file\n";
  std::ofstream(dir.File("empty.ogg")).flush();
  std::string flac = dir.File("full.flac");
  ASSERT_TRUE(audiotest::WriteTone(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, 440.0, 0.5, 44100));
  std::filesystem::copy_file(flac, dir.File("truncated.flac"));
  // Half of the bytes are cut off but the header stays, so the file still opens and announces its
  // full length; the missing data shows only while decoding.
  std::filesystem::resize_file(dir.File("truncated.flac"), std::filesystem::file_size(flac) / 2);
  struct Case {
    const char* name;
    // False means that the streamed load isn't checked at all, not that it must succeed.
    bool streamedFails;
  };
  for (Case c : {Case{"text.wav", true}, Case{"empty.ogg", true}, Case{"missing.wav", true},
                 Case{"truncated.flac", false}}) {
    std::string error;
    EXPECT_EQ(Sound::Create(engine, dir.File(c.name), Sound::Load::Decoded, &error), nullptr) << c.name;
    EXPECT_FALSE(error.empty()) << c.name << " gives a reason";
    if (c.streamedFails) {
      // Cleared so the reason left by the decoded attempt can't pass for one from the stream.
      error.clear();
      EXPECT_EQ(Sound::Create(engine, dir.File(c.name), Sound::Load::Streamed, &error), nullptr) << c.name;
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
  // Failed attempts don't count as decodes.
  EXPECT_EQ(engine.DecodeCount(), 0u);
}

// A float file holds whatever its writer put there: samples of 1e30, 1e4 (+80 dBFS) and NaN, decoded
// and streamed, in front of a quiet tone. The mix the device takes stays within full scale, what is
// not a number plays as silence, and the tone after them plays as it was written.
TEST(SoundFile, NoFileSampleReachesTheDevicePastFullScale) {
  const int rate = 48000;  // the engine's own, so the file's quarters are the output's
  std::vector<float> samples;
  // Four quarters of 12000 frames each: 1e30 with alternating sign, 1e4 with every third sample
  // negative, NaN, and the quiet tone. The checks below find each part by its quarter.
  for (int i = 0; i < rate / 4; ++i) samples.push_back(i % 2 ? 1e30f : -1e30f);
  for (int i = 0; i < rate / 4; ++i) samples.push_back(i % 3 ? 1e4f : -1e4f);
  for (int i = 0; i < rate / 4; ++i) samples.push_back(std::nanf(""));
  for (int i = 0; i < rate / 4; ++i) samples.push_back(0.25f * float(std::sin(2.0 * M_PI * 441.0 * i / rate)));
  for (Sound::Load load : {Sound::Load::Decoded, Sound::Load::Streamed}) {
    FileScene scene;
    const std::string path = scene.dir.File("blast.wav");
    ASSERT_TRUE(audiotest::WriteSamples(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 1, samples));
    Sound* blast = scene.Play(path, load);
    ASSERT_NE(blast, nullptr);
    blast->SetVolume(4.0f);  // a loud voice on top: the device still gets full scale at most
    const std::vector<float> out = scene.RenderStreamed(rate);
    const char* how = load == Sound::Load::Decoded ? "decoded" : "streamed";
    float peak = 0.0f;
    for (float v : out) {
      // Has to come before the peak: std::max keeps its first argument when the second is NaN, so
      // a NaN would pass the peak check unseen.
      ASSERT_TRUE(std::isfinite(v)) << how;
      peak = std::max(peak, std::abs(v));
    }
    EXPECT_LE(peak, 1.0f) << how;
    const size_t q = rate / 4;
    // Leaves 64 frames free at either end, where the resampler may still touch the neighbouring
    // quarters.
    EXPECT_LT(audiotest::Rms(out, 2 * q + 64, 3 * q - 64, 0), 1e-6) << how << ": NaN is silence";
    // The tone, 0.25 x 4, played as written: a sine just within full scale, not clipped flat.
    const double tone = audiotest::Rms(out, 3 * q + 256, 4 * q - 256, 0);
    // A full-scale sine has an RMS of 0.707. Without the volume of 4 it would be 0.177, below the
    // lower bound, and a tone clipped towards a square wave would approach 1, above the upper one.
    EXPECT_GT(tone, 0.5) << how;
    EXPECT_LT(tone, 0.72) << how;
  }
}

}  // namespace
}  // namespace qs
