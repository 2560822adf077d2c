// The script host's private state, shared by its .cpp files: the level's Lua state, the script
// instances and their hooks, the `after` timers, the destroy queue, and the steps that start,
// call and report scripts. Nothing outside src/script includes this.
//
// Main thread only. Every touch of the Lua state from here runs inside a protected call (Guard or
// the layer's protected calls), so no script, however broken, can end the process.
#pragma once

#include "scene/Transform.h"
#include "script/Lua.h"
#include "script/ScriptSystem.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

struct ImGuiIO;

namespace qs {

struct CharacterIK;
struct GameContext;
struct IkTarget;
class PluginManager;
struct PlayOptions;

// The script handle of one entity (the `Entity` type): the 32-bit id, nothing kept alive.
struct Ent {
  uint32_t id = 0xFFFFFFFFu;
};
// The registry's entity behind a script handle.
inline Entity Id(const Ent& e) { return static_cast<Entity>(e.id); }

// The script vector (the `vec3` type): three floats, copied on every read.
struct ScriptVec3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};
inline glm::vec3 ToGlm(const ScriptVec3& v) { return {v.x, v.y, v.z}; }
inline ScriptVec3 FromGlm(const glm::vec3& v) { return {v.x, v.y, v.z}; }

// How many links a walk up or down the parent chain follows at most, so a cycle of Parent links
// made outside the script API can neither hang nor overflow the program.
inline constexpr int kMaxChainLinks = 64;
// JSON from outside (save files, peers, plug-ins) nested deeper than this converts to nil.
inline constexpr int kMaxJsonToLuaDepth = 128;
// Lua to JSON writes null below this depth.
inline constexpr int kMaxLuaToJsonDepth = 32;
// The most compact JSON text one Lua to JSON conversion (a save, a message, a plug-in call) makes.
inline constexpr std::size_t kMaxLuaToJsonBytes = 4u * 1024u * 1024u;

// True when a model path that a peer sent stays inside the game's folders: an "engine:" path or a
// relative path, without a ".." element (POSIX rules, with '\\' also taken as a separator).
bool IsSafeNetworkModelPath(const std::string& path);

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
  PluginManager* bridged = nullptr;  // the manager whose run-Lua bridge this host set
  bool time_error_reported = false;  // the global `time` took no fields; said once a level
  bool time_left_off = false;  // writing `time` overran the time limit: not tried again this level
  ScriptLimits limits;
  std::optional<std::chrono::steady_clock::time_point> run_end;
  bool run_end_reported = false;  // the run's end stopped a script; said once

  // ---- registration (ScriptBindings.cpp) ----
  // The libraries, print and log, the Entity type, the global functions and tables in their order.
  void Bind();
  // The `net` table: the session functions over the context's network (ScriptNet.cpp).
  void BindNet();
  // The `vr` table over the context's VR block (ScriptVr.cpp).
  void BindVr();
  // The module cache, `require`, `plugins` and the plug-ins' native tables (ScriptPlugins.cpp).
  void BindPlugins();
  // `require`: the cached value, or the module found, run in its own environment and cached;
  // throws LuaError when it is not found or fails (nothing is cached then).
  LuaRef RequireModule(const std::string& name);
  // Runs a plug-in's Lua in the global environment and gives its first result as compact JSON;
  // "null" for nil, and for an error or a result JSON can't hold, reported under "plugin run_lua".
  std::string RunLuaForPlugin(const std::string& source);

  // Drops every reference the host holds into the state (Stop).
  void ReleaseReferences();

  // ---- instances, hooks and reports (ScriptInstances.cpp) ----
  // Loads and runs a script in a new environment and appends its instance; false, reported under
  // the name, when it does not load or its top-level code fails (then no instance remains).
  bool StartScriptInstance(Entity entity, const std::string& name, const std::string& text);
  // Calls the instance's on_start once; a failure is reported and marks the instance failed.
  void RunOnStart(ScriptInstance& instance);
  // Calls a hook of the instance protected, under the time limit with `what` naming it (the hook's
  // name); nothing for a failed instance or an absent hook; a failure is reported under the
  // instance's name and marks it failed.
  template <class... A>
  void CallHook(ScriptInstance& instance, const char* what, const LuaFunction& hook, const A&... args) {
    if (instance.failed || !hook.Present()) return;
    LuaRunBudget budget(*lua, what);
    LuaResult result = hook.Call(args...);
    if (!result.ok) FailInstance(instance, result.error);
  }
  // CallHook with the arguments already held as references.
  void CallHookWithRefs(ScriptInstance& instance, const char* what, const LuaFunction& hook,
                        const std::vector<LuaRef>& args) {
    if (instance.failed || !hook.Present()) return;
    LuaRunBudget budget(*lua, what);
    LuaResult result = hook.CallWithRefs(args);
    if (!result.ok) FailInstance(instance, result.error);
  }
  // The instance's hook of that name looked up now in its environment (falling back to the
  // globals), with the default handler; not Present() when the script defines none.
  LuaFunction LookupHook(const ScriptInstance& instance, const std::string& name) const {
    LuaRunBudget budget(*lua, name.c_str());  // an environment's __index may loop
    return LuaFunction(instance.env.Get(name), lua->DefaultHandler());
  }
  // The entity's instance through `slots`, or null.
  ScriptInstance* FindInstance(Entity entity);
  // Logs "Script <name>: <message>" as an error and keeps it among the context's newest six. Once
  // the run's end has stopped scripts, logs that once instead.
  void ReportScriptError(const std::string& name, const std::string& message);
  // After a script failed while the state holds much of its memory limit: collects, and gives the
  // freed heap back to the system.
  void ReclaimMemory();
  // Runs a block of host code that touches the state, protected; a Lua error or exception in it
  // is reported under the name and the block gives false.
  template <class F>
  bool Guard(const std::string& name, F&& block) {
    std::string error;
    if (lua->Protected(std::forward<F>(block), &error)) return true;
    ReportScriptError(name, error.empty() ? "Unknown exception" : error);
    return false;
  }

  // Guard for host code that reads or calls one instance: when it overran the time limit (a
  // metamethod of its environment, a hook), the instance fails, so what the host reads from it
  // every frame or event is left off for the level instead of costing the whole limit each time.
  template <class F>
  bool GuardInstance(ScriptInstance& instance, F&& block) {
    std::string error;
    if (lua->Protected(std::forward<F>(block), &error)) return true;
    ReportOrFail(instance, error);
    return false;
  }
  // A hook's or a read's error: fails the instance when it overran the time limit, else only
  // reports it.
  void ReportOrFail(ScriptInstance& instance, const std::string& error);

  // ---- script API registration (ScriptVec3.cpp, ScriptEntity*.cpp, ScriptWorld.cpp,
  // ScriptLevelControl.cpp); each runs inside Bind ----
  void BindVec3();
  void BindEntityMembers();
  // move_to, stop, arrived, moving and nav_speed (ScriptEntityNavigation.cpp).
  void BindNavigationMembers();
  // drive, fly, refuel, leap, set_gear and the vehicle table (ScriptVehicle.cpp).
  void BindVehicleMembers();
  // The body, breakable, fluid and shape-key members (ScriptEntityPhysics.cpp); the joint and rope
  // members and the global joint (ScriptJoints.cpp); the `grapple` table (ScriptGrapple.cpp).
  void BindPhysicsMembers();
  void BindJointMembers();
  void BindGrapple();
  // The sound members and the global play_sound (ScriptEntitySound.cpp).
  void BindSoundMembers();
  // The clip and montage members and the global clip functions (ScriptAnimation.cpp).
  void BindAnimationMembers();
  // A clip start's options from the arguments from `second` on: a table, or a loop boolean and
  // then a speed; anything else keeps every default and the next argument is not read.
  static PlayOptions ReadPlayOptions(const LuaArgs& args, int second);
  // foot_ik, look_at, hand_ik, ik_chain and full_body_ik (ScriptIk.cpp).
  void BindIkMembers();
  // The entity's CharacterIK, added with its defaults when it has none; the entity must be valid.
  CharacterIK& CharacterIkOf(Entity entity);
  // Fills a goal from a target (a valid Entity or a vec3 switch it on, anything else off) and an
  // optional options table (weight, rotate, pole, instant); returns whether it is on.
  bool ReadIkGoal(IkTarget& goal, const LuaRef& target, const LuaRef& options);
  // The animation-graph members (ScriptAnimGraph.cpp).
  void BindAnimGraphMembers();
  // A graph change for the clients of the graph's holder; sent only on the host.
  void SendAnimGraphEvent(Entity holder, const nlohmann::json& event);
  // cloth, cloth_wind, hair, hair_gpu, hair_visible and hair_points (ScriptSoftBodies.cpp).
  void BindSoftBodyMembers();
  // The ragdoll members (ScriptRagdoll.cpp).
  void BindRagdollMembers();
  void BindWorld();
  void BindLevelControl();
  // The `input` table (ScriptInput.cpp); SimulateInput is its `simulate`.
  void BindInput();
  void SimulateInput(LuaArgs& args);
  // The player functions (ScriptPlayer.cpp) and the `camera` table (ScriptCamera.cpp).
  void BindPlayer();
  void BindCamera();
  // "first" or "third" for the player's view; any other text is reported under "camera.view".
  void SetViewMode(const std::string& mode);
  // The `ui` table (ScriptUi.cpp: HUD setters; ScriptUiItems.cpp: immediate-mode items and simulate).
  void BindUi();
  void BindUiItems();
  // Sets the cursor x so an item of width w stands centred in its window, unless centring is off
  // or the item follows a `ui.same_line`.
  void CenterUiItem(float width);
  // Draws text wrapped at width, right-to-left paragraphs right-aligned to the block.
  void DrawWrappedText(const std::string& text, float width);
  // The UI key of a `ui.simulate` key or pad name; -1 when the name is not in that table.
  static int UiKeyCode(const std::string& name, bool pad);

  // ---- the script UI's state: kept for the host's whole life, across levels ----
  int menu_item_count = 0;
  bool menu_mouse_mode = false;
  bool in_menu = false;
  bool ui_centring = true;
  float same_line_pos[2] = {-1.0f, -1.0f};
  std::unordered_map<std::string, std::string> ui_text_fields;
  std::unordered_map<std::string, std::array<float, 4>> ui_item_rects;
  std::vector<std::function<void(ImGuiIO&)>> ui_input_queue;
  // The pad inputs and the pointer a `ui.simulate` holds; applied again before every UI frame,
  // because the UI's platform back end rewrites the mouse and the navigation inputs each frame.
  std::unordered_map<int, float> ui_held_nav;
  bool ui_mouse_held = false;
  bool ui_mouse_given = false;
  float ui_mouse_pos[2] = {0.0f, 0.0f};

  // ---- values (ScriptValues.cpp) ----
  // nil for the null entity, else a new `Entity` holding the id (not checked).
  LuaRef MakeEntity(Entity entity) const;
  // nil when the registry no longer holds the entity, else MakeEntity.
  LuaRef EntityValue(Entity entity) const;
  // A JSON value as a new Lua value: an object of exactly numeric x, y, z as a `vec3`, other
  // objects and arrays as tables, integers as Lua integers (those past Lua's range as floats); nil
  // below kMaxJsonToLuaDepth, which logs a warning once per conversion.
  LuaRef JsonToLua(const nlohmann::json& value, int depth = 0) const;
  // JsonToLua's recursion; sets cut when it left a value out for its depth.
  LuaRef ReadJson(const nlohmann::json& value, int depth, bool& cut) const;
  // A Lua value as JSON: whole numbers below 9e15 as integers, sequences as arrays, other tables
  // as objects, `vec3` as {x, y, z}; null for everything else and below depth 32. Throws (a Lua
  // error in the calling script) for a table key that is neither a string nor an integer, a table
  // met again inside itself, and a value whose compact text would pass kMaxLuaToJsonBytes; a table
  // shared by several branches is written in each, within that size.
  nlohmann::json LuaToJson(const LuaRef& value, int depth) const;
  struct JsonWrite;
  nlohmann::json WriteJson(const LuaRef& value, int depth, JsonWrite& write) const;
  nlohmann::json WriteTable(const LuaRef& value, int depth, JsonWrite& write) const;
  // The GLFW key code of a key name ("space", "W", "F2"); -1 for a name it does not know.
  static int ParseKeyName(std::string name);

  // ---- frames and handles (ScriptHandles.cpp) ----
  // Not null, alive in the registry, has a Transform.
  bool EntValid(Entity entity) const;
  // The world position in the script frame, composed now; (0, 0, 0) for an invalid handle.
  glm::vec3 EntityPosition(Entity entity) const;
  // Moves the entity (the player's character, a dynamic body, navigation agents riding on it) to
  // a script-frame world position; nothing for an invalid handle.
  void SetEntityPosition(Entity entity, const glm::vec3& scriptPosition);
  // Gives a checked entity that engine world rotation, keeping its world position and scale.
  void SetEntityRotation(Entity entity, const glm::quat& rotation);
  // A local script-frame axis of the entity as a unit world direction in the script frame;
  // (0, 0, 0) for an invalid handle; the player's forward follows the camera.
  glm::vec3 EntityAxis(Entity entity, const glm::vec3& axis) const;
  // Hands an entity event to the network when this side hosts (or to the stand-in sink when one
  // is set); dropped otherwise.
  void SendNetEntityEvent(Entity entity, const nlohmann::json& event);
  std::function<void(Entity, const nlohmann::json&)> entity_event_sink;

  // ---- spawning (ScriptSpawning.cpp) ----
  // A copy of the entity and its descendants at its world placement or the script position,
  // with bodies made and scripts started; the null entity when the source is gone.
  Entity CloneEntity(Entity source, const std::optional<glm::vec3>& scriptPosition);
  // Copies one entity under parent with the given local transform, then its children; appends
  // every entity made to list, depth first.
  Entity CloneHierarchy(Entity source, const Transform& transform, Entity parent, std::vector<Entity>& list,
                        int depth = 0);
  // Loads a model file as new entities under a root named after the file; the null entity, with
  // nothing left behind, when the file gives no entities.
  Entity SpawnModel(const std::string& path, const Transform& transform, bool copy, std::vector<Entity>* out);
  // Gives the new entities under root their bodies and starts their scripts (unless copy); an
  // empty list destroys the root and gives the null entity.
  Entity StartSpawned(Entity root, const std::vector<Entity>& entities, bool copy);

  // ---- the frame (ScriptSystem.cpp, ScriptTimers.cpp) ----
  // Calls every timer due by the context's game time, in the order they were added.
  void RunDueTimers();
  // Destroys the entity after its descendants, with its body and script instance; nothing when
  // the registry no longer holds it.
  void DestroyEntity(Entity entity, int depth = 0);
  // Destroys the queued entities in request order and empties the queue.
  void RunQueuedDestroys();

 private:
  void FailInstance(ScriptInstance& instance, const std::string& error);
};

// The `audio` table and the music and cue globals over the context's audio system (ScriptAudio.cpp);
// registers nothing without one.
void BindAudioScripts(LuaState& lua, GameContext& context);
// The cinematic, localisation, profiler and replay tables, in that order.
void BindExtraScripts(LuaState& lua, GameContext& context);
// The `cinematic` table over the context's cinematics player (ScriptCinematics.cpp).
void BindCinematics(LuaState& lua, GameContext& context);
// The `localisation` table and the global `tr` over the context's string tables (ScriptLocalisation.cpp).
void BindLocalisation(LuaState& lua, GameContext& context);
// The `profiler` table over the stage profiler and the renderer's GPU pass times (ScriptProfiler.cpp).
void BindProfiler(LuaState& lua, GameContext& context);
// The `replay` table over the context's input replay (ScriptReplay.cpp).
void BindReplay(LuaState& lua, GameContext& context);

}  // namespace qs
