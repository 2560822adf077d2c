// Level sounds and one-shots on the offline device: the sound-source table from a written level,
// files that won't load, the voice operations and their bad ids, one-shots and their pruning.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "AudioTestSupport.h"
#include "app/core/Camera.h"
#include "audio/AudioComponents.h"
#include "audio/AudioSystem.h"
#include "audio/AudioTestHook.h"
#include "audio/AudioVoice.h"
#include "audio/engine/AudioEngine.h"
#include "scene/Scene.h"
#include "support/LevelBuilder.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

// The tones are written as float samples, so their level isn't rounded to 16-bit steps.
constexpr int kWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// A level of named nodes, each with its extras, loaded into a scene.
struct Level {
  // The sound files have to be written into this directory too, because a node's qs_sound names a
  // file relative to the level.
  audiotest::TempDir dir;
  test::LevelBuilder builder;
  Scene scene;

  // Nodes are only collected in the builder here. They reach the scene when Load writes the file,
  // so every Node call has to come before Load.
  void Node(const std::string& name, const std::string& extras, glm::vec3 at = glm::vec3(0.0f)) {
    builder.AddNode({.name = name, .translation = at, .extras = extras});
  }
  // Returns false if either step fails, and a level that could not be written is never loaded.
  bool Load() {
    const std::string path = dir.File("level.glb");
    return builder.Write(path) && scene.Load(path);
  }
  // Usable only after Load, and only for a node that has a sound source. The reference points into
  // the registry, so it shows the voice id that StartLevel writes later.
  SoundSource& Source(const std::string& name) {
    return scene.registry.Get<SoundSource>(scene.FindByName(name));
  }
};

// A source without a voice holds -1, which turns into a huge index. at() then throws, where
// operator[] would read outside the vector.
const Voice& VoiceOf(const AudioSystem& audio, const SoundSource& source) {
  return AudioTestHook::EntityVoices(audio).at(size_t(source.voice));
}

TEST(AudioVoices, SoundSourcesBecomeVoicesByTheTable) {
  Level level;
  ASSERT_TRUE(audiotest::WriteTone(level.dir.File("tone.wav"), kWav, 44100, 1, 440.0, 0.5, 44100));
  const std::string tone = "\"qs_sound\": \"tone.wav\"";
  level.Node("CueOnly", R"({"qs_sound_cue": "door"})");
  level.Node("Bed", "{" + tone + R"(, "qs_sound_loop": true, "qs_sound_spatial": false})");
  level.Node("LoopSpatial", "{" + tone + R"(, "qs_sound_loop": true})");
  level.Node("Master", "{" + tone + R"(, "qs_sound_bus": "master"})");
  level.Node("Music2", "{" + tone + R"(, "qs_sound_bus": "music2"})");
  level.Node("Music", "{" + tone + R"(, "qs_sound_bus": "Music", "qs_sound_spatial": false})");
  level.Node("Ten", "{" + tone + R"(, "qs_sound_radius": 10})", glm::vec3(3.0f, 1.0f, -2.0f));
  level.Node("One", "{" + tone + R"(, "qs_sound_radius": 1})");
  // Scene extras are part of the written file, so they too must be set before Load.
  level.builder.SetSceneExtras(R"({"qs_reverb_default": "hall"})");
  ASSERT_TRUE(level.Load());

  AudioSystem audio;
  ASSERT_TRUE(AudioTestHook::InitOffline(audio));
  audio.StartLevel(level.scene);
  EXPECT_EQ(AudioTestHook::DefaultReverb(audio), "hall");
  // Eight nodes are added and CueOnly names no file, which leaves seven voices.
  EXPECT_EQ(AudioTestHook::EntityVoices(audio).size(), 7u);
  EXPECT_EQ(level.Source("CueOnly").voice, -1) << "a cue without a file makes no voice";

  // With no bus named, the looping flat source goes to Ambience and the looping spatial one to
  // Effects. "master" and the unknown "music2" fall back to Effects, while "Music" is accepted
  // whatever its case. Only the source that is both looping and flat is streamed.
  const struct {
    const char* node;
    Bus bus;
    bool streamed, spatial, looping;
  } cases[] = {
      {"Bed", Bus::Ambience, true, false, true},        {"LoopSpatial", Bus::Effects, false, true, true},
      {"Master", Bus::Effects, false, true, false},     {"Music2", Bus::Effects, false, true, false},
      {"Music", Bus::Music, false, false, false},
  };
  for (const auto& c : cases) {
    const SoundSource& source = level.Source(c.node);
    ASSERT_GE(source.voice, 0) << c.node;
    const Voice& voice = VoiceOf(audio, source);
    EXPECT_EQ(voice.bus, c.bus) << c.node;
    EXPECT_EQ(voice.sound->IsStreamed(), c.streamed) << c.node;
    EXPECT_EQ(voice.spatial, c.spatial) << c.node;
    EXPECT_EQ(voice.sound->IsSpatialized(), c.spatial) << c.node;
    EXPECT_EQ(voice.lowpass != nullptr, c.spatial) << c.node << ": spatial voices have their own filter";
    EXPECT_EQ(voice.sound->IsLooping(), c.looping) << c.node;
    EXPECT_EQ(voice.entity, level.scene.FindByName(c.node)) << c.node;
  }

  const Voice& ten = VoiceOf(audio, level.Source("Ten"));
  // The near distance is a quarter of the radius, 10 / 4 = 2.5, and the far distance is four times
  // it, 4 x 10 = 40.
  EXPECT_FLOAT_EQ(ten.sound->MinDistance(), 2.5f);
  EXPECT_FLOAT_EQ(ten.sound->MaxDistance(), 40.0f);
  const AudioVec3 at = ten.sound->Position();
  EXPECT_FLOAT_EQ(at.x, 3.0f);
  EXPECT_FLOAT_EQ(at.y, 1.0f);
  EXPECT_FLOAT_EQ(at.z, -2.0f);
  const Voice& one = VoiceOf(audio, level.Source("One"));
  // A quarter of radius 1 would be 0.25, so the near distance is raised to a floor of 0.5. The far
  // distance is still 4 x 1 = 4.
  EXPECT_FLOAT_EQ(one.sound->MinDistance(), 0.5f);
  EXPECT_FLOAT_EQ(one.sound->MaxDistance(), 4.0f);

  // The ids are dense, in the order the voices were made.
  std::vector<bool> seen(AudioTestHook::EntityVoices(audio).size(), false);
  // Each source marks the slot of its id, and at() throws on an id past the end. Sources without a
  // voice are skipped.
  level.scene.registry.View<SoundSource>().Each([&seen](Entity, SoundSource& s) {
    if (s.voice >= 0) seen.at(size_t(s.voice)) = true;
  });
  // Seven marked slots out of seven mean that no id is shared and none is left out.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 7);

  audio.StartLevel(level.scene);  // a level start again replaces the voices
  // Adding to the old voices instead of replacing them would give fourteen here.
  EXPECT_EQ(AudioTestHook::EntityVoices(audio).size(), 7u);
}

TEST(AudioVoices, ASpatialVoiceIsAtFullLevelInsideAQuarterOfItsRadius) {
  const std::string keys = R"({"qs_sound": "tone.wav", "qs_sound_autoplay": true, "qs_sound_radius": 10})";
  // Radius 10 gives a near distance of 2.5 and a far one of 40. Between them the gain is 2.5 /
  // distance: at 5 it is 1/2, or -6.02 dB, and at 40 it is 1/16, or -24.08 dB. Beyond 40 the level
  // stays where it is, so 80 gives the same result.
  const struct {
    float distance;
    double db;  // against the source at the listener
  } cases[] = {{0.0f, 0.0}, {2.4f, 0.0}, {5.0f, -6.02}, {40.0f, -24.08}, {80.0f, -24.08}};
  // Set by the row with distance 0, which therefore has to stay first in the table.
  double reference = 0.0;
  for (const auto& c : cases) {
    Level one;
    ASSERT_TRUE(audiotest::WriteTone(one.dir.File("tone.wav"), kWav, 48000, 1, 440.0, 0.5, 48000));
    one.Node("S", keys, glm::vec3(0.0f, 0.0f, -c.distance));  // straight ahead of the listener
    ASSERT_TRUE(one.Load());
    AudioSystem audio;
    ASSERT_TRUE(AudioTestHook::InitOffline(audio));
    AudioEngine* engine = AudioTestHook::Engine(audio);
    // The listener faces down -z, where the sources are placed, so the rows differ in distance and
    // not in direction.
    engine->SetListenerDirection({0.0f, 0.0f, -1.0f});
    audio.StartLevel(one.scene);
    const std::vector<float> out = AudioTestHook::Render(audio, 19200);
    // Only the second half of the render is measured, to leave out the start of the sound.
    const double rms = audiotest::Rms(out, 9600, 19200, 0);
    if (c.distance == 0.0f) reference = rms;
    ASSERT_GT(reference, 0.0);
    EXPECT_NEAR(audiotest::Db(rms / reference), c.db, 0.1) << c.distance;
  }
}

TEST(AudioVoices, FilesThatWontLoadAreLoggedOnceAndTheLevelGoesOn) {
  Level level;
  ASSERT_TRUE(audiotest::WriteTone(level.dir.File("good.wav"), kWav, 44100, 1, 440.0, 0.5, 44100));
  std::ofstream(level.dir.File("text.wav")) << "this is not a sound file, only text in a .wav name\n";
  // The unnamed stream is destroyed at the end of the statement, which leaves an empty file on
  // disk.
  std::ofstream(level.dir.File("empty.ogg"));
  ASSERT_TRUE(audiotest::WriteTone(level.dir.File("whole.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, 440.0,
                                   0.5, 44100));
  // Cutting the file in half keeps its valid FLAC header but loses the later audio, so this file
  // fails differently from the text and empty ones.
  std::filesystem::resize_file(level.dir.File("whole.flac"), std::filesystem::file_size(level.dir.File("whole.flac")) / 2);
  const char* bad[] = {"text.wav", "empty.ogg", "whole.flac", "missing.wav"};
  // The nodes are named after their files, so the loop below can find both by one string.
  // missing.wav is never written.
  for (const char* file : bad) level.Node(file, std::string(R"({"qs_sound": ")") + file + "\"}");
  level.Node("Good", R"({"qs_sound": "good.wav"})");
  ASSERT_TRUE(level.Load());

  AudioSystem audio;
  ASSERT_TRUE(AudioTestHook::InitOffline(audio));
  test::LogCapture log;
  audio.StartLevel(level.scene);
  for (const char* file : bad) {
    // The count must be exactly 1: a file that fails may neither pass in silence nor be reported
    // twice.
    EXPECT_EQ(log.Count("Could not load sound " + level.dir.File(file)), 1) << file;
    EXPECT_EQ(level.Source(file).voice, -1) << file;
  }
  // The four bad files come first in the level yet use up no ids, so the good one gets 0.
  EXPECT_EQ(level.Source("Good").voice, 0) << "the level goes on";
  ASSERT_EQ(AudioTestHook::EntityVoices(audio).size(), 1u);

  log.Clear();
  audio.PlayOneShot(level.dir.File("missing.wav"), 1.0f, nullptr, Bus::Effects);
  // The level start already failed on this file, but a new request for it is logged again.
  EXPECT_EQ(log.Count("Could not load sound " + level.dir.File("missing.wav")), 1);
  EXPECT_TRUE(AudioTestHook::OneShots(audio).empty());
}

TEST(AudioVoices, VoiceOperationsAndTheirBadIds) {
  Level level;
  ASSERT_TRUE(audiotest::WriteTone(level.dir.File("tone.wav"), kWav, 48000, 1, 440.0, 0.5, 48000 * 2));
  level.Node("Flat", R"({"qs_sound": "tone.wav", "qs_sound_spatial": false, "qs_sound_autoplay": true})");
  level.Node("Placed", R"({"qs_sound": "tone.wav", "qs_sound_autoplay": true})");
  ASSERT_TRUE(level.Load());
  AudioSystem audio;
  ASSERT_TRUE(AudioTestHook::InitOffline(audio));
  audio.StartLevel(level.scene);
  const int flat = level.Source("Flat").voice;
  const int placed = level.Source("Placed").voice;
  // The filter meters measure what passes through them, so some sound must be rendered before
  // VoiceLevel can show anything.
  AudioTestHook::Render(audio, 9600);
  EXPECT_TRUE(audio.IsVoicePlaying(flat));
  EXPECT_EQ(audio.VoiceLevel(flat), 0.0f) << "a non-spatial voice has no filter to meter";
  EXPECT_GT(audio.VoiceLevel(placed), 0.1f) << "a spatial one meters through its own filter";

  // A voice's own pitch is held between 0.05 and 8, and the limited value is what gets stored.
  const struct {
    float asked, stored;
  } pitches[] = {{0.01f, 0.05f}, {20.0f, 8.0f}, {1.5f, 1.5f}};
  for (const auto& p : pitches) {
    audio.SetVoicePitch(flat, p.asked);
    EXPECT_FLOAT_EQ(AudioTestHook::EntityVoices(audio)[flat].pitch, p.stored) << p.asked;
    EXPECT_FLOAT_EQ(AudioTestHook::EntityVoices(audio)[flat].sound->Pitch(), p.stored) << p.asked;
  }
  audio.SetTimeScale(0.25f);
  audio.SetVoicePitch(flat, 1.5f);
  // The scale 0.25 gives a factor of 0.5, and 1.5 x 0.5 = 0.75 reaches the sound.
  EXPECT_FLOAT_EQ(AudioTestHook::EntityVoices(audio)[flat].sound->Pitch(), 0.75f) << "times the time-scale factor";

  audio.SetVoiceVolume(flat, -2.0f);
  // A negative volume is raised to 0.
  EXPECT_EQ(AudioTestHook::EntityVoices(audio)[flat].sound->Volume(), 0.0f);
  EXPECT_EQ(level.Source("Flat").volume, 1.0f) << "the source keeps its volume";
  audio.StopVoice(flat);
  EXPECT_FALSE(audio.IsVoicePlaying(flat));

  // The level has voices 0 and 1, so these are the id of a source without a voice, the first id
  // past the end, and one far beyond it.
  for (int bad : {-1, 2, 1000}) {
    audio.PlayEntityVoice(bad, true);
    audio.StopVoice(bad);
    audio.SetVoicePitch(bad, 2.0f);
    audio.SetVoiceVolume(bad, 2.0f);
    EXPECT_FALSE(audio.IsVoicePlaying(bad)) << bad;
    EXPECT_EQ(audio.VoiceLevel(bad), 0.0f) << bad;
  }
  EXPECT_TRUE(audio.IsVoicePlaying(placed)) << "bad ids touch no voice";
}

TEST(AudioVoices, PlayingAVoiceAgainRestartsItOnlyFromTheStart) {
  Level level;
  ASSERT_TRUE(audiotest::WriteTone(level.dir.File("tone.wav"), kWav, 48000, 1, 440.0, 0.5, 48000 * 2));
  level.Node("S", R"({"qs_sound": "tone.wav", "qs_sound_spatial": false})");
  ASSERT_TRUE(level.Load());
  AudioSystem audio;
  ASSERT_TRUE(AudioTestHook::InitOffline(audio));
  audio.StartLevel(level.scene);
  const int id = level.Source("S").voice;
  const Sound* sound = AudioTestHook::EntityVoices(audio)[id].sound;
  EXPECT_FALSE(audio.IsVoicePlaying(id)) << "no autoplay";
  audio.PlayEntityVoice(id, false);
  AudioTestHook::Render(audio, 24000);
  // The margin of 1024 frames allows for the cursor not standing exactly at the number of frames
  // rendered.
  EXPECT_NEAR(double(sound->CursorFrames()), 24000.0, 1024.0);

  audio.PlayEntityVoice(id, false);  // already playing: left alone
  AudioTestHook::Render(audio, 4800);
  // 24000 + 4800 = 28800; a restart would have put the cursor near 4800.
  EXPECT_NEAR(double(sound->CursorFrames()), 28800.0, 1024.0);

  audio.PlayEntityVoice(id, true);
  AudioTestHook::Render(audio, 4800);
  EXPECT_NEAR(double(sound->CursorFrames()), 4800.0, 1024.0) << "from the start";

  // The cursor is near 4800 and the file has 96000 frames, so this render is sure to pass the end.
  AudioTestHook::Render(audio, 96000);  // past its end
  EXPECT_FALSE(audio.IsVoicePlaying(id));
  EXPECT_EQ(AudioTestHook::EntityVoices(audio).size(), 1u) << "a finished voice stays";
  // The flag is false here, so a finished voice goes back to its start even when no restart is
  // asked for.
  audio.PlayEntityVoice(id, false);
  const std::vector<float> out = AudioTestHook::Render(audio, 9600);
  EXPECT_GT(audiotest::Rms(out, 0, 9600, 0), 0.3) << "a finished voice plays again from its start";
}

TEST(AudioVoices, OneShotsPlayOnTheirBusAndArePrunedInOrder) {
  audiotest::TempDir dir;
  ASSERT_TRUE(audiotest::WriteTone(dir.File("long.wav"), kWav, 48000, 1, 440.0, 0.5, 48000));
  ASSERT_TRUE(audiotest::WriteTone(dir.File("short.wav"), kWav, 48000, 1, 440.0, 0.5, 4800));
  AudioSystem audio;
  audio.PlayOneShot(dir.File("long.wav"), 1.0f, nullptr, Bus::Effects);
  EXPECT_TRUE(AudioTestHook::OneShots(audio).empty()) << "nothing before Init";
  ASSERT_TRUE(AudioTestHook::InitOffline(audio));

  audio.PlayOneShot(dir.File("long.wav"), 1.0f, nullptr, Bus::Master);
  AudioTestHook::Render(audio, 9600);
  ASSERT_EQ(AudioTestHook::OneShots(audio).size(), 1u);
  EXPECT_EQ(AudioTestHook::OneShots(audio)[0].bus, Bus::Effects) << "master plays on effects";
  // The bus filters meter what runs through them, so this shows where the sound really went, not
  // just the bus stored in the voice.
  EXPECT_GT(LowpassNode::Level(AudioTestHook::BusNode(audio, Bus::Effects)), 0.1f) << "heard through effects";
  EXPECT_EQ(LowpassNode::Level(AudioTestHook::BusNode(audio, Bus::Music)), 0.0f);

  const glm::vec3 at(0.0f, 0.0f, -20.0f);
  audio.PlayOneShot(dir.File("short.wav"), 1.0f, &at, Bus::Voice);
  audio.PlayOneShot(dir.File("long.wav"), 0.5f, nullptr, Bus::Music);
  audio.PlayOneShot(dir.File("long.wav"), 0.5f, nullptr, Bus::Ambience);
  // This refers to the system's own list, so the size checks after each Update see the pruning
  // directly.
  const std::vector<Voice>& shots = AudioTestHook::OneShots(audio);
  ASSERT_EQ(shots.size(), 4u);
  EXPECT_TRUE(shots[1].spatial);
  EXPECT_NE(shots[1].lowpass, nullptr);
  EXPECT_FLOAT_EQ(shots[1].sound->MinDistance(), 1.0f) << "a one-shot keeps the engine's distances";
  EXPECT_FALSE(shots[2].spatial);
  EXPECT_FALSE(shots[2].sound->IsSpatialized());
  // The sounds are remembered by pointer because pruning the second shot moves the later ones down
  // by one index.
  const Sound* first = shots[0].sound;
  const Sound* third = shots[2].sound;
  const Sound* last = shots[3].sound;

  Scene scene;
  Camera camera;
  // The short file has 4800 frames and is over after this render. The first long shot has played
  // 19200 of its 48000 and the other two 9600, so they go on.
  AudioTestHook::Render(audio, 9600);  // the short one ends
  // Finished shots stay in the list until Update runs; rendering alone doesn't remove them.
  audio.Update(scene, camera.position, glm::vec3(0.0f, 0.0f, -1.0f), 0.2f, nullptr);
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_EQ(shots[0].sound, first);
  EXPECT_EQ(shots[1].sound, third) << "the others keep their order";
  EXPECT_EQ(shots[2].sound, last);

  // This brings the first long shot to 67200 frames and the other two to 57600, all past the end
  // at 48000.
  AudioTestHook::Render(audio, 48000);
  audio.Update(scene, camera.position, glm::vec3(0.0f, 0.0f, -1.0f), 1.0f, nullptr);
  EXPECT_TRUE(shots.empty());
}

TEST(AudioVoices, WithoutADeviceTheLevelStartSetsOnlyTheSettings) {
  Level level;
  ASSERT_TRUE(audiotest::WriteTone(level.dir.File("tone.wav"), kWav, 44100, 1, 440.0, 0.5, 4410));
  level.Node("S", R"({"qs_sound": "tone.wav", "qs_sound_autoplay": true})");
  level.builder.SetSceneExtras(R"({"qs_reverb_default": "cave"})");
  ASSERT_TRUE(level.Load());
  AudioSystem audio;  // never initialised
  // Without an engine the level start still reads the scene's reverb setting, but it makes no
  // voices, not even for a source set to autoplay.
  audio.StartLevel(level.scene);
  EXPECT_EQ(AudioTestHook::DefaultReverb(audio), "cave");
  EXPECT_TRUE(AudioTestHook::EntityVoices(audio).empty());
  EXPECT_EQ(level.Source("S").voice, -1);
  // Id 0 would be the first voice of a running system, but the list is empty here, so it has to be
  // treated like any other bad id.
  audio.PlayEntityVoice(0, true);
  EXPECT_FALSE(audio.IsVoicePlaying(0));
}

}  // namespace
}  // namespace qs
