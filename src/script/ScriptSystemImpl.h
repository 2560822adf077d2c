// The script host's private state, shared by its .cpp files: the level's Lua state, the script
// instances and their hooks, the `after` timers, the destroy queue, and the steps that start,
// call and report scripts. Nothing outside src/script includes this.
//
// Main thread only. Every touch of the Lua state from here runs inside a protected call (Guard or
// the layer's protected calls), so no script, however broken, can end the process.
#pragma once

#include "script/Lua.h"
#include "script/ScriptSystem.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qs {

struct GameContext;

// The script handle of one entity (the `Entity` type): the 32-bit id, nothing kept alive.
struct Ent {
  uint32_t id = 0xFFFFFFFFu;
};

// One script running in the level: its environment over the shared globals, the hooks read once
// at load, and its two flags, which never go back.
struct ScriptInstance {
  Entity entity = NullEntity;  // null for the scene script, plug-in scripts and "--script" files
  std::string name;
  LuaRef env;
  LuaFunction on_start;
  LuaFunction on_update;
  LuaFunction on_trigger_enter;
  LuaFunction on_trigger_exit;
  LuaFunction on_interact;
  bool failed = false;
  bool started = false;
  const char* zone = nullptr;  // "script <name>", interned on the first profiled on_update
};

// One pending `after` call.
struct ScriptTimer {
  float due = 0.0f;  // game time at which it is due
  LuaFunction fn;
};

struct ScriptSystem::Impl {
  Impl();

  GameContext* context = nullptr;  // kept by Stop
  std::unique_ptr<LuaState> lua;   // null exactly while scripting is stopped
  std::deque<ScriptInstance> instances;  // appending never moves an instance
  std::unordered_map<uint32_t, size_t> slots;  // entity id -> index into instances
  std::vector<ScriptTimer> timers;
  std::vector<uint32_t> destroy_queue;
  std::unordered_set<uint32_t> paused;
  std::mt19937 rng;
  LuaRef props;
  LuaRef modules;
  bool time_error_reported = false;  // the global `time` took no fields; said once a level

  // ---- registration (ScriptBindings.cpp) ----
  // The libraries, print and log, the Entity type, the global functions and tables in their order.
  void Bind();
  // The `net` table; registers nothing yet (the network's script table comes with it).
  void BindNet();
  // The `vr` table; registers nothing yet.
  void BindVr();
  // The module cache, `require`, `plugins` and the plug-ins' tables; registers nothing yet.
  void BindPlugins();

  // ---- instances, hooks and reports (ScriptInstances.cpp) ----
  // Loads and runs a script in a new environment and appends its instance; false, reported under
  // the name, when it does not load or its top-level code fails (then no instance remains).
  bool StartScriptInstance(Entity entity, const std::string& name, const std::string& text);
  // Calls the instance's on_start once; a failure is reported and marks the instance failed.
  void RunOnStart(ScriptInstance& instance);
  // Calls a hook of the instance protected; nothing for a failed instance or an absent hook; a
  // failure is reported under the instance's name and marks it failed.
  template <class... A>
  void CallHook(ScriptInstance& instance, const LuaFunction& hook, const A&... args) {
    if (instance.failed || !hook.Present()) return;
    LuaResult result = hook.Call(args...);
    if (!result.ok) FailInstance(instance, result.error);
  }
  // The entity's instance through `slots`, or null.
  ScriptInstance* FindInstance(Entity entity);
  // Logs "Script <name>: <message>" as an error and keeps it among the context's newest six.
  void ReportScriptError(const std::string& name, const std::string& message);
  // Runs a block of host code that touches the state, protected; a Lua error or exception in it
  // is reported under the name and the block gives false.
  template <class F>
  bool Guard(const std::string& name, F&& block) {
    std::string error;
    if (lua->Protected(std::forward<F>(block), &error)) return true;
    ReportScriptError(name, error.empty() ? "Unknown exception" : error);
    return false;
  }

  // ---- values (ScriptValues.cpp) ----
  // nil for the null entity, else a new `Entity` holding the id (not checked).
  LuaRef MakeEntity(Entity entity) const;
  // A JSON value as a new Lua value: objects and arrays as tables, integers as Lua integers.
  LuaRef JsonToLua(const nlohmann::json& value) const;

  // ---- the frame (ScriptSystem.cpp, ScriptTimers.cpp) ----
  // Calls every timer due by the context's game time, in the order they were added.
  void RunDueTimers();
  // Destroys the entity after its descendants, with its script instance; nothing when the
  // registry no longer holds it.
  void DestroyEntity(Entity entity);
  // Destroys the queued entities in request order and empties the queue.
  void RunQueuedDestroys();

 private:
  void FailInstance(ScriptInstance& instance, const std::string& error);
};

// The audio script table and its global music and cue functions; registers nothing yet.
void BindAudioScripts(LuaState& lua, GameContext& context);
// The cinematic, localisation, profiler and replay tables; registers nothing yet.
void BindExtraScripts(LuaState& lua, GameContext& context);

}  // namespace qs
