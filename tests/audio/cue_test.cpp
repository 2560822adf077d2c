// Cues: picks in sequence, shuffled and by weight, the seeded draws against a reference, the
// volume and pitch clamps, the cooldown and the limit of plays sounding, bad clips and names, and
// the level's cues from its world settings.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <map>
#include <random>
#include <string>

#include "AudioTestSupport.h"
#include "audio/AudioSystem.h"
#include "audio/AudioTestHook.h"
#include "audio/AudioVoice.h"
#include "audio/engine/AudioEngine.h"
#include "scene/Scene.h"
#include "support/LevelBuilder.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

// Plays cues through DefineCue and PlayCue, then reads the result back from CueStats, whose last
// list holds one entry per layer of the latest play. The tests of picking, volume and pitch run
// without a device, because picks and statistics are kept without one. Tests that need sounds,
// decoding or passing time use CueRig, whose offline device moves the audio clock as Step renders.
// Cue builds the definitions, and Plays turns a run of plays into the list of picked files.
constexpr int kWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// Sets the name, pick and clips and leaves the other fields at CueDef's defaults. A test changes
// volume, cooldown and the like on the returned copy before it calls DefineCue.
CueDef Cue(const std::string& name, const std::string& pick, std::vector<CueClip> clips) {
  CueDef cue;
  cue.name = name;
  cue.pick = pick;
  cue.clips = std::move(clips);
  return cue;
}

// The files a cue's plays start, one per play (single-layer cues).
std::vector<std::string> Plays(AudioSystem& audio, const std::string& name, int count) {
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so can't be
    // used in a function that returns one.
    EXPECT_TRUE(audio.PlayCue(name, nullptr, 1.0f));
    // Read right after each play, since the next play replaces last. at(0) throws on an empty list
    // instead of reading past it.
    files.push_back(audio.CueStats(name).last.at(0).file);
  }
  return files;
}

TEST(Cues, SequencePlaysInOrderAndStartsAgainWhenRedefined) {
  AudioSystem audio;  // picks and statistics need no device
  const CueDef cue = Cue("steps", "sequence", {{"1"}, {"2"}, {"3"}});
  audio.DefineCue(cue);
  // Five plays stop in mid-sequence: the next pick would be "3". So the "1" that follows the
  // redefinition can only come from a restart.
  EXPECT_EQ(Plays(audio, "steps", 5), (std::vector<std::string>{"1", "2", "3", "1", "2"}));
  audio.DefineCue(cue);
  EXPECT_EQ(Plays(audio, "steps", 2), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(audio.CueStats("steps").plays, 7) << "statistics survive a redefinition";
}

TEST(Cues, ShuffleNeverRepeatsUnlessThereIsOneClip) {
  AudioSystem audio;
  audio.DefineCue(Cue("two", "shuffle", {{"a"}, {"b"}}));
  audio.DefineCue(Cue("one", "shuffle", {{"a"}}));
  const std::vector<std::string> two = Plays(audio, "two", 20);
  // With two clips, never repeating means strict alternation, which holds whatever is drawn, so no
  // seed is needed.
  for (size_t i = 1; i < two.size(); ++i) EXPECT_NE(two[i], two[i - 1]) << i;
  for (const std::string& file : Plays(audio, "one", 5)) EXPECT_EQ(file, "a");
}

TEST(Cues, WeightsSetHowOftenAClipIsPickedAndPickNamesAreExact) {
  AudioSystem audio;
  // The fixed seed gives the same 4000 picks on each run, so the tolerance on the ratio below
  // can't fail by chance now and then.
  audio.SeedCues(1234);
  audio.DefineCue(Cue("weighted", "random", {{"heavy", 1, 3.0f}, {"light", 1, 1.0f}}));
  std::map<std::string, int> counts;
  for (const std::string& file : Plays(audio, "weighted", 4000)) ++counts[file];
  // Weights 3 and 1 should give about 3000 and 1000 picks. The division is done in double, so a
  // light count of 0 would give infinity and a failed check, not a crash.
  EXPECT_NEAR(double(counts["heavy"]) / counts["light"], 3.0, 0.3);

  // A weight of 0 is never picked; a pick written in another case is plain weighted, so the
  // weightless clip never comes even where "sequence" or "shuffle" would have had it every other play.
  for (const char* pick : {"random", "Sequence", "SHUFFLE"}) {
    audio.DefineCue(Cue("zero", pick, {{"one", 1, 1.0f}, {"never", 1, 0.0f}}));
    for (const std::string& file : Plays(audio, "zero", 500)) ASSERT_EQ(file, "one") << pick;
  }
}

// The reference draw: the top 24 bits of the next output.
double Draw(std::mt19937& random) { return double(random() >> 8) / 16777216.0; }

TEST(Cues, SeededPlaysMatchAReferenceDrawnInLayerOrder) {
  AudioSystem audio;
  // The layers are mixed up on purpose: draws must go by layer number, 1 before 2, while clips
  // inside a layer keep the order they have here.
  CueDef cue = Cue("hit", "weighted", {{"l2a", 2, 1.0f}, {"l1a", 1, 2.0f}, {"l1b", 1, 0.5f}, {"l2b", 2, 4.0f}});
  cue.volume = 0.8f;
  cue.volume_variance = 0.3f;
  cue.pitch = 1.1f;
  cue.pitch_variance = 0.2f;
  audio.DefineCue(cue);
  // From here both generators must use up the same number of outputs. A play takes six, three for
  // each layer, and one draw more or less would shift every later play.
  audio.SeedCues(77);

  std::mt19937 reference(77);
  const struct {
    int layer;
    const char* first;
    float firstWeight;
    const char* second;
    float secondWeight;
  } layers[] = {{1, "l1a", 2.0f, "l1b", 0.5f}, {2, "l2a", 1.0f, "l2b", 4.0f}};
  for (int play = 0; play < 50; ++play) {
    ASSERT_TRUE(audio.PlayCue("hit", nullptr, 0.5f));
    const std::vector<CueLastClip> last = audio.CueStats("hit").last;
    ASSERT_EQ(last.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const auto& l = layers[i];
      // The draw is scaled to the layer's total weight, and the first clip wins up to and
      // including its own weight. In layer 1 the total is 2.5: a draw of 0.5 gives 1.25 and picks
      // l1a, while 0.9 gives 2.25, above 2, and picks l1b.
      const double r = Draw(reference) * (l.firstWeight + l.secondWeight);
      const std::string file = r - l.firstWeight <= 0.0 ? l.first : l.second;
      // Volume is drawn before pitch. Separate statements fix that order, which C++ would not do
      // for two calls inside one expression.
      const double u1 = Draw(reference);
      const double u2 = Draw(reference);
      EXPECT_EQ(last[i].layer, l.layer);
      EXPECT_EQ(last[i].file, file) << play;
      // The variance spreads the factor evenly around 1: a draw of 0 gives 0.7 and a draw near 1
      // gives almost 1.3. The cue's 0.8 and the 0.5 passed to PlayCue multiply it, so the volume
      // lies between 0.28 and 0.52.
      EXPECT_NEAR(last[i].volume, (0.3 * (2.0 * u1 - 1.0) + 1.0) * 0.8 * 0.5, 1e-5) << play;
      EXPECT_NEAR(last[i].pitch, (0.2 * (2.0 * u2 - 1.0) + 1.0) * 1.1, 1e-5) << play;
    }
  }
}

TEST(Cues, PitchAndVolumeStayInTheirRanges) {
  AudioSystem audio;
  CueDef wide = Cue("wide", "shuffle", {{"a"}});
  wide.pitch_variance = 0.5f;
  // The factor is 4u - 1 for a draw u, which is negative for u below 0.25, so about a quarter of
  // the plays need the clamp at 0.
  wide.volume_variance = 2.0f;
  audio.DefineCue(wide);
  // Both start at the wrong end, so the first play replaces them.
  float low = 8.0f, high = 0.0f;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(audio.PlayCue("wide", nullptr, 1.0f));
    const CueLastClip clip = audio.CueStats("wide").last.at(0);
    EXPECT_GE(clip.volume, 0.0f);
    low = std::min(low, clip.pitch);
    high = std::max(high, clip.pitch);
  }
  EXPECT_GE(low, 0.5f);
  EXPECT_LE(high, 1.5f);
  // The factor is 0.5 + u, so this needs one draw below 0.1 in 400 plays. Without these two checks
  // a pitch stuck at 1 would pass the bounds above.
  EXPECT_LT(low, 0.6f) << "the draws cover the range";
  EXPECT_GT(high, 1.4f);

  CueDef fast = Cue("fast", "shuffle", {{"a"}});
  fast.pitch = 10.0f;
  audio.DefineCue(fast);
  ASSERT_TRUE(audio.PlayCue("fast", nullptr, 1.0f));
  EXPECT_FLOAT_EQ(audio.CueStats("fast").last.at(0).pitch, 8.0f);
}

TEST(Cues, AnUndefinedCueTouchesNothing) {
  AudioSystem audio;
  EXPECT_FALSE(audio.HasCue("none"));
  EXPECT_FALSE(audio.PlayCue("none", nullptr, 1.0f));
  // Statistics of an unknown name come back as zeros. The last check makes sure that the lookup,
  // unlike a map's operator[], doesn't add the name.
  const CueStatsInfo stats = audio.CueStats("none");
  EXPECT_EQ(stats.plays, 0);
  EXPECT_EQ(stats.skipped, 0);
  EXPECT_EQ(stats.playing, 0);
  EXPECT_TRUE(stats.last.empty());
  EXPECT_FALSE(audio.HasCue("none")) << "asking made no entry";
}

TEST(Cues, WithoutSoundACooldownLetsOnePlayThrough) {
  AudioSystem audio;  // the audio clock stands still without a device
  CueDef cue = Cue("door", "shuffle", {{"a"}});
  cue.cooldown = 0.5f;
  audio.DefineCue(cue);
  EXPECT_TRUE(audio.PlayCue("door", nullptr, 1.0f));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(audio.PlayCue("door", nullptr, 1.0f));
  // A refused play counts as skipped and not as a play, so the four calls split into 1 and 3.
  EXPECT_EQ(audio.CueStats("door").plays, 1);
  EXPECT_EQ(audio.CueStats("door").skipped, 3);
}

// An AudioSystem on the offline device with a folder for its clips. Members are destroyed in
// reverse order, so dir outlives the audio system that uses its files.
struct CueRig {
  audiotest::TempDir dir;
  AudioSystem audio;
  Scene scene;
  bool Init() { return AudioTestHook::InitOffline(audio); }
  // Writes a mono tone and returns its full path, ready to be a clip's file. The length is cut to
  // whole frames: 0.1 s is 4800.
  std::string Tone(const std::string& name, double seconds) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(audiotest::WriteTone(path, kWav, 48000, 1, 440.0, 0.3, int64_t(seconds * 48000)));
    return path;
  }
  void Step(float dt) {
    // Rendering comes first, so that Update sees the clock already moved on and the sounds that
    // ended in this step.
    AudioTestHook::Render(audio, uint32_t(dt * 48000));
    audio.Update(scene, glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -1.0f), dt, nullptr);
  }
};

TEST(Cues, TheCooldownRunsOnTheAudioClock) {
  CueRig rig;
  ASSERT_TRUE(rig.Init());
  CueDef cue = Cue("door", "shuffle", {{rig.Tone("door.wav", 0.1)}});
  cue.cooldown = 0.5f;
  rig.audio.DefineCue(cue);
  EXPECT_TRUE(rig.audio.PlayCue("door", nullptr, 1.0f));
  rig.Step(0.3f);
  EXPECT_FALSE(rig.audio.PlayCue("door", nullptr, 1.0f));
  EXPECT_EQ(rig.audio.CueStats("door").skipped, 1);
  rig.Step(0.25f);
  // 0.55 s after the first play the 0.5 s are over. The refused try at 0.3 s must not restart the
  // cooldown, or it would last until 0.8 s.
  EXPECT_TRUE(rig.audio.PlayCue("door", nullptr, 1.0f));
  EXPECT_EQ(rig.audio.CueStats("door").plays, 2);
}

TEST(Cues, MaxInstancesCountsPlaysSoundingOverTheLayers) {
  CueRig rig;
  ASSERT_TRUE(rig.Init());
  CueDef cue = Cue("shot", "shuffle", {{rig.Tone("long.wav", 2.0), 1}, {rig.Tone("short.wav", 0.1), 2}});
  cue.max_instances = 2;
  rig.audio.DefineCue(cue);
  const glm::vec3 at(3.0f, 0.0f, 0.0f);
  EXPECT_TRUE(rig.audio.PlayCue("shot", &at, 1.0f));
  EXPECT_TRUE(rig.audio.PlayCue("shot", nullptr, 1.0f));
  ASSERT_EQ(AudioTestHook::OneShots(rig.audio).size(), 4u) << "every layer sounds";
  EXPECT_EQ(AudioTestHook::OneShots(rig.audio)[0].cue, "shot");
  EXPECT_TRUE(AudioTestHook::OneShots(rig.audio)[0].spatial);
  // Each play adds two sounds, so index 2 is the first one of the second play, which was given no
  // position.
  EXPECT_FALSE(AudioTestHook::OneShots(rig.audio)[2].spatial);
  EXPECT_EQ(rig.audio.CueStats("shot").playing, 4);
  // The limit works on sounds divided by layers: 4 sounds over 2 layers are 2 plays, which reaches
  // max_instances.
  EXPECT_FALSE(rig.audio.PlayCue("shot", nullptr, 1.0f));
  EXPECT_EQ(rig.audio.CueStats("shot").skipped, 1);
  // The short layer ends: two long ones left are one play sounding.
  for (int i = 0; i < 20; ++i) rig.Step(0.02f);
  // After 0.4 s the 0.1 s clips are over and the 2 s clips still sound.
  EXPECT_EQ(rig.audio.CueStats("shot").playing, 2);
  // Both earlier plays still have their long clip sounding, but 2 sounds over 2 layers count as
  // one play, below the limit of 2.
  EXPECT_TRUE(rig.audio.PlayCue("shot", nullptr, 1.0f));
  EXPECT_EQ(rig.audio.CueStats("shot").plays, 3);
}

TEST(Cues, ACuePlayedEveryFrameDecodesItsClipOnce) {
  CueRig rig;
  ASSERT_TRUE(rig.Init());
  rig.audio.DefineCue(Cue("rain", "shuffle", {{rig.Tone("rain.wav", 1.0)}}));
  const uint64_t before = AudioTestHook::Engine(rig.audio)->DecodeCount();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(rig.audio.PlayCue("rain", nullptr, 0.1f));
    rig.Step(0.01f);
  }
  EXPECT_EQ(AudioTestHook::Engine(rig.audio)->DecodeCount(), before + 1);
  // The 50 steps cover 0.5 s of a 1 s clip, so no sound has ended and all of them share the one
  // decoding.
  EXPECT_EQ(rig.audio.CueStats("rain").playing, 50);
}

TEST(Cues, AClipThatWontLoadStillCountsThePlay) {
  CueRig rig;
  ASSERT_TRUE(rig.Init());
  const std::string missing = rig.dir.File("missing.wav");
  rig.audio.DefineCue(Cue("bad", "shuffle", {{missing}}));
  test::LogCapture log;
  // True means that the cue was let through, not that a sound started: the play is counted and its
  // pick recorded, but no one-shot is left behind.
  EXPECT_TRUE(rig.audio.PlayCue("bad", nullptr, 1.0f));
  EXPECT_TRUE(log.Contains("Could not load sound " + missing));
  EXPECT_EQ(rig.audio.CueStats("bad").plays, 1);
  ASSERT_EQ(rig.audio.CueStats("bad").last.size(), 1u);
  EXPECT_EQ(rig.audio.CueStats("bad").last[0].file, missing);
  EXPECT_TRUE(AudioTestHook::OneShots(rig.audio).empty());
}

TEST(Cues, TheLevelsCuesAreDefinedAtLevelStartAndKeepTheirStatistics) {
  audiotest::TempDir dir;
  test::LevelBuilder builder;
  builder.AddNode({.name = "Floor"});
  builder.SetSceneExtras(
      R"({"qs_sound_cues": {"door": {"clips": [{"file": "door.wav"}], "pick": "sequence", "cooldown": 2},)"
      R"( "empty": {"clips": []}}})");
  const std::string path = dir.File("level.glb");
  ASSERT_TRUE(builder.Write(path));
  Scene scene;
  ASSERT_TRUE(scene.Load(path));
  AudioSystem audio;
  audio.StartLevel(scene);
  ASSERT_TRUE(audio.HasCue("door"));
  // A cue without clips is left undefined, so playing it would be refused like an unknown name.
  EXPECT_FALSE(audio.HasCue("empty"));
  EXPECT_TRUE(audio.PlayCue("door", nullptr, 1.0f));
  // The level names the file relative to its own folder, and the cue holds the joined path. The
  // file needn't exist, as nothing is loaded without a device.
  EXPECT_EQ(audio.CueStats("door").last.at(0).file, dir.File("door.wav"));
  EXPECT_FALSE(audio.PlayCue("door", nullptr, 1.0f)) << "its cooldown came from the level";
  audio.StartLevel(scene);
  EXPECT_EQ(audio.CueStats("door").plays, 1);
  EXPECT_EQ(audio.CueStats("door").skipped, 1);
}

}  // namespace
}  // namespace qs
