// The `Entity` montage members: play_montage, stop_montage and the read-only montage and
// montage_time; is_playing, as a member and a global. The montages themselves are the scene's (qs::Scene::PlayMontage and friends).
// Of the IK members only foot_ik is here yet; the pass itself is qs::UpdateCharacterIK.
#include "anim/CharacterIK.h"
#include "anim/AnimationOptions.h"
#include "app/GameContext.h"
#include "scene/Scene.h"
#include "script/ScriptSystemImpl.h"

#include <nlohmann/json.hpp>

namespace qs {

namespace {

Entity Id(const Ent& e) { return static_cast<Entity>(e.id); }

// The options table of play_montage; values of the wrong type keep their defaults.
MontageOptions ReadMontageOptions(const LuaRef& table) {
  MontageOptions options;
  if (table.Type() != LuaType::Table) return options;
  const LuaRef mask = table.Get("mask");
  if (std::optional<std::string> one = mask.Type() == LuaType::String ? mask.ToString() : std::nullopt) {
    options.mask.push_back(*one);
  } else if (mask.Type() == LuaType::Table) {
    mask.ForEach([&](const LuaRef&, const LuaRef& value) {
      if (value.Type() == LuaType::String) options.mask.push_back(*value.ToString());
      return true;
    });
  }
  if (const LuaRef v = table.Get("children"); v.Type() == LuaType::Boolean) options.children = *v.ToBool();
  auto number = [&](const char* key, float& into) {
    if (const LuaRef v = table.Get(key); v.Type() == LuaType::Number) into = static_cast<float>(*v.ToNumber());
  };
  number("blend_in", options.blend_in);
  number("blend_out", options.blend_out);
  number("speed", options.speed);
  number("start", options.start);
  return options;
}

}  // namespace

void ScriptSystem::Impl::BindAnimationMembers() {
  Impl* host = this;
  auto scene = [host]() -> Scene& { return *host->context->scene; };

  LuaUsertype<Ent>::Of(lua->Get())
      .Method("play_montage", [host, scene](Ent& e, LuaArgs& a) {
        const std::string name = a.String(2);
        if (!host->EntValid(Id(e))) return a.Return(false);
        const MontageOptions options = ReadMontageOptions(a.Any(3));
        if (scene().PlayMontage(Id(e), name, options) == 0) return a.Return(false);
        host->SendNetEntityEvent(Id(e), {{"montage", name},
                                         {"mask", options.mask},
                                         {"children", options.children},
                                         {"in", options.blend_in},
                                         {"out", options.blend_out},
                                         {"speed", options.speed},
                                         {"start", options.start}});
        return a.Return(true);
      })
      .Method("stop_montage", [host, scene](Ent& e, LuaArgs& a) {
        const float blendOut = a.IsNumber(2) ? static_cast<float>(a.Number(2)) : 0.2f;
        if (!host->EntValid(Id(e))) return;
        scene().StopMontage(Id(e), blendOut);
        host->SendNetEntityEvent(Id(e), {{"stop_montage", blendOut}});
      })
      .ReadOnly("montage", [host, scene](Ent& e, LuaArgs& a) {
        if (!host->EntValid(Id(e))) return a.Return(kLuaNil);
        const Montage* montage = scene().FindMontage(Id(e));
        if (!montage) return a.Return(kLuaNil);
        return a.Return(scene().clips[size_t(montage->clip)].name);
      })
      .Method("foot_ik", [host, scene](Ent& e, LuaArgs& a) {
        if (!host->EntValid(Id(e))) return;
        Registry& registry = scene().registry;
        CharacterIK& ik = registry.AllOf<CharacterIK>(Id(e)) ? registry.Get<CharacterIK>(Id(e))
                                                             : registry.Emplace<CharacterIK>(Id(e));
        const LuaType type = a.Type(2);
        ik.feet_enabled = !(type <= LuaType::Nil || (type == LuaType::Boolean && !a.Bool(2)));
        if (type != LuaType::Table) return;
        const LuaRef options = a.Any(2);
        const LuaRef weight = options.Get("weight");
        const LuaRef step = options.Get("max_step");
        ik.feet_weight = weight.Type() == LuaType::Number ? float(*weight.ToNumber()) : 1.0f;
        ik.max_step = step.Type() == LuaType::Number ? float(*step.ToNumber()) : 0.5f;
      })
      .ReadOnly("montage_time", [host, scene](Ent& e, LuaArgs& a) {
        if (!host->EntValid(Id(e))) return a.Return(0.0);
        const Montage* montage = scene().FindMontage(Id(e));
        return a.Return(montage ? double(montage->time) : 0.0);
      })
      .Method("is_playing", [host, scene](Ent& e, LuaArgs& a) {
        const std::string name = a.String(2);
        return a.Return(host->EntValid(Id(e)) && scene().IsPlaying(name, Id(e)));
      });
  lua->Globals().Set("is_playing", lua->Function([host, scene](LuaArgs& a) {
    const std::string name = a.String(1);
    return a.Return(host->context->scene != nullptr && scene().IsPlaying(name, NullEntity));
  }));
}

}  // namespace qs
