// The `audio` table, the music and cue globals, the entity sound members and the global
// play_sound, run in a script host over a real audio system: without a device where only the
// stored settings matter, on the offline device where sounds must start.
#include "app/core/GameContext.h"
#include "audio/AudioComponents.h"
#include "audio/AudioSystem.h"
#include "audio/AudioTestHook.h"
#include "audio/AudioVoice.h"
#include "audio/engine/AudioEngine.h"
#include "scene/Scene.h"
#include "script/ScriptSystem.h"
#include "support/LevelBuilder.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "support/Wav.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qs::test {
namespace {

// A level of named nodes with "tone.wav" beside it, its audio system and a script host.
struct AudioWorld {
  LogCapture log;  // first, so it outlives the host's last lines
  TempDir dir;
  LevelBuilder builder;
  // Members are destroyed in reverse order, so scripts goes first, then context, and only then the
  // audio system and scene that context points to. Keep the order when adding members.
  Scene scene;
  AudioSystem audio;
  GameContext context;
  ScriptSystem scripts;

  // With engine, the audio system mixes on the offline device (only when Render asks).
  explicit AudioWorld(bool engine) {
    // The context stores the addresses of this world's own members, so a world is used where it
    // was built; a copy would still refer to the first one's scene and audio.
    context.scene = &scene;
    context.audio = &audio;
    // The fatal ASSERT macros return from the function and cannot be used in a constructor, so a
    // failed device start is recorded here and the world is built anyway.
    if (engine) EXPECT_TRUE(AudioTestHook::InitOffline(audio));
    // Gives every level at least one node, so a test that adds none still has a file to write and
    // load.
    builder.AddNode({.name = "Ground"});
  }
  // The extras are JSON text holding the qs_ properties, and the position is in engine axes. Nodes
  // must be added before Start, which writes the builder's level to disk.
  void Node(const std::string& name, const std::string& extras, glm::vec3 at = glm::vec3(0.0f)) {
    builder.AddNode({.name = name, .translation = at, .extras = extras});
  }
  // Loads the level, starts its sound and runs the text as the one "--script" file.
  void Start(const std::string& text) {
    // A failed ASSERT leaves only Start, not the calling test, which then goes on with a world
    // whose script has not run.
    ASSERT_TRUE(WriteToneWav(dir / "tone.wav", 440.0, 0.5));
    ASSERT_TRUE(builder.Write(dir / "level.glb"));
    ASSERT_TRUE(scene.Load((dir / "level.glb").string()));
    audio.StartLevel(scene);
    context.script_files.push_back({"t.lua", text});
    // The script's top level runs inside this call, so the scene must be loaded and its sources
    // started before it: find() and play_sound may be the script's first line.
    scripts.Start(context);
  }
  // One frame: the script update, then the audio update, as the frame loop orders them.
  void Frame(float dt = 0.1f) {
    // Advanced before the script update, so on_update sees the time of the frame it belongs to:
    // 0.1 in the first frame, about 2.0 in the twentieth.
    context.game_time += dt;
    scripts.Update(dt);
    // Scripts move entities during their update. Without this step the audio update would work
    // with the world positions of the frame before.
    scene.UpdateWorldTransforms();
    AudioTestHook::Update(audio, scene, glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -1.0f), dt, nullptr);
  }
  std::vector<std::string> Printed() const {
    std::vector<std::string> printed;
    for (const LogCapture::Line& line : log.Lines()) {
      // Level names are padded to five characters, hence the space in "info ". Finding the prefix
      // from position 0 tests that the line starts with it, and substr(5) cuts those five
      // characters off.
      if (line.level == "info " && line.text.rfind("lua: ", 0) == 0) printed.push_back(line.text.substr(5));
    }
    return printed;
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    for (const LogCapture::Line& line : log.Lines()) {
      if (line.level == "error") errors.push_back(line.text);
    }
    return errors;
  }
  const std::vector<Voice>& OneShots() const { return AudioTestHook::OneShots(audio); }
  const Voice& EntityVoice(const std::string& node) const {
    // The source component holds an index into the entity voices. An index below zero becomes a
    // huge size_t, so at() throws instead of reading outside the list.
    return AudioTestHook::EntityVoices(audio).at(size_t(scene.registry.Get<SoundSource>(scene.FindByName(node)).voice));
  }
};

// The expected text is what tostring gives, so it also pins the Lua number type: a float 1 prints
// as "1.0", an integer 1 as "1".
struct Step {
  const char* expression;
  const char* printed;
};

// Runs each expression in order in one script, printing tostring of its first value (nil for none).
void RunSteps(AudioWorld& world, const std::vector<Step>& steps) {
  std::string script;
  // The inner parentheses cut the expression to exactly one value. They turn a call that returns
  // nothing into nil, where a bare tostring() would raise an error for its missing argument.
  for (const Step& s : steps) script += std::string("print(tostring((") + s.expression + ")))\n";
  world.Start(script);
  const std::vector<std::string> printed = world.Printed();
  // A script error ends the script, so the steps after it print nothing and the count falls short.
  // The logged errors are shown because they name the step that failed.
  ASSERT_EQ(printed.size(), steps.size()) << testing::PrintToString(world.Errors());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(printed[i], steps[i].printed) << steps[i].expression;
}

// The steps share one script and build on each other. Bus names ignore case and have aliases
// ("sfx" is effects), numbers out of range are clamped, and values of the wrong type keep what was
// set. So after rays = 32 the float 1e9 still reads back 32, and an attack of 'fast' leaves 0.08.
TEST(ScriptAudio, MixerReverbAndOcclusionSettingsFollowTheirEdgeCases) {
  AudioWorld world(false);  // settings need no device
  // Some results are easy to misread. Defining a snapshot returns the active one, so defining
  // 'calm' prints "default". A duck without names means music ducked by voice, and amount 1
  // removes it, which takes the list from one entry to none.
  RunSteps(world, {
                      {"audio.volume('SFX', 2)", "1.0"},
                      {"audio.volume('sfx')", "1.0"},
                      {"audio.volume('Master', 0.25)", "0.25"},
                      {"audio.volume('bogus', 0.5)", "0.0"},
                      {"audio.volume('master')", "0.25"},
                      {"audio.volume('music')", "1.0"},
                      {"audio.bus('bogus')", "nil"},
                      {"audio.level('Reverb')", "0.0"},
                      {"audio.snapshot('calm', {music = 0.5, effects = {lowpass = 800}, foo = 1})", "default"},
                      {"audio.set_snapshot('nope')", "false"},
                      {"audio.set_snapshot('calm', 0)", "true"},
                      {"audio.snapshot()", "calm"},
                      {"audio.snapshot('calm')", "calm"},
                      {"#audio.ducks() .. audio.ducks()[1].bus .. audio.ducks()[1].by", "1musicvoice"},
                      {"audio.duck{bus = 'bogus'}", "false"},
                      {"audio.duck{amount = 1}", "true"},
                      {"#audio.ducks()", "0"},
                      {"audio.duck{bus = 'ambient', by = 'sfx', amount = 0.2, attack = 'fast'}", "true"},
                      {"audio.ducks()[1].bus .. audio.ducks()[1].by .. string.format('%.2f', audio.ducks()[1].attack)",
                       "ambienceeffects0.08"},
                      {"audio.doppler(-1)", "0.0"},
                      {"audio.doppler('x')", "0.0"},
                      {"audio.doppler(2)", "2.0"},
                      {"audio.occlusion{rays = -4}.rays", "0"},
                      {"audio.occlusion{rays = 1000000000}.rays", "256"},
                      {"audio.occlusion{rays = 32}.rays", "32"},
                      {"audio.occlusion{rays = 1e9}.rays", "32"},  // a float is not an integer
                      {"audio.occlusion{enabled = false, smoothing = 0.5, wall_cutoff = 'x'}.enabled", "false"},
                      {"audio.occlusion().wall_cutoff .. ' ' .. audio.occlusion().smoothing", "1200.0 0.5"},
                      {"audio.reverb_zone({})", "1"},
                      {"audio.reverb_zone{position = vec3(1, 2, 3), size = vec3(2, 4, -6), preset = 'cave', blend = -1}",
                       "2"},
                      {"pcall(audio.remove_reverb_zone, 2.0)", "false"},
                      {"audio.remove_reverb_zone(99)", "nil"},
                      {"audio.reverb_preset('mine')", "nil"},
                      {"audio.reverb_preset('Mine', {wet = 0.75, room = 'big'}).room", "0.5"},
                      {"audio.reverb_preset('MINE').wet", "0.75"},
                      {"audio.reverb_preset('hall') ~= nil", "true"},
                      {"audio.reverb().default", "none"},
                      {"audio.set_reverb('cave')", "nil"},
                      {"audio.reverb().default", "cave"},
                      {"audio.set_reverb('')", "nil"},
                      {"audio.reverb().default", "none"},
                      {"math.type(audio.thread(true).callbacks)", "float"},
                      {"pcall(audio.level, 5)", "false"},
                  });
  // The same settings read from the C++ side: the requested volume of 2 was stored as 1, and the
  // unknown bus changed none of the others.
  EXPECT_EQ(world.audio.BusVolume(Bus::Effects), 1.0f);
  EXPECT_EQ(world.audio.BusVolume(Bus::Master), 0.25f);
  EXPECT_EQ(world.audio.doppler, 2.0f);
  EXPECT_EQ(world.audio.occlusion.rays, 32);
  EXPECT_FALSE(world.audio.occlusion.enabled);

  // 'calm' was selected with a fade of 0, so a mixer update of zero seconds is enough to bring its
  // values to the buses.
  world.audio.UpdateMixer(0.0f);
  const BusMixState music = world.audio.BusState(Bus::Music);
  const BusMixState effects = world.audio.BusState(Bus::Effects);
  // A snapshot touches just what it lists. Music gets the volume 0.5 and keeps its filter open at
  // 20000, while effects gets the 800 filter and keeps full volume.
  EXPECT_FLOAT_EQ(music.snapshot, 0.5f);
  EXPECT_FLOAT_EQ(music.lowpass, 20000.0f);
  EXPECT_FLOAT_EQ(effects.snapshot, 1.0f);
  EXPECT_FLOAT_EQ(effects.lowpass, 800.0f);
  EXPECT_FLOAT_EQ(world.audio.BusState(Bus::Voice).snapshot, 1.0f) << "foo names no bus";

  const std::vector<ScriptReverbZone>& zones = AudioTestHook::ScriptZones(world.audio);
  // Both zones must still be there: removing 2.0 raised an error because an id has to be an
  // integer, and removing 99 matched no zone.
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].id, 1);
  // An empty table is a valid zone made of defaults: the "room" preset, a box of 10 units a side
  // around the origin and a blend of 2.
  EXPECT_EQ(zones[0].preset, "room");
  EXPECT_EQ(zones[0].min, glm::vec3(-5.0f));
  EXPECT_EQ(zones[0].max, glm::vec3(5.0f));
  EXPECT_FLOAT_EQ(zones[0].blend, 2.0f);
  // Script (1, 2, 3) is the engine's (1, 3, -2); the size (2, 4, -6) spans (2, 6, 4) there.
  EXPECT_EQ(zones[1].preset, "cave");
  // The box is the centre plus and minus half the size, with the sign of the size dropped: (1, 3,
  // -2) minus (1, 3, 2) gives (0, 0, -4), and plus gives (2, 6, 0).
  EXPECT_EQ(zones[1].min, glm::vec3(0.0f, 0.0f, -4.0f));
  EXPECT_EQ(zones[1].max, glm::vec3(2.0f, 6.0f, 0.0f));
  // The script asked for a blend of -1, which is raised to 0.
  EXPECT_FLOAT_EQ(zones[1].blend, 0.0f);
}

// "default" is the name for having no snapshot. A script may define one under it without an error,
// but selecting it goes back to the neutral mix.
TEST(ScriptAudio, ASnapshotNamedDefaultIsNeverApplied) {
  AudioWorld world(false);
  RunSteps(world, {{"audio.snapshot('quiet', {music = 0.1})", "default"},
                   {"audio.set_snapshot('quiet', 0)", "true"},
                   {"audio.snapshot('default', {music = 0.2})", "quiet"},
                   {"audio.set_snapshot('default', 0)", "true"}});
  world.audio.UpdateMixer(0.0f);
  // Neither the 0.1 of 'quiet' nor the 0.2 given to 'default' may show here: the selection cleared
  // the first and the second is not used.
  EXPECT_FLOAT_EQ(world.audio.BusState(Bus::Music).snapshot, 1.0f);
}

// Picking, counting and cooldowns work without a device, so play_cue answers true and fills the
// stats although no sound can start.
TEST(ScriptAudio, CueDefinitionsAndPlaysWithoutADevice) {
  AudioWorld world(false);
  // The sequence takes tone.wav first and then sub/other.wav, which the stats list without its
  // folder; its layer 0 is raised to 1. A cooldown of 10 refuses the second play made in the same
  // script, giving one play and one skip. The last step uses 4294967303, which is 2^32 + 7 and so
  // repeats the picks of seed 7.
  RunSteps(world, {
                      {"audio.cue('c', {clips = {}})", "false"},
                      {"audio.cue_stats('c')", "nil"},
                      {"play_cue('none')", "false"},
                      {"audio.cue('c', {clips = {'tone.wav', {file = 'sub/other.wav', layer = 0, weight = 'x'}}, "
                       "pick = 'sequence'})",
                       "true"},
                      {"play_cue('c')", "true"},
                      {"#audio.cue_stats('c').last .. ' ' .. audio.cue_stats('c').last[1].file", "1 tone.wav"},
                      {"play_cue('c')", "true"},
                      {"audio.cue_stats('c').last[1].file .. ' ' .. audio.cue_stats('c').last[1].layer", "other.wav 1"},
                      {"audio.cue('once', {clips = {'tone.wav'}, cooldown = 10, max_instances = 2.0})", "true"},
                      {"tostring(play_cue('once')) .. ' ' .. tostring(play_cue('once'))", "true false"},
                      {"audio.cue_stats('once').plays .. ' ' .. audio.cue_stats('once').skipped", "1 1"},
                      {"music_info()", "nil"},
                      // The low 32 bits seed the picks, so a seed repeats them.
                      {"(function() audio.cue('w', {clips = {'a', 'b', 'c', 'd'}, pick = 'weighted'})\n"
                       "  local function picks(seed) audio.seed_cues(seed); local s = ''\n"
                       "    for i = 1, 12 do play_cue('w'); s = s .. audio.cue_stats('w').last[1].file end\n"
                       "    return s end\n"
                       "  local first = picks(7)\n"
                       "  return tostring(first == picks(7)) .. ' ' .. tostring(first == picks(4294967303)) .. ' ' ..\n"
                       "         tostring(first == picks(8)) end)()",
                       "true true false"},
                  });
}

// An argument that must be there and has the wrong type stops the script. This differs from a
// well-typed but unknown name, such as a bogus bus, which gets a quiet answer like false or 0.0.
TEST(ScriptAudio, RequiredArgumentsOfTheWrongTypeAreScriptErrors) {
  const struct {
    const char* call;
  } cases[] = {{"audio.cue('c', 'x')"}, {"audio.remove_reverb_zone(2.0)"}, {"audio.volume(1)"},
               {"audio.reverb_zone(3)"}, {"play_cue(7)"},   {"queue_music()"},
               {"audio.seed_cues(1.5)"}, {"play_sound(nil)"}, {"audio.duck()"}};
  for (const auto& c : cases) {
    // An error ends the script it happens in, so each call needs its own world and log.
    AudioWorld world(false);
    world.Start(std::string("print('before')\n") + c.call + "\nprint('after')\n");
    // "before" shows that the script started, and the absent "after" that the call raised an error
    // instead of returning.
    EXPECT_EQ(world.Printed(), std::vector<std::string>{"before"}) << c.call;
    EXPECT_EQ(world.Errors().size(), 1u) << c.call;
  }
}

// Bus names ignore case, so 'EFFECTS' finds its bus, but "reverb" is no bus and is matched letter
// for letter: 'Reverb' is an unknown name and reads 0.0.
TEST(ScriptAudio, TheReverbLevelAnswersOnlyToItsExactName) {
  AudioWorld world(true);
  world.Start(R"(
play_sound('tone.wav')
audio.set_reverb('cave')
function on_update()
  print(tostring(audio.level('reverb') > 0), audio.level('Reverb'), tostring(audio.level('EFFECTS') > 0))
end
)");
  for (int i = 0; i < 4; ++i) {
    // Levels come from sound that has been mixed, so a block is rendered before the script reads
    // them.
    AudioTestHook::Render(world.audio, 4410);
    world.Frame();
  }
  const std::vector<std::string> printed = world.Printed();
  ASSERT_FALSE(printed.empty());
  // Only the last frame counts, because the reverb needs a few blocks before it is heard. The log
  // joins the arguments of print with two spaces.
  EXPECT_EQ(printed.back(), "true  0.0  true");
}

// Each path goes through each call that takes a file, including the table forms and the cue's clip
// list, so a new way to name a file belongs in the calls list too.
TEST(ScriptAudio, EveryFileAScriptNamesResolvesAgainstTheLevelFolder) {
  const struct {
    const char* path;  // as a Lua long string
    bool relative;     // false: outside the level's folder, refused
  } paths[] = {{"a/b.wav", true}, {"/x.wav", false}, {"C:\\x.wav", false}, {"../x.wav", false}};
  // The paths sit in Lua long strings, where a backslash is an ordinary character; in quotes,
  // C:\x.wav would be read as an escape sequence.
  const char* calls[] = {"play_music([[%]])", "queue_music([[%]])", "play_music([[%]], {volume = 1})",
                         "play_music({files = {[[%]]}})", "audio.cue('k', {clips = {[[%]]}}); play_cue('k')",
                         "audio.cue('k', {clips = {{file = [[%]]}}}); play_cue('k', vec3(1, 0, 0))",
                         "play_sound([[%]], 0.5, nil, 'sfx')"};
  for (const auto& p : paths) {
    for (const char* call : calls) {
      // A fresh world for each pair keeps the log to one call, which the check for exactly one
      // error depends on.
      AudioWorld world(true);
      std::string script = call;
      script.replace(script.find('%'), 1, p.path);
      world.Start(script);
      if (p.relative) {
        // The file does not exist, and that is the point: the warning quotes the full path that
        // was tried, which shows the name was joined to the level's folder. A missing file is a
        // warning, not a script error.
        EXPECT_TRUE(world.log.Has("warn ", "Could not load sound " + (world.dir / p.path).string())) << script;
        EXPECT_TRUE(world.Errors().empty()) << script;
      } else {
        const std::vector<std::string> errors = world.Errors();
        ASSERT_EQ(errors.size(), 1u) << script;
        // A path that leaves the folder is refused as a script error before any load, and the
        // message repeats the path as the script wrote it.
        EXPECT_NE(errors[0].find(std::string(p.path) + " is outside the level's folders"), std::string::npos) << errors[0];
      }
    }
  }
}

// A plain file name is no playlist, so its count is 0, while the options form makes a playlist of
// one. The entry 5 in the files list is skipped, leaving 2, and queue_music adds a third. Playing
// a plain name again drops the list, and a fade of 0 leaves no old track fading.
TEST(ScriptAudio, MusicFromOneFileOrAPlaylist) {
  AudioWorld world(true);
  RunSteps(world, {
                      {"play_music('tone.wav')", "nil"},
                      {"string.format('%s %.2f %d', music_info().track, music_info().target, music_info().count)",
                       "tone.wav 0.60 0"},
                      {"music_info().streamed", "true"},
                      {"play_music('tone.wav', {volume = 0.25, loop = 'no'})", "nil"},
                      {"music_info().index .. ' ' .. music_info().count .. ' ' .. music_info().target", "1 1 0.25"},
                      {"play_music({files = {'tone.wav', 5, 'b.wav'}})", "nil"},
                      {"music_info().count", "2"},
                      {"queue_music('c.wav')", "nil"},
                      {"music_info().count", "3"},
                      {"(function() play_music('tone.wav', 0.3, 0); local i = music_info()\n"
                       "  return string.format('%.2f %d %d', i.target, i.count, i.fading) end)()",
                       "0.30 0 0"},
                      // An empty list fades the track out and forgets the playlist.
                      {"play_music({files = {}})", "nil"},
                      {"music_info().track .. ' ' .. music_info().count .. ' ' .. music_info().fading", " 0 1"},
                      {"play_music(42)", "nil"},
                  });
}

// The second argument is a position or nothing. A number there is neither a position nor a volume,
// so the cue keeps its own 0.8; with a real position, the third argument scales it to 0.8 * 0.5 =
// 0.40.
TEST(ScriptAudio, ANumberInThePositionSlotOfPlayCueIsNoPosition) {
  AudioWorld world(true);
  RunSteps(world, {{"audio.cue('beep', {clips = {'tone.wav'}, volume = 0.8, radius = 2})", "true"},
                   {"play_cue('beep', 0.5)", "true"},
                   {"string.format('%.2f', audio.cue_stats('beep').last[1].volume)", "0.80"},
                   {"play_cue('beep', vec3(1, 2, 3), 0.5)", "true"},
                   {"string.format('%.2f', audio.cue_stats('beep').last[1].volume)", "0.40"}});
  const std::vector<Voice>& shots = world.OneShots();
  // No audio update runs between the plays and this check, so both shots are still listed in the
  // order they were started.
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_FALSE(shots[0].spatial);
  EXPECT_FALSE(shots[0].sound->IsSpatialized());
  ASSERT_TRUE(shots[1].spatial);
  const AudioVec3 at = shots[1].sound->Position();
  // Script axes turn into engine axes as (x, z, -y), so (1, 2, 3) arrives as (1, 3, -2).
  EXPECT_EQ(glm::vec3(at.x, at.y, at.z), glm::vec3(1.0f, 3.0f, -2.0f));
  EXPECT_FLOAT_EQ(shots[1].sound->MinDistance(), 0.5f);
}

TEST(ScriptAudio, SoundMembersPlayCuesAtTheEntityAndShapeItsVoice) {
  AudioWorld world(true);
  // This node has both a cue and a sound. The cue wins: play_sound on it starts a one-shot of
  // 'hum' and leaves the node's own voice alone.
  world.Node("Spot", R"({"qs_sound_cue": "hum", "qs_sound_volume": 0.5, "qs_sound": "tone.wav"})",
             glm::vec3(1.0f, 2.0f, 3.0f));
  world.Node("Flat", R"({"qs_sound_cue": "hum", "qs_sound_spatial": false})", glm::vec3(4.0f, 0.0f, 0.0f));
  // Without a cue, play_sound drives the entity's own voice, so this node adds nothing to the
  // one-shots and is the one whose pitch and volume can be shaped.
  world.Node("Own", R"({"qs_sound": "tone.wav", "qs_sound_spatial": false})");
  // A node without a sound still answers its sound members with neutral values, and writing them
  // is ignored: a volume set to 3 reads back 0.0.
  world.Node("Plain", "{}");
  RunSteps(world, {
                      {"audio.cue('hum', {clips = {'tone.wav'}})", "true"},
                      {"find('Spot'):play_sound()", "nil"},
                      {"find('Flat'):play_sound()", "nil"},
                      {"audio.cue_stats('hum').plays", "2"},
                      {"string.format('%.2f', audio.cue_stats('hum').last[1].volume)", "1.00"},
                      {"find('Own').sound_playing", "false"},
                      {"find('Own'):play_sound()", "nil"},
                      {"find('Own').sound_playing", "true"},
                      {"(function() local e = find('Own'); e.sound_pitch = 20; return e.sound_pitch end)()", "8.0"},
                      {"(function() local e = find('Own'); e.sound_pitch = 0; return string.format('%.3f', e.sound_pitch) end)()",
                       "0.050"},
                      {"(function() local e = find('Own'); e.sound_volume = -1; return e.sound_volume end)()", "0.0"},
                      {"pcall(function() find('Own').sound_volume = 'loud' end)", "false"},
                      {"pcall(function() find('Own').sound_playing = true end)", "false"},
                      {"find('Plain').sound_pitch .. ' ' .. find('Plain').sound_volume", "1.0 0.0"},
                      {"(function() local e = find('Plain'); e.sound_volume = 3; e:play_sound(); return e.sound_volume end)()",
                       "0.0"},
                      {"find('Plain').sound_occlusion.cutoff .. ' ' .. find('Plain').sound_level", "20000.0 0.0"},
                      {"find('Own').sound_occlusion.volume", "1.0"},
                      {"(function() find('Own'):stop_sound(); return find('Own').sound_playing end)()", "false"},
                      // Optional slots keep their places: "loud" is no volume, 7 no position.
                      {"play_sound('tone.wav', 0.5, nil, 'sfx')", "nil"},
                      {"play_sound('tone.wav', 2, vec3(0, 0, 1), 'master')", "nil"},
                      {"play_sound('tone.wav', 'loud', 7, 'Music')", "nil"},
                  });
  const std::vector<Voice>& shots = world.OneShots();
  // Two cue shots from Spot and Flat, then the three global play_sound calls. The play on Own uses
  // its entity voice and is not counted.
  ASSERT_EQ(shots.size(), 5u);
  ASSERT_TRUE(shots[0].spatial) << "a spatial source's cue plays at the entity";
  const AudioVec3 at = shots[0].sound->Position();
  // No axis swap here: the node's position was given in engine axes and the cue plays at it
  // directly.
  EXPECT_EQ(glm::vec3(at.x, at.y, at.z), glm::vec3(1.0f, 2.0f, 3.0f));
  EXPECT_FLOAT_EQ(shots[0].sound->Volume(), 0.5f) << "the source's volume scales the cue";
  EXPECT_FALSE(shots[1].spatial);
  EXPECT_FLOAT_EQ(shots[1].sound->Volume(), 1.0f);

  const struct {
    const char* what;
    Bus bus;
    bool spatial;
    float volume;
  } globals[] = {{"sfx, no position", Bus::Effects, false, 0.5f},
                 {"master", Bus::Effects, true, 2.0f},
                 {"a text volume and a number position", Bus::Music, false, 1.0f}};
  for (size_t i = 0; i < 3; ++i) {
    // Skips the two cue shots, so row 0 of the table is checked against shot 2.
    const Voice& shot = shots[2 + i];
    EXPECT_EQ(shot.bus, globals[i].bus) << globals[i].what;
    EXPECT_EQ(shot.spatial, globals[i].spatial) << globals[i].what;
    EXPECT_FLOAT_EQ(shot.sound->Volume(), globals[i].volume) << globals[i].what;
  }
  const AudioVec3 shotAt = shots[3].sound->Position();
  EXPECT_EQ(glm::vec3(shotAt.x, shotAt.y, shotAt.z), glm::vec3(0.0f, 1.0f, 0.0f));

  const Voice& own = world.EntityVoice("Own");
  // The lowest pitch a script can set; the 0 it wrote last was raised to this, as 20 was lowered
  // to 8 before.
  EXPECT_FLOAT_EQ(own.pitch, 0.05f);
  // From the volume of -1. The later attempt to set 'loud' raised an error and left it at 0.
  EXPECT_FLOAT_EQ(own.sound->Volume(), 0.0f);
}

TEST(ScriptAudio, PlaySoundStartsAPlayingVoiceOverFromItsBeginning) {
  AudioWorld world(true);
  world.Node("Own", R"({"qs_sound": "tone.wav", "qs_sound_spatial": false})");
  // The sound starts once while the script loads and again on each update, so the test can render
  // in between.
  world.Start("find('Own'):play_sound()\nfunction on_update() find('Own'):play_sound() end\n");
  AudioTestHook::Render(world.audio, 8820);
  const uint64_t before = world.EntityVoice("Own").sound->CursorFrames();
  EXPECT_GT(before, 8000u);
  // Only the scripts are updated, so the second play_sound is the one thing that happens between
  // the two renders.
  world.scripts.Update(0.1f);
  AudioTestHook::Render(world.audio, 441);
  // A restarted voice has played about the 441 frames rendered since, whereas one that simply went
  // on would be past 8000.
  EXPECT_LT(world.EntityVoice("Own").sound->CursorFrames(), 1000u);
  EXPECT_TRUE(world.EntityVoice("Own").sound->IsPlaying());
}

TEST(ScriptAudio, DopplerOfASourceFollowsItsMotionOnlyWhenSpatial) {
  AudioWorld world(true);
  world.Node("Flat", R"({"qs_sound": "tone.wav", "qs_sound_spatial": false, "qs_sound_loop": true, "qs_sound_autoplay": true})");
  // Engine z -40 is script y 40. Twenty steps of 1 bring the node to a distance of 20, so it is
  // still approaching when the values are printed.
  world.Node("Near", R"({"qs_sound": "tone.wav", "qs_sound_loop": true, "qs_sound_autoplay": true})",
             glm::vec3(0.0f, 0.0f, -40.0f));
  // Adding 0 turns a negative zero into a plain one, which would otherwise print as "-0.00" and
  // fail the text comparison. The time limit lets only the twentieth frame print.
  world.Start(R"(
local function show(name)
  local d = find(name).sound_doppler
  print(string.format('%s %.2f %.2f %.2f %.2f %.2f', name, d.pitch, d.speed, d.velocity.x + 0, d.velocity.y + 0, d.velocity.z + 0))
end
function on_update(dt)
  for _, name in ipairs({'Flat', 'Near'}) do
    local e = find(name)
    e.position = e.position - vec3(0, 1, 0)  -- towards the listener at the origin, 10 m/s
  end
  if time.now > 1.95 then show('Flat'); show('Near') end
end
)");
  for (int i = 0; i < 20; ++i) {
    // The frame hands over the new position and velocity, and the render after it produces the
    // pitch. The script therefore reads a pitch from an earlier frame, which is why the motion is
    // kept steady.
    world.Frame();
    AudioTestHook::Render(world.audio, 4800);  // the mixer works out the doppler pitch
  }
  const std::vector<std::string> printed = world.Printed();
  ASSERT_GE(printed.size(), 2u) << testing::PrintToString(world.Errors());
  // Flat moves just as Near does, so its zero speed comes from being non-spatial and not from
  // standing still.
  EXPECT_EQ(printed[printed.size() - 2], "Flat 1.00 0.00 0.00 0.00 0.00");
  // Script -Y is the engine's +Z: the source comes closer at about 10 m/s.
  float pitch = 0, speed = 0, x = 0, y = 0, z = 0;
  ASSERT_EQ(std::sscanf(printed.back().c_str(), "Near %f %f %f %f %f", &pitch, &speed, &x, &y, &z), 5)
      << printed.back();
  EXPECT_NEAR(speed, 10.0f, 1.0f);
  EXPECT_NEAR(y, -10.0f, 1.0f);
  EXPECT_NEAR(x, 0.0f, 0.01f);
  EXPECT_NEAR(z, 0.0f, 0.01f);
  EXPECT_GT(pitch, 1.0f) << "an approaching source sounds higher";
}

}  // namespace
}  // namespace qs::test
