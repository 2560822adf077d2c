// The mixer side of the `audio` table: the mixing thread's statistics, doppler, bus volumes and
// states, snapshots, ducking rules and occlusion, each read and written in the audio system.
#include "app/core/GameContext.h"
#include "audio/AudioSystem.h"
#include "script/ScriptAudioParts.h"
#include "script/ScriptSystemImpl.h"

#include <vector>

namespace qs {

namespace {

// A script asking for millions of occlusion rays a frame would stall the game.
constexpr long long kMaxOcclusionRays = 256;

// audio.snapshot's entries: text keys naming a bus, in traversal order; other keys are skipped.
MixSnapshot ReadSnapshot(const LuaRef& buses, const NumberField& number) {
  // Only a text key that ParseBus accepts adds an entry. Returning true for the others lets the
  // traversal go on, so one misspelt bus name does not lose the buses after it.
  MixSnapshot entries;
  buses.ForEach([&entries, &number](const LuaRef& key, const LuaRef& value) {
    const std::optional<std::string> name = key.ToString();
    SnapshotEntry entry;
    if (!name || !AudioSystem::ParseBus(*name, entry.bus)) return true;
    // A plain number sets only the volume, and lowpass keeps the default of SnapshotEntry. A
    // number that is not finite becomes 1.0. A value that is neither a number nor a table still
    // adds an entry, with both defaults.
    if (std::optional<double> volume = value.ToNumber()) {
      entry.volume = number.Or(volume, 1.0);
    } else if (value.Type() == LuaType::Table) {
      // In the table form a missing member gets the value written here, not one from an earlier
      // snapshot: {lowpass = 800} gives volume 1.0 and lowpass 800.
      entry.volume = number(value, "volume", 1.0f);
      entry.lowpass = number(value, "lowpass", 20000.0f);
    }
    entries.push_back(entry);
    return true;
  });
  return entries;
}

// The fallback of each member is its current value, so a table changes only what it names:
// {enabled = false} leaves the rays and the wall values as they were.
void ApplyOcclusionOptions(const LuaRef& options, OcclusionSettings& occlusion, const NumberField& number) {
  occlusion.enabled = BoolField(options, "enabled", occlusion.enabled);
  if (std::optional<long long> rays = options.Get("rays").ToInteger()) {
    // The clamp runs on the long long before the narrowing cast, so a huge count cannot wrap: 1000
    // becomes 256 and -5 becomes 0.
    occlusion.rays = static_cast<int32_t>(std::clamp(*rays, 0LL, kMaxOcclusionRays));
  }
  occlusion.wall_volume = number(options, "wall_volume", occlusion.wall_volume);
  occlusion.wall_cutoff = number(options, "wall_cutoff", occlusion.wall_cutoff);
  occlusion.smoothing = number(options, "smoothing", occlusion.smoothing);
}

}  // namespace

void BindAudioMixer(LuaState& lua, GameContext& context, const LuaRef& audio) {
  // The functions below capture this raw pointer, not the context, so the audio system has to
  // outlive the Lua state that holds them.
  AudioSystem* system = context.audio;
  // The functions that take numbers share this one gate. Each holds a shared_ptr to it, so it
  // lives as long as the last of them.
  std::shared_ptr<FiniteGate> gate = std::make_shared<FiniteGate>();

  // Every member is a float, the counters too.
  audio.Set("thread", lua.Function([system](LuaArgs& a) {
    // Read before the reset, so a call with true still returns the peaks it is about to clear.
    const MixerStatsValues stats = system->MixerStats();
    if (a.OptBool(1).value_or(false)) system->ResetMixerPeaks();
    LuaRef result = a.NewTable();
    result.Set("callbacks", static_cast<double>(stats.callbacks));
    result.Set("frames", static_cast<double>(stats.frames));
    result.Set("load", static_cast<double>(stats.load));
    result.Set("peak_load", static_cast<double>(stats.peak_load));
    result.Set("max_gap", static_cast<double>(stats.max_gap));
    result.Set("buffer_ms", static_cast<double>(stats.buffer_ms));
    return a.Return(result);
  }));

  audio.Set("doppler", lua.Function([system, gate](LuaArgs& a) {
    std::optional<double> factor = a.OptNumber(1);
    // A negative factor is raised to 0, and one that is not finite leaves the stored value alone.
    // The return below reads the stored value, so a script sees what took effect.
    if (factor && gate->Check("audio.doppler", {*factor}))
      system->doppler = std::max(0.0f, static_cast<float>(*factor));
    return a.Return(static_cast<double>(system->doppler));
  }));

  audio.Set("volume", lua.Function([system, gate](LuaArgs& a) {
    Bus bus = Bus::None;
    // An unknown bus answers 0.0 and changes nothing, so 0 alone does not prove that the bus
    // exists; audio.bus answers nil for that case.
    if (!AudioSystem::ParseBus(a.String(1), bus)) return a.Return(0.0);
    // A reference into the audio system: the assignment below changes the bus itself, and the
    // return reads the result back.
    float& volume = system->BusVolume(bus);
    std::optional<double> given = a.OptNumber(2);
    // Values outside 0 to 1 are clamped, not refused: 1.5 is stored and returned as 1.
    if (given && gate->Check("audio.volume", {*given})) volume = std::clamp(static_cast<float>(*given), 0.0f, 1.0f);
    return a.Return(static_cast<double>(volume));
  }));

  audio.Set("bus", lua.Function([system](LuaArgs& a) {
    Bus bus = Bus::None;
    if (!AudioSystem::ParseBus(a.String(1), bus)) return a.Return(kLuaNil);
    // The table is filled from a copy of the state, so a script that writes to it does not change
    // the bus.
    const BusMixState state = system->BusState(bus);
    LuaRef result = a.NewTable();
    result.Set("volume", static_cast<double>(state.volume));
    result.Set("snapshot", static_cast<double>(state.snapshot));
    result.Set("lowpass", static_cast<double>(state.lowpass));
    result.Set("duck", static_cast<double>(state.duck));
    result.Set("gain", static_cast<double>(state.gain));
    result.Set("level", static_cast<double>(state.level));
    return a.Return(result);
  }));

  // Defines only with both a name and a table; answers the snapshot in force either way.
  audio.Set("snapshot", lua.Function([system, gate](LuaArgs& a) {
    const std::optional<std::string> name = a.OptString(1);
    // NumberField only refers to the gate, so it is built anew for each call while the captured
    // shared_ptr keeps the gate alive.
    const NumberField number{*gate, "audio.snapshot"};
    if (name && a.Type(2) == LuaType::Table) system->DefineSnapshot(*name, ReadSnapshot(a.Table(2), number));
    return a.Return(system->CurrentSnapshot());
  }));

  audio.Set("set_snapshot", lua.Function([system, gate](LuaArgs& a) {
    const std::string name = a.String(1);
    const NumberField number{*gate, "audio.set_snapshot"};
    // The second argument becomes 0.5 both when it is absent and when it is not finite.
    return a.Return(system->SetSnapshot(name, number.Or(a.OptNumber(2), 0.5)));
  }));

  audio.Set("duck", lua.Function([system, gate](LuaArgs& a) {
    const LuaRef options = a.Table(1);
    const NumberField number{*gate, "audio.duck"};
    DuckRule rule;
    // Without a name the rule is for "music" ducked by "voice". A name that is given but unknown
    // returns false before SetDuck, so no partly filled rule reaches the audio system.
    if (!AudioSystem::ParseBus(TextField(options, "bus", "music"), rule.bus)) return a.Return(false);
    if (!AudioSystem::ParseBus(TextField(options, "by", "voice"), rule.by)) return a.Return(false);
    // The fallbacks are the initial values of DuckRule, not those of a rule set earlier, so a
    // script that changes one member has to repeat the others.
    rule.amount = number(options, "amount", rule.amount);
    rule.threshold = number(options, "threshold", rule.threshold);
    rule.attack = number(options, "attack", rule.attack);
    rule.release = number(options, "release", rule.release);
    system->SetDuck(rule);
    return a.Return(true);
  }));

  audio.Set("ducks", lua.Function([system](LuaArgs& a) {
    LuaRef list = a.NewTable();
    long long index = 1;
    for (const DuckRule& rule : system->Ducks()) {
      LuaRef entry = a.NewTable();
      entry.Set("bus", std::string(AudioSystem::BusName(rule.bus)));
      entry.Set("by", std::string(AudioSystem::BusName(rule.by)));
      entry.Set("amount", static_cast<double>(rule.amount));
      entry.Set("threshold", static_cast<double>(rule.threshold));
      entry.Set("attack", static_cast<double>(rule.attack));
      entry.Set("release", static_cast<double>(rule.release));
      list.RawSet(index++, entry);
    }
    return a.Return(list);
  }));

  audio.Set("occlusion", lua.Function([system, gate](LuaArgs& a) {
    // A reference to the live settings: options apply at once, and the table below shows them
    // after clamping, so asking for 1000 rays reads back 256.
    OcclusionSettings& occlusion = system->occlusion;
    const NumberField number{*gate, "audio.occlusion"};
    if (a.Type(1) == LuaType::Table) ApplyOcclusionOptions(a.Table(1), occlusion, number);
    LuaRef result = a.NewTable();
    result.Set("enabled", occlusion.enabled);
    result.Set("rays", static_cast<long long>(occlusion.rays));
    result.Set("wall_volume", static_cast<double>(occlusion.wall_volume));
    result.Set("wall_cutoff", static_cast<double>(occlusion.wall_cutoff));
    result.Set("smoothing", static_cast<double>(occlusion.smoothing));
    // Reported only; ApplyOcclusionOptions does not read a member of this name, so a script cannot
    // set it.
    result.Set("rays_used", static_cast<long long>(occlusion.rays_used));
    return a.Return(result);
  }));
}

}  // namespace qs
