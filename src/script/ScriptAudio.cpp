// The `audio` table and the music and cue globals beside it: a thin layer over the audio system,
// which keeps every setting, so what a script sets outlives its Lua state. This file registers the
// whole table in its order and holds the level meter and reverb functions.
#include "app/core/GameContext.h"
#include "audio/AudioSystem.h"
#include "script/ScriptAudioParts.h"
#include "script/ScriptFrame.h"
#include "script/ScriptSystemImpl.h"

#include <glm/common.hpp>

namespace qs {

namespace {

struct PresetMember {
  const char* name;
  float ReverbPreset::*value;
};
constexpr PresetMember kPresetMembers[] = {
    {"wet", &ReverbPreset::wet},       {"room", &ReverbPreset::room},
    {"damping", &ReverbPreset::damping}, {"pre_delay", &ReverbPreset::pre_delay},
    {"echo", &ReverbPreset::echo},     {"echo_delay", &ReverbPreset::echo_delay},
    {"echo_feedback", &ReverbPreset::echo_feedback},
};

void SetPresetMembers(const LuaRef& table, const ReverbPreset& preset) {
  for (const PresetMember& m : kPresetMembers) table.Set(m.name, static_cast<double>(preset.*m.value));
}

}  // namespace

void BindAudioScripts(LuaState& lua, GameContext& context) {
  if (!context.audio) return;  // the application always has one; bare test hosts may not
  LuaRef audio = lua.NewTable();
  lua.Globals().Set("audio", audio);
  BindAudioReverb(lua, context, audio);
  BindMusicScripts(lua, context);
  BindCueScripts(lua, context, audio);
  BindAudioMixer(lua, context, audio);
}

void BindAudioReverb(LuaState& lua, GameContext& context, const LuaRef& audio) {
  AudioSystem* system = context.audio;
  std::shared_ptr<FiniteGate> gate = std::make_shared<FiniteGate>();

  // Only the exact lower-case "reverb" is the reverb; every other text is a bus name.
  audio.Set("level", lua.Function([system](LuaArgs& a) {
    const std::string name = a.String(1);
    if (name == "reverb") return a.Return(static_cast<double>(system->ReverbInfo().level));
    Bus bus = Bus::None;
    if (!AudioSystem::ParseBus(name, bus)) return a.Return(0.0);
    return a.Return(static_cast<double>(system->BusLevel(bus)));
  }));

  audio.Set("reverb", lua.Function([system](LuaArgs& a) {
    const ReverbState state = system->ReverbInfo();
    LuaRef result = a.NewTable();
    SetPresetMembers(result, state.current);
    LuaRef target = a.NewTable();
    SetPresetMembers(target, state.target);
    result.Set("target", target);
    LuaRef zones = a.NewTable();
    for (const ActiveReverb& zone : state.zones) {
      const double before = zones.RawGet(zone.preset).ToNumber().value_or(0.0);
      zones.RawSet(zone.preset, before + static_cast<double>(zone.weight));
    }
    result.Set("zones", zones);
    result.Set("level", static_cast<double>(state.level));
    result.Set("default", system->DefaultReverb());
    return a.Return(result);
  }));

  audio.Set("reverb_preset", lua.Function([system, gate](LuaArgs& a) {
    const NumberField number{*gate, "audio.reverb_preset"};
    const std::string name = a.String(1);
    const LuaRef settings = a.OptTable(2);
    ReverbPreset preset;  // the "none" values for a name not defined yet
    const bool known = system->GetReverbPreset(name, preset);
    if (settings.Empty()) {
      if (!known) return a.Return(kLuaNil);
    } else {
      for (const PresetMember& m : kPresetMembers) preset.*m.value = number(settings, m.name, preset.*m.value);
      system->SetReverbPreset(name, preset);
      system->GetReverbPreset(name, preset);
    }
    LuaRef result = a.NewTable();
    SetPresetMembers(result, preset);
    return a.Return(result);
  }));

  audio.Set("set_reverb", lua.Function([system](LuaArgs& a) { system->SetDefaultReverb(a.String(1)); }));

  audio.Set("reverb_zone", lua.Function([system, gate](LuaArgs& a) {
    const NumberField number{*gate, "audio.reverb_zone"};
    const LuaRef options = a.Table(1);
    const ScriptVec3* position = options.Get("position").ToUser<ScriptVec3>();
    const ScriptVec3* size = options.Get("size").ToUser<ScriptVec3>();
    if (position && !gate->Check("audio.reverb_zone", ToGlm(*position))) position = nullptr;
    if (size && !gate->Check("audio.reverb_zone", ToGlm(*size))) size = nullptr;
    const glm::vec3 centre = ZUpToYUp(position ? ToGlm(*position) : glm::vec3(0.0f));
    // Sizes are extents, so the axis swap takes no sign.
    const glm::vec3 extent = glm::abs(ZUpToYUp(size ? ToGlm(*size) : glm::vec3(10.0f)));
    const int32_t id = system->AddReverbZone(centre, extent, TextField(options, "preset", "room"),
                                             number(options, "blend", 2.0f));
    return a.Return(static_cast<long long>(id));
  }));

  audio.Set("remove_reverb_zone", lua.Function([system](LuaArgs& a) {
    const long long id = a.Integer(1);
    // Ids are 32-bit, so one beyond that range names no zone.
    if (id == ClampToInt32(id)) system->RemoveReverbZone(static_cast<int32_t>(id));
  }));
}

}  // namespace qs
