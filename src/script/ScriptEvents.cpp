// Game events to the scripts' hooks: triggers and interaction to the entity's own script,
// animation events up the parent chain, joint breaks, teleports and broadcasts to every script.
// Every call is protected; a hook's error becomes a script error report, never the caller's.
#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "script/ScriptSystemImpl.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qs {

namespace {

// Calls a hook and reports its failure without silencing the script.
template <class... A>
void CallReportOnly(ScriptSystem::Impl& s, ScriptInstance& instance, const char* what, const LuaFunction& hook,
                    const A&... args) {
  LuaRunBudget budget(*s.lua, what);
  LuaResult result = hook.Call(args...);
  if (!result.ok) s.ReportOrFail(instance, result.error);
}

// The instances that every-script events reach: not failed, and with an entity still held when
// they have one.
bool Reachable(const ScriptSystem::Impl& s, const ScriptInstance& instance) {
  if (instance.failed) return false;
  return instance.entity == NullEntity || (s.context->scene && s.context->scene->registry.Valid(instance.entity));
}

// The next entity up the Parent chain, or the null entity.
Entity ParentOf(const Registry& registry, Entity e) {
  const Parent* parent = registry.TryGet<Parent>(e);
  return parent ? parent->parent : NullEntity;
}

}  // namespace

void ScriptSystem::OnTrigger(const PhysicsWorld::SensorEvent& overlap) {
  Impl& s = *m_impl;
  if (!s.lua) return;
  ScriptInstance* instance = s.FindInstance(overlap.sensor);
  if (!instance) return;
  s.GuardInstance(*instance, [&] {
    const LuaRef other = s.MakeEntity(overlap.other);
    const LuaRef self = s.MakeEntity(overlap.sensor);
    if (overlap.entered) {
      s.CallHook(*instance, "on_trigger_enter", instance->on_trigger_enter, self, other);
    } else {
      s.CallHook(*instance, "on_trigger_exit", instance->on_trigger_exit, self, other);
    }
  });
}

bool ScriptSystem::Interactable(Entity entity, std::string* prompt) {
  Impl& s = *m_impl;
  if (!s.lua) return false;
  ScriptInstance* instance = s.FindInstance(entity);
  if (!instance || instance->failed || !instance->on_interact.Present()) return false;
  if (prompt) {
    *prompt = "Use";
    std::string error;
    const bool read = s.lua->Protected([&] {
      LuaRunBudget budget(*s.lua, "prompt");
      if (std::optional<std::string> text = instance->env.Get("prompt").ToString()) *prompt = *text;
    }, &error);
    // Any other error leaves the default; an overrun would cost the whole limit every frame.
    if (!read && s.lua->Overran()) {
      s.ReportOrFail(*instance, error);
      return false;
    }
  }
  return true;
}

void ScriptSystem::Interact(Entity entity) {
  Impl& s = *m_impl;
  if (!s.lua) return;
  if (ScriptInstance* instance = s.FindInstance(entity)) {
    s.GuardInstance(*instance, [&] {
      const LuaRef player = s.MakeEntity(s.context->player);
      const LuaRef self = s.MakeEntity(entity);
      s.CallHook(*instance, "on_interact", instance->on_interact, self, player);
    });
  }
  s.RunQueuedDestroys();
}

void ScriptSystem::CallEntityHook(Entity entity, const std::string& hook) {
  Impl& s = *m_impl;
  if (!s.lua) return;
  ScriptInstance* instance = s.FindInstance(entity);
  if (!instance || instance->failed) return;
  s.GuardInstance(*instance, [&] {
    const LuaFunction fn = s.LookupHook(*instance, hook);
    if (fn.Present()) CallReportOnly(s, *instance, hook.c_str(), fn, s.MakeEntity(entity));
  });
}

namespace {

// Walks from the entity up its parents (at most 64 links) to the nearest running script and calls
// its hook with (self, args...). With stopAtFirst the nearest script takes the event whether or not
// it defines the hook; otherwise the walk goes on to the nearest script that defines it.
template <class... A>
void DeliverUpTheChain(ScriptSystem::Impl& s, Entity entity, const char* hook, bool stopAtFirst, const A&... args) {
  if (!s.lua || !s.context->scene) return;
  const Registry& registry = s.context->scene->registry;
  Entity e = entity;
  for (int links = 0; links <= kMaxChainLinks && e != NullEntity && registry.Valid(e); ++links) {
    ScriptInstance* instance = s.FindInstance(e);
    if (instance && !instance->failed) {
      bool delivered = false;
      s.GuardInstance(*instance, [&] {
        const LuaFunction fn = s.LookupHook(*instance, hook);
        if (!fn.Present()) return;
        delivered = true;
        CallReportOnly(s, *instance, hook, fn, s.MakeEntity(e), args...);
      });
      if (delivered || stopAtFirst) return;
    }
    e = ParentOf(registry, e);
  }
}

}  // namespace

void ScriptSystem::OnAnimEvent(Entity entity, const std::string& event, const std::string& clip) {
  DeliverUpTheChain(*m_impl, entity, "on_anim_event", false, event, clip);
}

void ScriptSystem::OnMontageEnd(Entity entity, const std::string& clip, bool stopped) {
  DeliverUpTheChain(*m_impl, entity, "on_montage_end", false, clip, stopped);
}

void ScriptSystem::OnAnimState(Entity entity, const std::string& state, const std::string& layer) {
  DeliverUpTheChain(*m_impl, entity, "on_anim_state", true, state, layer);
}

void ScriptSystem::OnJointBreak(Entity joint) {
  Impl& s = *m_impl;
  if (!s.lua) return;
  for (size_t i = 0; i < s.instances.size(); ++i) {
    ScriptInstance& instance = s.instances[i];
    if (!Reachable(s, instance)) continue;
    s.GuardInstance(instance, [&] {
      const LuaFunction fn = s.LookupHook(instance, "on_joint_break");
      if (!fn.Present()) return;
      const LuaRef value = s.MakeEntity(joint);
      if (instance.entity == NullEntity) {
        s.CallHook(instance, "on_joint_break", fn, value);
      } else {
        s.CallHook(instance, "on_joint_break", fn, s.MakeEntity(instance.entity), value);
      }
    });
  }
}

void ScriptSystem::OnTeleport(Entity traveller, Entity teleporter, Entity destination) {
  Impl& s = *m_impl;
  if (!s.lua) return;
  for (size_t i = 0; i < s.instances.size(); ++i) {
    ScriptInstance& instance = s.instances[i];
    if (!Reachable(s, instance)) continue;
    s.GuardInstance(instance, [&] {
      const LuaFunction fn = s.LookupHook(instance, "on_teleport");
      if (!fn.Present()) return;
      const LuaRef a = s.EntityValue(traveller), b = s.EntityValue(teleporter), c = s.EntityValue(destination);
      if (instance.entity == NullEntity) {
        s.CallHook(instance, "on_teleport", fn, a, b, c);
      } else {
        s.CallHook(instance, "on_teleport", fn, s.MakeEntity(instance.entity), a, b, c);
      }
    });
  }
}

void ScriptSystem::Broadcast(const std::string& function, const nlohmann::json& args) {
  Impl& s = *m_impl;
  if (!s.lua) return;
  // Converted once: a table one script changes reaches the later scripts changed.
  std::vector<LuaRef> values;
  s.Guard("Broadcast", [&] {
    if (!args.is_array()) return;
    for (const nlohmann::json& arg : args) values.push_back(s.JsonToLua(arg));
  });
  for (size_t i = 0; i < s.instances.size(); ++i) {
    ScriptInstance& instance = s.instances[i];
    if (!Reachable(s, instance)) continue;
    s.GuardInstance(instance, [&] {
      const LuaFunction fn = s.LookupHook(instance, function);
      if (!fn.Present()) return;
      if (instance.entity == NullEntity) {
        s.CallHookWithRefs(instance, function.c_str(), fn, values);
      } else {
        std::vector<LuaRef> withSelf{s.MakeEntity(instance.entity)};
        withSelf.insert(withSelf.end(), values.begin(), values.end());
        s.CallHookWithRefs(instance, function.c_str(), fn, withSelf);
      }
    });
  }
}

}  // namespace qs
