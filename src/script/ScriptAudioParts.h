// The pieces of the audio script table, each registering its share in the table's order, and the
// option-table readers they share. Only the audio script files include this.
#pragma once

#include "app/core/FiniteGate.h"
#include "script/LuaRef.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qs {

class LuaState;
struct GameContext;

// audio.level, reverb, reverb_preset, set_reverb, reverb_zone, remove_reverb_zone (ScriptAudio.cpp).
void BindAudioReverb(LuaState& lua, GameContext& context, const LuaRef& audio);
// The globals play_music, stop_music, queue_music, next_track, music_info (ScriptMusic.cpp).
void BindMusicScripts(LuaState& lua, GameContext& context);
// The global play_cue, then audio.cue, cue_stats, seed_cues (ScriptCues.cpp).
void BindCueScripts(LuaState& lua, GameContext& context, const LuaRef& audio);
// audio.thread, doppler, volume, bus, snapshot, set_snapshot, duck, ducks, occlusion
// (ScriptAudioMixer.cpp).
void BindAudioMixer(LuaState& lua, GameContext& context, const LuaRef& audio);

// The file's name without its folders; either slash separates, as a level made on Windows writes.
inline std::string FileNameOnly(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline int32_t ClampToInt32(long long value) {
  return static_cast<int32_t>(std::clamp<long long>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Option-table members: a value of the expected type is taken, anything else keeps the fallback.
// A number that is not finite keeps it too, warned once under the function's name.
struct NumberField {
  FiniteGate& gate;
  const char* function;
  float operator()(const LuaRef& table, std::string_view key, float fallback) const {
    return Or(table.Get(key).ToNumber(), fallback);
  }
  // The number when it is given and finite, else the fallback.
  float Or(std::optional<double> value, double fallback) const {
    return static_cast<float>(value && gate.Check(function, {*value}) ? *value : fallback);
  }
};
inline std::string TextField(const LuaRef& table, std::string_view key, const std::string& fallback) {
  return table.Get(key).ToString().value_or(fallback);
}
inline bool BoolField(const LuaRef& table, std::string_view key, bool fallback) {
  return table.Get(key).ToBool().value_or(fallback);
}

}  // namespace qs
