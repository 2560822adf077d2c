// Sound cues for scripts: the global play_cue and audio.cue, cue_stats and seed_cues. A cue's
// clips resolve against the level's folder when it is defined; the audio system picks, varies,
// limits and plays them.
#include "app/core/GameContext.h"
#include "audio/AudioSystem.h"
#include "script/ScriptAudioParts.h"
#include "script/ScriptFrame.h"
#include "script/ScriptPaths.h"
#include "script/ScriptSystemImpl.h"

namespace qs {

namespace {

// A text element is a file on layer 1 of weight 1; a table gives file, layer and weight; anything
// else is no clip.
std::optional<CueClip> ReadClip(GameContext& context, const LuaRef& element, const NumberField& number) {
  CueClip clip;
  if (std::optional<std::string> file = element.ToString()) {
    clip.file = ScriptFilePath(context, "audio cue", *file);
    return clip;
  }
  if (element.Type() != LuaType::Table) return std::nullopt;
  // An empty file stays empty: joined to the folder it would name the folder itself.
  const std::string file = TextField(element, "file", "");
  if (!file.empty()) clip.file = ScriptFilePath(context, "audio cue", file);
  clip.layer = std::max(1, ClampToInt32(element.Get("layer").ToInteger().value_or(1)));
  clip.weight = number(element, "weight", 1.0f);
  return clip;
}

// audio.cue: true when the definition holds a clip and went to the audio system.
bool DefineCue(GameContext& context, const std::string& name, const LuaRef& options, const NumberField& number) {
  CueDef cue;
  cue.name = name;
  const LuaRef clips = options.Get("clips");
  const long long count = clips.Type() == LuaType::Table ? clips.Length() : 0;
  for (long long i = 1; i <= count; ++i) {
    if (std::optional<CueClip> clip = ReadClip(context, clips.Get(i), number)) cue.clips.push_back(*clip);
  }
  if (cue.clips.empty()) return false;
  cue.pick = TextField(options, "pick", cue.pick);
  cue.volume = number(options, "volume", cue.volume);
  cue.volume_variance = number(options, "volume_variance", cue.volume_variance);
  cue.pitch = number(options, "pitch", cue.pitch);
  cue.pitch_variance = number(options, "pitch_variance", cue.pitch_variance);
  cue.cooldown = number(options, "cooldown", cue.cooldown);
  cue.max_instances = ClampToInt32(options.Get("max_instances").ToInteger().value_or(0));
  cue.bus = TextField(options, "bus", cue.bus);
  cue.radius = number(options, "radius", cue.radius);
  context.audio->DefineCue(cue);
  return true;
}

}  // namespace

void BindCueScripts(LuaState& lua, GameContext& context, const LuaRef& audio) {
  GameContext* c = &context;
  AudioSystem* system = context.audio;
  std::shared_ptr<FiniteGate> gate = std::make_shared<FiniteGate>();

  // play_cue(name[, position][, volume]): a value of another type in the position slot is no
  // position, and the volume still comes third.
  lua.Globals().Set("play_cue", lua.Function([system, gate](LuaArgs& a) {
    const std::string name = a.String(1);
    const ScriptVec3* at = a.OptUser<ScriptVec3>(2);
    const glm::vec3 position = at ? ZUpToYUp(ToGlm(*at)) : glm::vec3(0.0f);
    const double volume = a.OptNumber(3).value_or(1.0);
    if (!gate->Check("play_cue", {volume}) || (at && !gate->Check("play_cue", position))) return a.Return(false);
    return a.Return(system->PlayCue(name, at ? &position : nullptr, static_cast<float>(volume)));
  }));

  audio.Set("cue", lua.Function([c, gate](LuaArgs& a) {
    const std::string name = a.String(1);
    return a.Return(DefineCue(*c, name, a.Table(2), NumberField{*gate, "audio.cue"}));
  }));

  audio.Set("cue_stats", lua.Function([system](LuaArgs& a) {
    const std::string name = a.String(1);
    if (!system->HasCue(name)) return a.Return(kLuaNil);
    const CueStatsInfo stats = system->CueStats(name);
    LuaRef result = a.NewTable();
    result.Set("plays", static_cast<long long>(stats.plays));
    result.Set("skipped", static_cast<long long>(stats.skipped));
    result.Set("playing", static_cast<long long>(stats.playing));
    LuaRef last = a.NewTable();
    long long index = 1;
    for (const CueLastClip& clip : stats.last) {
      LuaRef entry = a.NewTable();
      entry.Set("file", FileNameOnly(clip.file));
      entry.Set("layer", static_cast<long long>(clip.layer));
      entry.Set("volume", static_cast<double>(clip.volume));
      entry.Set("pitch", static_cast<double>(clip.pitch));
      last.RawSet(index++, entry);
    }
    result.Set("last", last);
    return a.Return(result);
  }));

  audio.Set("seed_cues", lua.Function([system](LuaArgs& a) {
    system->SeedCues(static_cast<uint32_t>(static_cast<unsigned long long>(a.Integer(1))));
  }));
}

}  // namespace qs
