// The `Entity` members that play and shape the entity's sound source (play_sound, stop_sound,
// sound_volume, sound_pitch, sound_playing, sound_level, sound_doppler, sound_occlusion) and the
// global play_sound, which plays a file once. A failing handle or an entity without a source gives
// the neutral value and changes nothing.
#include "app/core/GameContext.h"
#include "audio/AudioComponents.h"
#include "audio/AudioSystem.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptFrame.h"
#include "script/ScriptPaths.h"
#include "script/ScriptSystemImpl.h"

#include <algorithm>

namespace qs {

namespace {

// Only the velocity has a direction and needs the change to the script's axes; pitch and speed are
// plain numbers.
LuaRef DopplerTable(LuaArgs& a, const VoiceDopplerState& doppler) {
  LuaRef table = a.NewTable();
  table.Set("pitch", static_cast<double>(doppler.pitch));
  table.Set("speed", static_cast<double>(doppler.speed));
  table.Set("velocity", FromGlm(YUpToZUp(doppler.velocity)));
  return table;
}

// Plain numbers throughout, so no change of frame is needed.
LuaRef OcclusionTable(LuaArgs& a, const OcclusionState& occlusion) {
  LuaRef table = a.NewTable();
  table.Set("walls", static_cast<double>(occlusion.walls));
  table.Set("target", static_cast<double>(occlusion.target));
  table.Set("volume", static_cast<double>(occlusion.volume));
  table.Set("cutoff", static_cast<double>(occlusion.cutoff));
  return table;
}

}  // namespace

// Adds the sound members to Ent and the global play_sound. Setters write the SoundSource component
// as well as the running voice: the component is what the getters read, the voice is what is
// heard.
void ScriptSystem::Impl::BindSoundMembers() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  // The entity's sound source, or null when the member has nothing to act on.
  auto sourceOf = [host](const Ent& e) -> SoundSource* {
    // Also covers the audio system, so a source that is not null proves that both exist.
    if (!host->context->audio || !host->EntValid(Id(e))) return nullptr;
    return host->context->scene->registry.TryGet<SoundSource>(Id(e));
  };
  // Dereferences without a test; call it only after sourceOf has returned a source.
  auto audio = [host]() -> AudioSystem& { return *host->context->audio; };

  LuaUsertype<Ent>::Of(lua->Get())
      // A cue plays at the entity when the source is spatial; else the own voice starts over.
      .Method("play_sound",
              [host, sourceOf, audio](Ent& e, LuaArgs&) {
                SoundSource* source = sourceOf(e);
                if (!source) return;
                // A source without a cue has just its own voice to play; one with a cue leaves
                // that voice alone.
                if (source->cue.empty()) {
                  audio().PlayEntityVoice(source->voice, true);
                  return;
                }
                const glm::vec3 position(host->context->scene->WorldMatrix(Id(e))[3]);
                // A null position stands for a sound without a place. The cue takes the volume
                // stored in the component, so an earlier sound_volume applies here too.
                audio().PlayCue(source->cue, source->spatial ? &position : nullptr, source->volume);
              })
      .Method("stop_sound",
              [sourceOf, audio](Ent& e, LuaArgs&) {
                if (SoundSource* source = sourceOf(e)) audio().StopVoice(source->voice);
              })
      .Property(
          "sound_volume",
          [sourceOf](const Ent& e) -> double {
            const SoundSource* source = sourceOf(e);
            return source ? source->volume : 0.0;
          },
          [sourceOf, audio, gate](Ent& e, double volume) {
            SoundSource* source = sourceOf(e);
            if (!source || !gate->Check("sound_volume", {volume})) return;
            // Negative volumes become 0: -0.5 is stored as 0. There is no upper limit at this
            // point.
            source->volume = std::max(0.0f, static_cast<float>(volume));
            audio().SetVoiceVolume(source->voice, source->volume);
          })
      .Property(
          "sound_pitch",
          [sourceOf](const Ent& e) -> double {
            const SoundSource* source = sourceOf(e);
            // 1.0 is the neutral pitch, unlike the volume, where the neutral value is silence.
            return source ? source->pitch : 1.0;
          },
          [sourceOf, audio, gate](Ent& e, double pitch) {
            SoundSource* source = sourceOf(e);
            if (!source || !gate->Check("sound_pitch", {pitch})) return;
            // Keeps the pitch above zero: 0 becomes 0.05 and 20 becomes 8. The clamped value is
            // stored, so a script reads back what is really used.
            source->pitch = gate->Clamp("sound_pitch", pitch, 0.05, 8.0);
            audio().SetVoicePitch(source->voice, source->pitch);
          })
      .ReadOnly("sound_playing",
                [sourceOf, audio](const Ent& e) {
                  const SoundSource* source = sourceOf(e);
                  return source && audio().IsVoicePlaying(source->voice);
                })
      .ReadOnly("sound_level",
                [sourceOf, audio](const Ent& e) -> double {
                  const SoundSource* source = sourceOf(e);
                  return source ? audio().VoiceLevel(source->voice) : 0.0;
                })
      .ReadOnly("sound_doppler",
                [sourceOf, audio](Ent& e, LuaArgs& a) {
                  const SoundSource* source = sourceOf(e);
                  // Without a source a default state fills the table, so scripts can read its
                  // fields without testing for nil first.
                  return a.Return(DopplerTable(a, source ? audio().VoiceDoppler(source->voice) : VoiceDopplerState{}));
                })
      .ReadOnly("sound_occlusion", [sourceOf, audio](Ent& e, LuaArgs& a) {
        const SoundSource* source = sourceOf(e);
        return a.Return(OcclusionTable(a, source ? audio().VoiceOcclusion(source->voice) : OcclusionState{}));
      });

  // play_sound(file[, volume][, position][, bus]): each optional slot keeps its place.
  lua->Globals().Set("play_sound", lua->Function([host, gate](LuaArgs& a) {
    // The path and its type are dealt with before the audio test, so a wrong first argument shows
    // up in a level without audio too.
    const std::string file = ScriptFilePath(*host->context, "play_sound", a.String(1));
    AudioSystem* audio = host->context->audio;
    if (!audio) return;
    // A nil holds the place of a skipped argument: play_sound(file, nil, pos) plays at pos with
    // volume 1.
    const double given = a.OptNumber(2).value_or(1.0);
    const ScriptVec3* at = a.OptUser<ScriptVec3>(3);
    if (!gate->Check("play_sound", {given}) || (at && !gate->Check("play_sound", ToGlm(*at)))) return;
    const float volume = static_cast<float>(given);
    // The zero vector is a mere filler; without a given position a null pointer is passed below
    // and it is not used.
    const glm::vec3 position = at ? ZUpToYUp(ToGlm(*at)) : glm::vec3(0.0f);
    Bus bus = Bus::Effects;
    const std::optional<std::string> name = a.OptString(4);
    // A missing name, an unknown one and the master bus all end at Effects. Assigning it again
    // also discards whatever ParseBus wrote for the master bus.
    if (!name || !AudioSystem::ParseBus(*name, bus) || bus == Bus::Master) bus = Bus::Effects;
    audio->PlayOneShot(file, volume, at ? &position : nullptr, bus);
  }));
}

}  // namespace qs
