// The script host's life cycle: building a level's scripting at Start (state, registration, seeds,
// `player` and `game`, the scripts in their load order, on_start), tearing it down at Stop, and one
// frame of scripting in Update.
#include "script/ScriptSystem.h"

#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "app/core/OutsideJson.h"
#include "app/core/Profiler.h"
#include "scene/Scene.h"
#include "script/PluginManager.h"
#include "script/ScriptComponents.h"
#include "script/ScriptSystemImpl.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <vector>

namespace qs {

ScriptSystem::Impl::Impl() : rng(std::random_device{}()), limits(ScriptLimitsFromEnvironment()) {}

ScriptSystem::ScriptSystem() : m_impl(std::make_unique<Impl>()) {}

ScriptSystem::~ScriptSystem() { Stop(); }

namespace {

// The entities with a script, newest component first, without templates.
std::vector<Entity> ScriptedEntities(Scene& scene) {
  std::vector<Entity> entities;
  const Storage<Script>* scripts = scene.registry.FindStorage<Script>();
  if (!scripts) return entities;
  const std::vector<Entity>& stored = scripts->Entities();
  for (size_t i = stored.size(); i-- > 0;) {
    if (!scene.registry.AllOf<Template>(stored[i])) entities.push_back(stored[i]);
  }
  return entities;
}

}  // namespace

void ScriptSystem::Start(GameContext& context) {
  Stop();
  Impl& s = *m_impl;
  s.context = &context;
  try {
    s.lua = std::make_unique<LuaState>();
  } catch (const std::exception&) {  // out of memory while the state opens
    s.lua.reset();
  }
  if (!s.lua || !s.lua->Get()) {
    s.lua.reset();
    Log("error", "Scripts: not enough memory for a Lua state; no script runs in this level");
    return;
  }
  s.lua->SetMemoryLimit(s.limits.bytes);
  s.lua->SetTimeLimit(s.limits.seconds);
  s.lua->SetRunEnd(s.run_end);
  Impl* host = &s;
  s.lua->SetFinalizerErrorSink([host](const std::string& error) { host->ReportScriptError("__gc", error); });

  s.Guard("registration", [&] { s.Bind(); });
  s.rng.seed(context.level.level_seed);
  // Lua's own math.random gets the same seed; the result, an error included, is dropped.
  s.lua->Protected([&] { s.lua->Run("math.randomseed(" + std::to_string(context.level.level_seed) + ")", "=seed"); });
  s.Guard("registration", [&] {
    s.BindNet();
    s.BindVr();
    s.BindPlugins();
  });
  s.Guard("registration", [&] { BindAudioScripts(*s.lua, context); });
  s.Guard("registration", [&] { BindExtraScripts(*s.lua, context); });

  s.Guard("registration", [&] {
    s.props = s.lua->NewTable();
    s.lua->Globals().Set("player", s.lua->Make(Ent{static_cast<uint32_t>(context.player)}));
  });
  if (!context.level.game_text.empty()) {
    const nlohmann::json carried = ParseOutsideJson(context.level.game_text, "The carried game table");
    if (carried.is_object()) {
      s.Guard("game", [&] { s.lua->Globals().Set("game", s.JsonToLua(carried)); });
    }
  }

  // Names and texts are copied: a script's top-level code may change the level it came from.
  if (context.scene && !context.scene->scene_script.empty()) {
    const std::string text = context.scene->scene_script;
    s.StartScriptInstance(NullEntity, "Scene script", text);
  }
  if (context.plugins) {
    for (const Plugin& plugin : context.plugins->Plugins()) {
      for (const Script& script : plugin.scripts) {
        const Script copy = script;
        s.StartScriptInstance(NullEntity, copy.name, copy.source);
      }
    }
    // Only now: a plug-in's run_lua from inside a plug-in script's main chunk finds no level yet.
    context.plugins->SetLuaBridge([host](const std::string& source) { return host->RunLuaForPlugin(source); });
    s.bridged = context.plugins;
  }
  for (const ScriptFile& file : context.script_files) s.StartScriptInstance(NullEntity, file.name, file.text);
  if (context.scene) {
    for (Entity entity : ScriptedEntities(*context.scene)) {
      const Script* found = context.scene->registry.TryGet<Script>(entity);
      // A copy that an earlier script spawned has started already.
      if (!found || s.FindInstance(entity)) continue;
      const Script script = *found;
      s.StartScriptInstance(entity, script.name, script.source);
    }
  }

  for (size_t i = 0; i < s.instances.size(); ++i) s.RunOnStart(s.instances[i]);
  Log("info ", "Scripts: %zu running", s.instances.size());
}

void ScriptSystem::Stop() {
  Impl& s = *m_impl;
  if (s.bridged) {
    s.bridged->SetLuaBridge(nullptr);
    s.bridged = nullptr;
  }
  s.ReleaseReferences();
  s.time_error_reported = false;
  s.time_left_off = false;
  if (!s.lua) return;
  // The state closes while the host still stands, so the finalizers it runs can call what they
  // like; what they leave in the host dies with the state.
  lua_State* closed = s.lua->Get();
  s.lua->Close();
  LuaRef::DeadState dead(closed);
  s.ReleaseReferences();
  s.lua.reset();
}

void ScriptSystem::Impl::ReleaseReferences() {
  modules.Reset();
  instances.clear();
  slots.clear();
  timers.clear();
  destroy_queue.clear();
  paused.clear();
  props.Reset();
}

void ScriptSystem::SetLimits(const ScriptLimits& limits) { m_impl->limits = limits; }

void ScriptSystem::SetRunEnd(std::optional<std::chrono::steady_clock::time_point> end) { m_impl->run_end = end; }

void ScriptSystem::Update(float dt) {
  Impl& s = *m_impl;
  if (!s.lua) return;
  GameContext& context = *s.context;

  // A script may have replaced `time` by a value that takes no fields: said once a level, while
  // every frame still tries; one whose writes overran the time limit is left alone for the level.
  if (!s.time_left_off) {
    std::string timeError;
    const bool timeWritten = s.lua->Protected([&] {
      LuaRunBudget budget(*s.lua, "time");
      LuaRef time = s.lua->Globals().Get("time");
      time.Set("now", static_cast<double>(context.game_time));
      time.Set("delta", static_cast<double>(dt));
    }, &timeError);
    if (!timeWritten && s.lua->Overran()) s.time_left_off = true;
    if (!timeWritten && !s.time_error_reported) {
      s.time_error_reported = true;
      s.ReportScriptError("time", timeError.empty() ? "Unknown exception" : timeError);
    }
  }

  s.RunDueTimers();

  const bool profiling = profiler::Enabled();
  for (size_t i = 0; i < s.instances.size(); ++i) {
    ScriptInstance& instance = s.instances[i];
    const bool hasEntity = instance.entity != NullEntity;
    if (hasEntity) {
      if (!context.scene || !context.scene->registry.Valid(instance.entity)) continue;
      if (s.paused.count(static_cast<uint32_t>(instance.entity))) continue;
    }
    if (instance.failed || !instance.on_update.Present()) continue;
    if (profiling) {
      if (!instance.zone) instance.zone = profiler::InternName("script " + instance.name);
      profiler::BeginZone(instance.zone);
    }
    s.GuardInstance(instance, [&] {
      if (hasEntity) {
        s.CallHook(instance, "on_update", instance.on_update, s.MakeEntity(instance.entity), dt);
      } else {
        s.CallHook(instance, "on_update", instance.on_update, dt);
      }
    });
    if (profiling) profiler::EndZone();
  }

  s.RunQueuedDestroys();
}



void ScriptSystem::DestroyEntity(Entity entity) {
  if (m_impl->lua) m_impl->DestroyEntity(entity);
}

}  // namespace qs
