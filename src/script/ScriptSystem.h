// The script host: one Lua state per running level, the level's and the command line's scripts,
// their hooks and timers, and the events the game raises for them. The script API and the plug-in
// host reach the running game through the game context kept by Start.
//
// A level's scripting, step by step: the application calls Start(context) once the level is in
// place (a fresh state with the libraries, print and log, after, quit, `player`, `game` and
// `time`; the scene script, the "--script" files and the entities' scripts, each in its own
// environment; every on_start), Update(scaled dt) each unpaused frame after advancing the
// context's game_time, and Stop before the next level and at shut-down. A script's error is
// logged as "Script <name>: <message>" and kept among the context's six newest; it never reaches
// the caller.
//
// Level scripts are outside input, so they run held: every call into them (top-level code, hooks,
// timers, events, plug-in run_lua) stops with "<hook> ran for more than <n> s; stopped" once it
// has run longer than the time limit, their state holds at most the memory limit (past it Lua
// raises "not enough memory"), and either error fails the instance like any other, whose
// environment then goes so its memory comes back (ScriptLimits).
//
// The script API (vec3, Entity, the world and level functions) registers from its own files
// (Script*.cpp); the frame conversions it uses are in ScriptFrame.h.
//
// Not built yet: plug-in scripts and FlushSimulatedUiInput; SpawnModel and InstantiateCell make
// nothing until the scene loads model files and prepared cells. Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "physics/PhysicsWorld.h"
#include "scene/Registry.h"

namespace qs {

struct CellLoader;
struct GameContext;
struct PreparedGltf;

// What one level's scripts may take.
struct ScriptLimits {
  double seconds = 5.0;                    // wall time of one call into scripts; 0: no limit
  std::size_t bytes = 512u * 1024u * 1024u;  // memory their Lua state holds
};

// The limits from QS_SCRIPT_TIME_LIMIT (seconds, 0 for none) and QS_SCRIPT_MEMORY_LIMIT (MiB). A
// value that is not such a number keeps the default and logs a warning naming the variable.
ScriptLimits ScriptLimitsFromEnvironment();

class ScriptSystem {
 public:
  // Takes its limits from the environment (ScriptLimitsFromEnvironment).
  ScriptSystem();
  // Stops scripting, then frees the private state.
  ~ScriptSystem();
  ScriptSystem(const ScriptSystem&) = delete;
  ScriptSystem& operator=(const ScriptSystem&) = delete;

  // Stops any running scripting, makes a new script state with its bindings, starts the level's
  // and the command line's scripts and runs every on_start. The context is kept while the level runs.
  void Start(GameContext& context);
  // Ends scripting: the plug-ins' bridge, module cache, instances, entity map, timers, queues and
  // the Lua state, whose finalizers run first, as one call under the time limit, while everything
  // they may call still stands; harmless when scripting never started.
  void Stop();
  // The limits every later Start applies.
  void SetLimits(const ScriptLimits& limits);
  // The end of the run (a test run's --timeout), applied by every later Start: Lua code running
  // then or later is stopped, and the first stop logs "Scripts stopped: the run's time ran out in
  // %s" in place of script errors (the run is ending; the scripts did nothing wrong).
  void SetRunEnd(std::optional<std::chrono::steady_clock::time_point> end);
  // Publishes time.now and time.delta, runs the due timers, every running script's on_update with
  // the scaled frame time, then the destroys scripts asked for; nothing while stopped.
  void Update(float dt);
  // Calls the global function of that name in every running script with the arguments of the JSON
  // array (entity scripts get self first); a script's error is reported, not raised.
  void Broadcast(const std::string& function, const nlohmann::json& args);

  // Game events for the scripts; a script's error is reported, not raised.
  // "on_anim_event"(self, event, clip), up the entity's parent chain.
  void OnAnimEvent(Entity entity, const std::string& event, const std::string& clip);
  // "on_anim_state"(self, state, layer), up the entity's parent chain.
  void OnAnimState(Entity entity, const std::string& state, const std::string& layer);
  // "on_montage_end"(self, clip, stopped), up the entity's parent chain.
  void OnMontageEnd(Entity entity, const std::string& clip, bool stopped);
  // "on_trigger_enter" or "on_trigger_exit"(self, other) to the sensor entity's script.
  void OnTrigger(const PhysicsWorld::SensorEvent& overlap);
  // "on_teleport"(traveller, teleporter, destination) to every script.
  void OnTeleport(Entity traveller, Entity teleporter, Entity destination);
  // "on_joint_break"(joint) to every script.
  void OnJointBreak(Entity joint);
  // True when the entity's own script is running and has on_interact; then fills *prompt (when
  // given) with the script's global `prompt`, or "Use" when that is not a string.
  bool Interactable(Entity entity, std::string* prompt);
  // "on_interact"(self, player) to the entity's own script, then the destroys scripts asked for.
  void Interact(Entity entity);
  // The named hook (self) of the entity's own script; an error is reported, the script goes on.
  void CallEntityHook(Entity entity, const std::string& hook);

  // The scripts' global "game" table as compact JSON text; empty when absent or not running.
  std::string SaveGameData();
  // Applies the queued simulated UI input; called before the UI frame starts.
  void FlushSimulatedUiInput();
  // Creates a root entity of that name (tagged as a streaming cell's root when `tagAsCell`),
  // instantiates the prepared file under it and starts the new entities; the null entity, doing
  // nothing, while no script state runs.
  Entity InstantiateCell(std::shared_ptr<const PreparedGltf> file, const std::string& name, bool tagAsCell);
  // A copy of the named entity and its descendants at an engine position and rotation, scripts
  // started (for the network); the null entity when nothing has that name or no script state runs.
  Entity SpawnCopy(const std::string& name, const glm::vec3& position, const glm::quat& rotation);
  // A model file sent by a peer as new entities, without agents or running scripts; the null
  // entity for an absolute path or one with a ".." element, and while no script state runs.
  Entity SpawnModel(const std::string& path, const glm::vec3& position, const glm::quat& rotation,
                    std::vector<Entity>* out = nullptr);
  // Destroys the entity after its descendants, each with its body, agent and script instance;
  // nothing while no script state runs.
  void DestroyEntity(Entity entity);
  // World streaming's cell loader: the files through FileCellLoader, the cells placed by
  // InstantiateCell (tagged as cells) and removed by DestroyEntity. The host must outlive it.
  CellLoader StreamingCellLoader();
  // Takes this side's entity events in place of a hosting network while set (a stand-in for tests
  // and tools); an empty sink gives them back to the context's network.
  void SetEntityEventSink(std::function<void(Entity, const nlohmann::json&)> sink);

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qs
