// The music globals: play_music (one file, or a playlist table), stop_music, queue_music,
// next_track and music_info. Files resolve against the level's folder; the audio system plays,
// fades and advances the tracks.
#include "app/core/GameContext.h"
#include "audio/AudioSystem.h"
#include "script/ScriptAudioParts.h"
#include "script/ScriptPaths.h"
#include "script/ScriptSystemImpl.h"

#include <vector>

namespace qs {

namespace {

// The options' members of the right type over what the settings hold.
void ReadMusicOptions(const LuaRef& options, MusicSettings& settings, const NumberField& number) {
  settings.volume = number(options, "volume", settings.volume);
  settings.fade = number(options, "fade", settings.fade);
  settings.loop = BoolField(options, "loop", settings.loop);
  settings.start = number(options, "start", settings.start);
}

// The first argument picks the form: a string plays one file, a table is a playlist, and anything
// else returns without touching the music that plays. In both forms ScriptFilePath can throw, and
// it runs before the audio system is called.
void PlayMusic(GameContext& context, LuaArgs& a, const NumberField& number) {
  AudioSystem& audio = *context.audio;
  MusicSettings settings;
  if (a.IsString(1)) {
    const std::string file = ScriptFilePath(context, "play_music", a.String(1));
    // Argument 2 is either the volume or an options table. An empty LuaRef stands for "no table",
    // and both tests below rely on it.
    const LuaRef options = a.Type(2) == LuaType::Table ? a.Table(2) : LuaRef();
    settings.volume = number.Or(a.OptNumber(2), settings.volume);
    if (!options.Empty()) ReadMusicOptions(options, settings, number);
    // Read after the table, so the third argument wins over the table's fade: play_music("a.ogg",
    // {fade = 2}, 5) ends with 5, and without the 5 it stays at 2.
    settings.fade = number.Or(a.OptNumber(3), settings.fade);
    if (!options.Empty()) {
      // A single file with options goes through as a one-entry playlist, because the PlayMusic
      // call takes only volume and fade and would lose loop and start.
      audio.PlayPlaylist({file}, settings, false);
    } else {
      audio.PlayMusic(file, settings.volume, settings.fade);
    }
    return;
  }
  if (a.Type(1) != LuaType::Table) return;
  const LuaRef playlist = a.Table(1);
  // The options sit in the same table as "files", so the playlist doubles as its own options
  // table.
  ReadMusicOptions(playlist, settings, number);
  std::vector<std::string> files;
  const LuaRef list = playlist.Get("files");
  // Without a "files" table the count is 0 and PlayPlaylist is still called, with an empty list.
  const long long count = list.Type() == LuaType::Table ? list.Length() : 0;
  for (long long i = 1; i <= count; ++i) {
    // An entry that gives no string is skipped and the later ones move up. One path outside the
    // allowed folders throws here, so no part of the list starts.
    if (std::optional<std::string> file = list.Get(i).ToString()) files.push_back(ScriptFilePath(context, "play_music", *file));
  }
  audio.PlayPlaylist(files, settings, BoolField(playlist, "shuffle", false));
}

}  // namespace

// The functions keep raw pointers, so the context must outlive the Lua state's use of them.
// stop_music, next_track and music_info hold the audio system found at binding, while play_music
// and queue_music read it from the context at each call; it must be set before this runs.
void BindMusicScripts(LuaState& lua, GameContext& context) {
  GameContext* c = &context;
  AudioSystem* system = context.audio;
  LuaRef globals = lua.Globals();
  std::shared_ptr<FiniteGate> gate = std::make_shared<FiniteGate>();

  globals.Set("play_music",
              lua.Function([c, gate](LuaArgs& a) { PlayMusic(*c, a, NumberField{*gate, "play_music"}); }));
  globals.Set("stop_music", lua.Function([system, gate](LuaArgs& a) {
    system->StopMusic(NumberField{*gate, "stop_music"}.Or(a.OptNumber(1), 1.0));
  }));
  globals.Set("queue_music", lua.Function([c](LuaArgs& a) {
    // The path is resolved first, so a refused file throws and leaves the queue as it was.
    c->audio->QueueTrack(ScriptFilePath(*c, "queue_music", a.String(1)));
  }));
  globals.Set("next_track", lua.Function([system](LuaArgs&) { system->NextTrack(); }));

  // nil once nothing plays and nothing fades out any more.
  globals.Set("music_info", lua.Function([system](LuaArgs& a) {
    const MusicState music = system->MusicInfo();
    if (music.track.empty() && music.fading == 0) return a.Return(kLuaNil);
    LuaRef info = a.NewTable();
    info.Set("track", FileNameOnly(music.track));
    info.Set("position", static_cast<double>(music.position));
    info.Set("length", static_cast<double>(music.length));
    info.Set("volume", static_cast<double>(music.volume));
    info.Set("target", static_cast<double>(music.target));
    info.Set("streamed", music.streamed);
    info.Set("fading", static_cast<long long>(music.fading));
    info.Set("fading_volume", static_cast<double>(music.fading_volume));
    info.Set("index", static_cast<long long>(music.index));
    info.Set("count", static_cast<long long>(music.count));
    return a.Return(info);
  }));
}

}  // namespace qs
