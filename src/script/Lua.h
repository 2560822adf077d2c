// The Lua binding layer: our own small library over the Lua 5.4 C API (the C++ build of Lua, so a
// Lua error unwinds through C++ destructors). It offers what the script host needs and no more.
//
// What it does:
//   LuaState     owns a state; opens a chosen set of libraries (LuaLib); loads chunks as text only,
//                under a name and with their own environment; runs host code protected; caps its
//                memory and the time of each call (LuaRunBudget).
//   LuaRef       holds one Lua value from C++ (registry reference, RAII); reads, writes, traversal.
//   LuaFunction  a Lua function plus its message handler, called protected; never raises.
//   LuaArgs      inside a bound C++ function: typed reads of the arguments with sol2's error
//                texts, optional reads that keep their slot, lenient numbers, multiple results.
//   LuaUsertype  a C++ value type in Lua: methods, properties, metamethods, constructors.
//   LuaError     throw it from a bound function to raise "lua: error: <message>" in the script.
// What it does not do: automatic argument deduction for plain functions, inheritance, containers,
// coroutine management, or thread safety (a state belongs to the thread that made it).
//
// A walk through its use:
//   LuaState lua;
//   lua.OpenLibraries({LuaLib::Base, LuaLib::Math, LuaLib::String});
//   lua.Globals().Set("add", lua.Function([](LuaArgs& a) {          // add(1, 2) == 3
//     return a.Return(a.Number(1) + a.Number(2));
//   }));
//   LuaUsertype<Point>(lua.Get(), "point")
//       .Constructor([](LuaArgs& a) { return a.Return(Point{a.Number(1), a.Number(2)}); })
//       .Property("x", [](const Point& p) { return p.x; }, [](Point& p, double x) { p.x = x; })
//       .Method("moved", [](Point& p, LuaArgs& a) { return a.Return(Point{p.x + a.Number(2), p.y}); });
//   LuaRef env = lua.NewEnvironment();                          // the script's own top level
//   LuaResult run = lua.Run(text, "@door.lua", env);            // errors: "door.lua:3: ..." + traceback
//   if (!run.ok) Report(run.error.empty() ? "Unknown exception" : run.error);
//   LuaFunction hook(env.Get("on_update"), lua.DefaultHandler());
//   if (hook.Present()) LuaResult r = hook.Call(0.016);
//
// Errors: a failed argument read, a wrong object for a method, a write to a read-only property and
// an exception thrown in a bound function are Lua errors of the calling script. From the host,
// LuaFunction::Call, LuaState::Run and LuaState::Protected return the error as a value; LuaRef
// reads and writes return their neutral value; a Lua error outside all of these reaches the panic
// handler, which throws LuaError rather than ending the process.
#pragma once

#include "script/LuaArgs.h"
#include "script/LuaError.h"
#include "script/LuaFunction.h"
#include "script/LuaRef.h"
#include "script/LuaRunLimit.h"
#include "script/LuaState.h"
#include "script/LuaUsertype.h"
#include "script/LuaValue.h"
