// Script instances: loading a script into its own environment, reading its hooks once, on_start,
// the failure of a hook, and the error report every part of the host uses.
#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "platform/Process.h"
#include "script/ScriptSystemImpl.h"

#include <string>

namespace qs {

namespace {

constexpr size_t kKeptErrors = 6;

}  // namespace

bool ScriptSystem::Impl::StartScriptInstance(Entity entity, const std::string& name, const std::string& text) {
  ScriptInstance instance;
  instance.entity = entity;
  instance.name = name;

  // Text only: precompiled chunks are refused, since Lua does not verify bytecode.
  bool ran = false;
  const bool guarded = Guard(name, [&] {
    instance.env = lua->NewEnvironment();
    LuaResult run;
    {
      LuaRunBudget budget(*lua, "main chunk");
      run = lua->Run(text, "@" + name, instance.env);
    }
    if (!run.ok) {
      ReportScriptError(name, run.error.empty() ? "Unknown exception" : run.error);
      return;
    }
    const LuaRef& handler = lua->DefaultHandler();
    instance.on_start = LuaFunction(instance.env.Get("on_start"), handler);
    instance.on_update = LuaFunction(instance.env.Get("on_update"), handler);
    instance.on_trigger_enter = LuaFunction(instance.env.Get("on_trigger_enter"), handler);
    instance.on_trigger_exit = LuaFunction(instance.env.Get("on_trigger_exit"), handler);
    instance.on_interact = LuaFunction(instance.env.Get("on_interact"), handler);
    if (entity != NullEntity) instance.env.Set("self", MakeEntity(entity));
    ran = true;
  });
  if (!guarded || !ran) {
    instance = ScriptInstance();
    ReclaimMemory();
    return false;
  }

  if (entity != NullEntity) slots[static_cast<uint32_t>(entity)] = instances.size();
  instances.push_back(std::move(instance));
  return true;
}

void ScriptSystem::Impl::RunOnStart(ScriptInstance& instance) {
  if (instance.started) return;
  instance.started = true;
  GuardInstance(instance, [&] {
    if (instance.entity != NullEntity) {
      CallHook(instance, "on_start", instance.on_start, MakeEntity(instance.entity));
    } else {
      CallHook(instance, "on_start", instance.on_start);
    }
  });
}

void ScriptSystem::Impl::FailInstance(ScriptInstance& instance, const std::string& error) {
  ReportScriptError(instance.name, error.empty() ? "Unknown exception" : error);
  instance.failed = true;
  // Nothing calls into a failed script again, so what its environment and hooks hold can go.
  instance.env.Reset();
  for (LuaFunction* hook : {&instance.on_start, &instance.on_update, &instance.on_trigger_enter,
                            &instance.on_trigger_exit, &instance.on_interact}) {
    *hook = LuaFunction();
  }
  ReclaimMemory();
}

void ScriptSystem::Impl::ReportOrFail(ScriptInstance& instance, const std::string& error) {
  if (lua->Overran()) {
    if (!instance.failed) FailInstance(instance, error);
    return;
  }
  ReportScriptError(instance.name, error.empty() ? "Unknown exception" : error);
}

void ScriptSystem::Impl::ReclaimMemory() {
  if (!lua || lua->MemoryInUse() < limits.bytes / 2) return;
  lua->CollectGarbage();
  platform::ReturnFreeHeap();
}

ScriptInstance* ScriptSystem::Impl::FindInstance(Entity entity) {
  auto slot = slots.find(static_cast<uint32_t>(entity));
  return slot == slots.end() ? nullptr : &instances[slot->second];
}

void ScriptSystem::Impl::ReportScriptError(const std::string& name, const std::string& message) {
  // The run is ending: the scripts its end cut short did nothing wrong.
  if (lua && lua->PastRunEnd()) {
    if (!run_end_reported) Log("warn ", "Scripts stopped: the run's time ran out in %s", name.c_str());
    run_end_reported = true;
    return;
  }
  const std::string text = name + ": " + message;
  Log("error", "Script %s", text.c_str());
  if (!context) return;
  std::vector<std::string>& errors = context->script_errors;
  errors.push_back(text);
  if (errors.size() > kKeptErrors) errors.erase(errors.begin(), errors.end() - kKeptErrors);
}

}  // namespace qs
