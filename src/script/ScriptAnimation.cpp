// The `Entity` clip and montage members (play_animation, crossfade, stop_animation, is_playing,
// animations, animate_character, auto_animate, play_montage, stop_montage, montage, montage_time,
// anim_events) and the five global clip functions. Playback itself is the scene's
// (qs::Scene::PlayAnimation, qs::Scene::PlayMontage and friends); on the host most changes also go
// to the clients as the entity's object events.
#include "anim/AnimComponents.h"
#include "anim/AnimationOptions.h"
#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptSystemImpl.h"

#include <nlohmann/json.hpp>

namespace qs {

namespace {

constexpr float kCrossfade = 0.3f;    // seconds, when crossfade is given none
constexpr float kStopMontage = 0.2f;  // seconds of blend-out, when stop_montage is given none

// The options table of play_montage; values of the wrong type keep their defaults.
MontageOptions ReadMontageOptions(const LuaRef& table) {
  // Starts from the defaults and overwrites only what the table holds with the right type, so a
  // call without a table plays with the defaults unchanged.
  MontageOptions options;
  if (table.Type() != LuaType::Table) return options;
  const LuaRef mask = table.Get("mask");
  // A single string is shorthand for a list of one: mask = "spine" and mask = {"spine"} give the
  // same options.
  if (std::optional<std::string> one = mask.Type() == LuaType::String ? mask.ToString() : std::nullopt) {
    options.mask.push_back(*one);
  } else if (mask.Type() == LuaType::Table) {
    mask.ForEach([&](const LuaRef&, const LuaRef& value) {
      // Elements that are not strings are dropped one by one; the rest of the mask still counts.
      if (value.Type() == LuaType::String) options.mask.push_back(*value.ToString());
      return true;
    });
  }
  if (const LuaRef v = table.Get("children"); v.Type() == LuaType::Boolean) options.children = *v.ToBool();
  auto number = [&](const char* key, float& into) {
    // The type test guards the dereference, since ToNumber gives an optional. Finiteness is not
    // checked here but afterwards, in FiniteOptions.
    if (const LuaRef v = table.Get(key); v.Type() == LuaType::Number) into = static_cast<float>(*v.ToNumber());
  };
  number("blend_in", options.blend_in);
  number("blend_out", options.blend_out);
  number("speed", options.speed);
  number("start", options.start);
  return options;
}

// crossfade's options from its arguments at first (fade) and first + 1 (loop).
PlayOptions CrossfadeOptions(const LuaArgs& a, int first) {
  // Speed and root motion keep their PlayOptions defaults, as crossfade has no arguments for them.
  // The entity method passes 3 for first, because the entity and the clip name come before it; the
  // global function passes 2.
  PlayOptions options;
  options.fade = a.IsNumber(first) ? static_cast<float>(a.Number(first)) : kCrossfade;
  // Only a real boolean counts, so leaving the argument out, or passing nil, loops the clip.
  options.loop = a.IsBool(first + 1) ? a.Bool(first + 1) : true;
  return options;
}

// The options with each number that is not finite back at its default: a NaN speed would stall
// the clip here and on every client it is sent to.
PlayOptions FiniteOptions(PlayOptions options, float fade, FiniteGate& gate, const char* name) {
  if (!gate.Check(name, {options.speed})) options.speed = PlayOptions{}.speed;
  // The fade's fallback is a parameter because the callers differ: play_animation returns to the
  // PlayOptions default, crossfade to kCrossfade.
  if (!gate.Check(name, {options.fade})) options.fade = fade;
  return options;
}
MontageOptions FiniteOptions(MontageOptions options, FiniteGate& gate) {
  const MontageOptions defaults;
  // Pairs each field's address with its default so that the fields are judged separately: an
  // infinite speed is reset while a valid blend_in beside it is kept.
  for (auto [field, fallback] : {std::pair{&options.blend_in, defaults.blend_in},
                                 {&options.blend_out, defaults.blend_out},
                                 {&options.speed, defaults.speed},
                                 {&options.start, defaults.start}}) {
    if (!gate.Check("play_montage", {*field})) *field = fallback;
  }
  return options;
}
// A fade argument; absent or not finite gives the fallback.
float FadeArgument(const LuaArgs& a, int index, float fallback, FiniteGate& gate, const char* name) {
  return a.IsNumber(index) && gate.Check(name, {a.Number(index)}) ? static_cast<float>(a.Number(index)) : fallback;
}

nlohmann::json PlayEvent(const std::string& name, const PlayOptions& options) {
  // Expects options that have been through FiniteOptions, because JSON has no form for NaN or
  // infinity.
  return {{"anim", name}, {"loop", options.loop}, {"speed", options.speed}, {"fade", options.fade}};
}

}  // namespace

// Accepts two forms from the argument at second onwards: an options table, or a loop flag followed
// by a speed. For the entity method second is 3, so e:play_animation("run", false, 1.5) gives loop
// false and speed 1.5. Fade and root motion can be set only through the table. The numbers are
// returned unchecked, so callers pass the result to FiniteOptions.
PlayOptions ScriptSystem::Impl::ReadPlayOptions(const LuaArgs& a, int second) {
  PlayOptions options;
  if (a.Type(second) == LuaType::Table) {
    const LuaRef table = a.Any(second);
    if (const LuaRef v = table.Get("loop"); v.Type() == LuaType::Boolean) options.loop = *v.ToBool();
    if (const LuaRef v = table.Get("speed"); v.Type() == LuaType::Number) options.speed = float(*v.ToNumber());
    if (const LuaRef v = table.Get("fade"); v.Type() == LuaType::Number) options.fade = float(*v.ToNumber());
    if (const LuaRef v = table.Get("root_motion"); v.Type() == LuaType::Boolean) options.root_motion = *v.ToBool();
  } else if (a.IsBool(second)) {
    options.loop = a.Bool(second);
    // The speed is read only after a boolean: play_animation("run", 2.0) matches neither form and
    // plays with the defaults.
    if (a.IsNumber(second + 1)) options.speed = static_cast<float>(a.Number(second + 1));
  }
  return options;
}

void ScriptSystem::Impl::BindAnimationMembers() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  // Fetches the scene on each call instead of keeping a reference, and dereferences it without a
  // test. Each user must first check the entity with EntValid or, in the global functions, check
  // context->scene.
  auto scene = [host]() -> Scene& { return *host->context->scene; };
  // Names of the scene's clips that animate root (every clip for the null entity), in clip order.
  auto clipNames = [scene](LuaArgs& a, Entity root) {
    LuaRef list = a.NewTable();
    // Advances only when a clip is listed, so the Lua list has no holes and works with ipairs and
    // the length operator.
    long long index = 1;
    for (const AnimationClip& clip : scene().clips)
      if (scene().ClipAffects(clip, root)) list.RawSet(index++, clip.name);
    return a.Return(list);
  };

  LuaUsertype<Ent>::Of(lua->Get())
      .Method("play_animation", [host, scene, gate](Ent& e, LuaArgs& a) {
        const std::string name = a.String(2);
        if (!host->EntValid(Id(e))) return a.Return(false);
        // These checked options serve both the event and the local playback, so clients get the
        // same loop, speed and fade as the host.
        const PlayOptions options = FiniteOptions(ReadPlayOptions(a, 3), PlayOptions{}.fade, *gate, "play_animation");
        host->SendNetEntityEvent(Id(e), PlayEvent(name, options));
        return a.Return(scene().PlayAnimation(name, options, Id(e)));
      })
      .Method("crossfade", [host, scene, gate](Ent& e, LuaArgs& a) {
        const std::string name = a.String(2);
        if (!host->EntValid(Id(e))) return a.Return(false);
        // Passing kCrossfade again makes a NaN fade behave like a missing one, 0.3 seconds, and
        // not like the PlayOptions default.
        const PlayOptions options = FiniteOptions(CrossfadeOptions(a, 3), kCrossfade, *gate, "crossfade");
        host->SendNetEntityEvent(Id(e), PlayEvent(name, options));
        return a.Return(scene().PlayAnimation(name, options, Id(e)));
      })
      .Method("stop_animation", [host, scene, gate](Ent& e, LuaArgs& a) {
        const std::string name = a.String(2);
        // Without a usable fade the clip is stopped with a fade of 0 seconds.
        const float fade = FadeArgument(a, 3, 0.0f, *gate, "stop_animation");
        if (!host->EntValid(Id(e))) return;
        host->SendNetEntityEvent(Id(e), {{"stop", name}, {"fade", fade}});
        scene().StopAnimation(name, fade, Id(e));
      })
      .Method("is_playing", [host, scene](Ent& e, LuaArgs& a) {
        const std::string name = a.String(2);
        return a.Return(host->EntValid(Id(e)) && scene().IsPlaying(name, Id(e)));
      })
      .Method("animations", [host, clipNames](Ent& e, LuaArgs& a) {
        // An entity that is not valid gives an empty table, not nil, so a script can loop over the
        // result without testing it.
        if (!host->EntValid(Id(e))) return a.Return(a.NewTable());
        return clipNames(a, Id(e));
      })
      .Method("animate_character", [host, scene, gate](Ent& e, LuaArgs& a) {
        const LuaRef options = a.Table(2);
        if (!host->EntValid(Id(e))) return;
        // Builds a fresh component, so a second call does not merge with the first: an option left
        // out returns to its default and does not keep its earlier value.
        CharacterAnimation animator;
        auto clip = [&](const char* key) {
          const LuaRef v = options.Get(key);
          // A missing or mistyped clip name becomes the empty string and raises no error.
          return v.Type() == LuaType::String ? *v.ToString() : std::string();
        };
        auto number = [&](const char* key, float fallback) {
          const LuaRef v = options.Get(key);
          // The type test comes first, because the gate is handed the dereferenced number.
          const bool given = v.Type() == LuaType::Number && gate->Check("animate_character", {*v.ToNumber()});
          return given ? static_cast<float>(*v.ToNumber()) : fallback;
        };
        animator.idle_clip = clip("idle");
        animator.walk_clip = clip("walk");
        animator.run_clip = clip("run");
        animator.jump_clip = clip("jump");
        animator.walk_speed = number("walk_speed", 1.4f);
        animator.run_speed = number("run_speed", 4.0f);
        animator.auto_animate = true;
        // Replaces an existing component whole, including its current clip.
        scene().registry.EmplaceOrReplace<CharacterAnimation>(Id(e), std::move(animator));
      })
      .Property(
          "auto_animate",
          [host, scene](const Ent& e) {
            if (!host->EntValid(Id(e))) return false;
            // An entity without the component reads as false, the same as one whose animator is
            // switched off.
            const CharacterAnimation* animator = scene().registry.TryGet<CharacterAnimation>(Id(e));
            return animator != nullptr && animator->auto_animate;
          },
          [host, scene](Ent& e, bool on) {
            if (!host->EntValid(Id(e))) return;
            CharacterAnimation* animator = scene().registry.TryGet<CharacterAnimation>(Id(e));
            // Assigning never adds the component: on an entity that animate_character has not set
            // up, the assignment is ignored and nothing is sent.
            if (!animator) return;
            animator->auto_animate = on;
            animator->current.clear();  // so the animator chooses again at its next update
            host->SendNetEntityEvent(Id(e), {{"auto", on}});
          })
      .Method("play_montage", [host, scene, gate](Ent& e, LuaArgs& a) {
        const std::string name = a.String(2);
        if (!host->EntValid(Id(e))) return a.Return(false);
        // The third argument may be absent; ReadMontageOptions then gives the defaults.
        const MontageOptions options = FiniteOptions(ReadMontageOptions(a.Any(3)), *gate);
        // A result of 0 means that no montage was started, so the script gets false and clients
        // are not told.
        if (scene().PlayMontage(Id(e), name, options) == 0) return a.Return(false);
        // Sends every option as resolved here, with defaults and fallbacks filled in, so the
        // clients do not depend on what the script left out.
        host->SendNetEntityEvent(Id(e), {{"montage", name},
                                         {"mask", options.mask},
                                         {"children", options.children},
                                         {"in", options.blend_in},
                                         {"out", options.blend_out},
                                         {"speed", options.speed},
                                         {"start", options.start}});
        return a.Return(true);
      })
      .Method("stop_montage", [host, scene, gate](Ent& e, LuaArgs& a) {
        // Worked out once so that the local blend-out and the one sent to clients have the same
        // length.
        const float blendOut = FadeArgument(a, 2, kStopMontage, *gate, "stop_montage");
        if (!host->EntValid(Id(e))) return;
        scene().StopMontage(Id(e), blendOut);
        host->SendNetEntityEvent(Id(e), {{"stop_montage", blendOut}});
      })
      .ReadOnly("montage", [host, scene](Ent& e, LuaArgs& a) {
        if (!host->EntValid(Id(e))) return a.Return(kLuaNil);
        const Montage* montage = scene().FindMontage(Id(e));
        if (!montage) return a.Return(kLuaNil);
        // A montage refers to its clip by index into the scene's list, so the name is looked up on
        // each read. The index is not checked here and must stay within that list while the
        // montage exists.
        return a.Return(scene().clips[size_t(montage->clip)].name);
      })
      .ReadOnly("montage_time", [host, scene](Ent& e, LuaArgs& a) {
        if (!host->EntValid(Id(e))) return a.Return(0.0);
        const Montage* montage = scene().FindMontage(Id(e));
        // 0 is also the time of a montage that has just begun; a script that must tell this from
        // no montage should test the montage member for nil.
        return a.Return(montage ? double(montage->time) : 0.0);
      })
      .Method("anim_events", [host, scene](Ent& e, LuaArgs& a) {
        const std::string name = a.String(2);
        LuaRef list = a.NewTable();
        if (!host->EntValid(Id(e))) return a.Return(list);
        for (const AnimationClip& clip : scene().clips) {
          // Clips may share a name, so the clip must also animate this entity. Testing the name
          // alone could return the events of another model's clip.
          if (clip.name != name || !scene().ClipAffects(clip, Id(e))) continue;
          long long index = 1;
          for (const AnimationEvent& event : clip.events) {
            LuaRef entry = a.NewTable();
            entry.Set("time", static_cast<double>(event.time));
            entry.Set("name", event.name);
            list.RawSet(index++, entry);
          }
          // The first match ends the search even if it has no events, so events of several clips
          // are never mixed in one list.
          break;
        }
        return a.Return(list);
      });

  // The global versions take no entity, so their arguments start at 1 and they pass NullEntity to
  // the scene. They check that a scene exists where the methods check the entity, and they send no
  // entity events.
  LuaRef globals = lua->Globals();
  globals.Set("play_animation", lua->Function([host, scene, gate](LuaArgs& a) {
    const std::string name = a.String(1);
    // Must come before the first use of scene(), which would dereference a null pointer.
    if (!host->context->scene) return a.Return(false);
    const PlayOptions options = FiniteOptions(ReadPlayOptions(a, 2), PlayOptions{}.fade, *gate, "play_animation");
    return a.Return(scene().PlayAnimation(name, options, NullEntity));
  }));
  globals.Set("crossfade", lua->Function([host, scene, gate](LuaArgs& a) {
    const std::string name = a.String(1);
    if (!host->context->scene) return a.Return(false);
    // The fade is argument 2 and the loop flag argument 3 here, one place earlier than in the
    // method.
    const PlayOptions options = FiniteOptions(CrossfadeOptions(a, 2), kCrossfade, *gate, "crossfade");
    return a.Return(scene().PlayAnimation(name, options, NullEntity));
  }));
  globals.Set("stop_animation", lua->Function([host, scene, gate](LuaArgs& a) {
    const std::string name = a.String(1);
    const float fade = FadeArgument(a, 2, 0.0f, *gate, "stop_animation");
    // Without a scene the call does nothing and raises no error.
    if (host->context->scene) scene().StopAnimation(name, fade, NullEntity);
  }));
  globals.Set("is_playing", lua->Function([host, scene](LuaArgs& a) {
    const std::string name = a.String(1);
    // The short circuit keeps scene() from running when there is none; the answer is then false.
    return a.Return(host->context->scene != nullptr && scene().IsPlaying(name, NullEntity));
  }));
  globals.Set("animations", lua->Function([host, clipNames](LuaArgs& a) {
    if (!host->context->scene) return a.Return(a.NewTable());
    return clipNames(a, NullEntity);
  }));
}

}  // namespace qs
