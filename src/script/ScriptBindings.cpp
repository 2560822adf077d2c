// What the host itself registers into a level's new state before any script runs: the standard
// libraries, print and log, `vec3` and the Entity type with its members, `after` and `quit`, the
// world and level-control functions, and the shared tables `game` and `time`. Those parts of the
// script API register from their own files; the remaining tables follow in ScriptSystem::Start.
#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "script/ScriptFinite.h"
#include "script/ScriptRendering.h"
#include "script/ScriptSystemImpl.h"

#include <string>

namespace qs {

namespace {

// print(...) and log(...): the arguments through the global tostring, two spaces apart, as one
// info line. A failing tostring makes the call fail.
int Print(ScriptSystem::Impl& host, LuaArgs& args) {
  const LuaFunction tostring(host.lua->Globals().Get("tostring"), LuaRef());  // no handler: the error as raised
  std::string text;
  for (int i = 1; i <= args.Count(); ++i) {
    if (!text.empty()) text += "  ";
    LuaResult piece = tostring.Call(args.Any(i));
    if (!piece.ok) args.Raise(piece.error);
    std::optional<std::string> part = piece.First().ToString();
    if (!part) args.Raise("'tostring' must return a string");
    text += *part;
  }
  Log("info ", "lua: %s", text.c_str());
  return 0;
}

}  // namespace

void ScriptSystem::Impl::Bind() {
  // os without execute, remove, rename, exit, getenv and tmpname: a level or plug-in script must
  // not run programs, touch files or end the process.
  lua->OpenLibraries({LuaLib::Base, LuaLib::Math, LuaLib::String, LuaLib::Table, LuaLib::Coroutine,
                      LuaLib::OsTime, LuaLib::Utf8});
  LuaRef globals = lua->Globals();

  Impl* host = this;
  LuaRef print = lua->Function([host](LuaArgs& args) { return Print(*host, args); });
  globals.Set("print", print);
  globals.Set("log", print);

  BindVec3();
  LuaUsertype<Ent>(lua->Get(), "Entity").NotConstructible();
  BindEntityMembers();
  BindNavigationMembers();
  BindVehicleMembers();
  BindPhysicsMembers();
  BindJointMembers();
  BindSoundMembers();
  BindAnimationMembers();
  BindIkMembers();
  BindAnimGraphMembers();
  BindSoftBodyMembers();
  BindRagdollMembers();

  // after(seconds, fn): fn once, at the first update whose game time reaches now + seconds.
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  globals.Set("after", lua->Function([host, gate](LuaArgs& args) {
    const float seconds = static_cast<float>(args.Number(1));
    LuaFunction fn = args.Function(2);
    if (!gate->Check("after", {seconds})) return;  // a NaN due time would never come
    host->timers.push_back({host->context->game_time + seconds, std::move(fn)});
  }));
  // quit(): asks the frame loop to end the run after this frame.
  globals.Set("quit", lua->Function([host](LuaArgs&) { host->context->level.quit_requested = true; }));
  BindWorld();
  BindLevelControl();
  BindInput();
  BindPlayer();
  BindCamera();
  BindGrapple();
  BindUi();
  BindRenderingScripts(*this);

  globals.Set("game", lua->NewTable());
  globals.Set("time", lua->NewTable());  // the frame update writes now and delta
}

void BindExtraScripts(LuaState& lua, GameContext& context) {
  BindCinematics(lua, context);
  BindLocalisation(lua, context);
  BindProfiler(lua, context);
  BindReplay(lua, context);
}

}  // namespace qs
