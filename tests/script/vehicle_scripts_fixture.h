// The built-in vehicle scripts run against a recording stand-in for the script members: a flat
// ground, axis-aligned boxes the rays hit, and a vehicle that speeds up, brakes and turns by what
// the script's drive calls ask, recording every call. Tests write their scenes and read results
// in Lua through Do, Number and Bool.
#pragma once

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cmath>
#include <string>
#include <string_view>

#include "scene/GameplayKeyImport.h"

namespace qs::test {

// This Lua text gives the vehicle scripts a small world to run in, and the class below loads it
// into a fresh Lua state together with the scripts' own texts. A test calls make_vehicle, hands
// the entity and a script's text to attach, then calls run. Each step of run advances clock, calls
// the script's on_update and only then moves the vehicle, so the script sees the result of the
// step before. What the script asks for goes through record into calls, stamped with clock, and
// count and hud read it back from there.
inline constexpr const char* kVehicleStandIn = R"lua(
local V = {}
V.__index = V
function vec3(x, y, z) return setmetatable({ x = x or 0, y = y or 0, z = z or 0 }, V) end
V.__add = function(a, b) return vec3(a.x + b.x, a.y + b.y, a.z + b.z) end
V.__sub = function(a, b) return vec3(a.x - b.x, a.y - b.y, a.z - b.z) end
V.__unm = function(a) return vec3(-a.x, -a.y, -a.z) end
V.__mul = function(a, b)
  if type(a) == "number" then a, b = b, a end
  return vec3(a.x * b, a.y * b, a.z * b)
end
V.__div = function(a, b) return vec3(a.x / b, a.y / b, a.z / b) end
function V.dot(a, b) return a.x * b.x + a.y * b.y + a.z * b.z end
function V.length(a) return math.sqrt(a:dot(a)) end
function V.normalized(a) local l = a:length(); if l < 1e-9 then return vec3(0, 0, 0) end; return a / l end

calls = {}
local function record(name, ...) calls[#calls + 1] = { name = name, time = clock, ... } end
function count(name) local n = 0; for _, c in ipairs(calls) do if c.name == name then n = n + 1 end end; return n end

clock = 0
boxes = {}
function box(x0, y0, z0, x1, y1, z1) boxes[#boxes + 1] = { vec3(x0, y0, z0), vec3(x1, y1, z1) } end

-- Rays against the boxes and the ground (z = 0): the nearest hit's point, distance and normal.
function raycast(origin, dir, length, ignore)
  local best = nil
  local function offer(d, n)
    if d >= 0 and d <= length and (not best or d < best.distance) then
      best = { distance = d, point = origin + dir * d, normal = n }
    end
  end
  if dir.z < -1e-9 and origin.z >= 0 then offer(-origin.z / dir.z, vec3(0, 0, 1)) end
  for _, b in ipairs(boxes) do
    local lo, hi, normal = -math.huge, math.huge, nil
    local miss = false
    for _, a in ipairs({ "x", "y", "z" }) do
      if math.abs(dir[a]) < 1e-9 then
        if origin[a] < b[1][a] or origin[a] > b[2][a] then miss = true end
      else
        local t0, t1 = (b[1][a] - origin[a]) / dir[a], (b[2][a] - origin[a]) / dir[a]
        local n = vec3(0, 0, 0); n[a] = dir[a] > 0 and -1 or 1
        if t0 > t1 then t0, t1 = t1, t0 end
        if t0 > lo then lo, normal = t0, n end
        if t1 < hi then hi = t1 end
      end
    end
    if not miss and lo <= hi and normal then offer(lo, normal) end
  end
  return best
end

-- One vehicle: turned by Euler degrees about x, then y, then up (`yaw`; 0 faces +y), moving at
-- `speed` along its forward plus a `drift`, the part of a velocity set on it that is not along the
-- forward. velocity, spin and rotation answer what was last set, and record each set.
local function axes(t)
  local x, y, z = math.rad(rawget(t, "pitch")), math.rad(rawget(t, "roll")), math.rad(rawget(t, "yaw"))
  local cx, sx, cy, sy, cz, sz = math.cos(x), math.sin(x), math.cos(y), math.sin(y), math.cos(z), math.sin(z)
  return vec3(cy * cz, cy * sz, -sy), vec3(sy * cz * sx - cx * sz, sy * sz * sx + cx * cz, sx * cy),
         vec3(sx * sz + sy * cx * cz, sy * cx * sz - sx * cz, cx * cy)
end
function make_vehicle(kind, x, y, yaw)
  local e = { valid = true, position = vec3(x, y, 0), yaw = yaw or 0, pitch = 0, roll = 0, speed = 0,
              drift = vec3(0, 0, 0), spin_now = vec3(0, 0, 0), input = { 0, 0, 0, 0 },
              sound_volume = 0, sound_pitch = 1, children_list = {} }
  e.vehicle = { kind = kind, drivable = true, ai = false, ai_speed = 0, route = {}, route_loop = false,
                speed = 0, kmh = 0, rpm = 1000, max_rpm = 6000, gear = 1, driver = 0, eye = vec3(0, 0.2, 1.4),
                airborne = false, gaits = {}, top_speed = 0, gait = "" }
  local m = {}
  function m.__index(t, k)
    if k == "right" then return (axes(t)) end
    if k == "forward" then return select(2, axes(t)) end
    if k == "up" then return select(3, axes(t)) end
    if k == "velocity" then return t.forward * rawget(t, "speed") + rawget(t, "drift") end
    if k == "spin" then return rawget(t, "spin_now") * 1 end
    if k == "rotation" then return vec3(rawget(t, "pitch"), rawget(t, "roll"), rawget(t, "yaw")) end
    return nil
  end
  function m.__newindex(t, k, v)
    if k == "rotation" then
      record("rotation", v); rawset(t, "pitch", v.x); rawset(t, "roll", v.y); rawset(t, "yaw", v.z)
    elseif k == "velocity" then
      record("velocity", v)
      local along = v:dot(t.forward)
      rawset(t, "speed", along); rawset(t, "drift", v - t.forward * along)
    elseif k == "spin" then
      record("spin", v); rawset(t, "spin_now", v * 1)
    else rawset(t, k, v) end
  end
  setmetatable(e, m)
  function e:drive(throttle, steer, brake, handbrake)
    record("drive", throttle, steer, brake, handbrake)
    self.input = { throttle, steer, brake or 0, handbrake or 0 }
  end
  function e:fly(throttle, pitch, roll, yaw, brake)
    record("fly", throttle, pitch, roll, yaw, brake)
    self.vehicle.throttle = throttle
  end
  -- A leap from the ground flies for as long as the spring height takes, over boxes lower than it.
  function e:leap(height)
    record("leap", height, self.speed)
    self.leapt = height
    if not self.vehicle.airborne then
      self.air_time = 2 * math.sqrt(2 * math.min(2.5, height) / 9.81)
      self.vehicle.airborne = true
    end
  end
  function e:play_sound() record("play_sound") end
  function e:stop_sound() record("stop_sound") end
  function e:play_animation(clip, opts) record("play_animation", clip) end
  function e:stop_animation(clip, fade) record("stop_animation", clip) end
  function e:children() return self.children_list end
  return e
end

-- The stand-in's own motion: up to `top` m/s by throttle, braking at 8 m/s^2, rolling to a stop at
-- 0.5 m/s^2 without throttle, a 2.6 m wheelbase steering up to 30 degrees; `walls` stop it dead.
-- A horse moves as the physics moves one: 3 m/s^2 toward its pace (7 slowing, half as much again
-- braking), backing at up to 1.2 m/s, turning on the spot at 110 degrees a second (40 at its top).
local function move_horse(e, dt, top)
  local throttle, steer, brake = e.input[1], e.input[2], math.max(e.input[3], e.input[4])
  local target = (throttle >= 0 and top * throttle or 1.2 * throttle) * (1 - math.min(brake, 1))
  local s = rawget(e, "speed")
  local same_way = math.abs(target) > math.abs(s) and target * s >= 0
  local step = (same_way and 3 or 7) * (brake > 0 and 1.5 or 1) * dt
  s = s + math.max(-step, math.min(step, target - s))
  rawset(e, "speed", s)
  local spread = math.min(1, math.abs(s) / top)
  rawset(e, "yaw", rawget(e, "yaw") - (110 - 70 * spread) * math.max(-1, math.min(1, steer)) * dt)
end

local function move_wheels(e, dt, top)
  local throttle, steer, brake = e.input[1], e.input[2], e.input[3]
  local goal = throttle * top
  local s = rawget(e, "speed")
  if brake > 0 then
    local stop = 8 * brake * dt
    if math.abs(s) <= stop then s = 0 else s = s - stop * (s > 0 and 1 or -1) end
  elseif (goal > s and throttle > 0) or (goal < s and throttle < 0) then
    s = s + math.max(-4 * dt, math.min(4 * dt, goal - s))
  elseif throttle == 0 then
    s = s - math.max(-0.5 * dt, math.min(0.5 * dt, s))  -- rolling to a stop
  end
  rawset(e, "speed", s)
  local yaw = rawget(e, "yaw") - math.deg(s * math.tan(math.rad(30) * steer) / 2.6) * dt
  rawset(e, "yaw", yaw)
end

function move(e, dt, top)
  top = top or 40
  if e.vehicle.kind == "horse" then move_horse(e, dt, top) else move_wheels(e, dt, top) end
  local air = rawget(e, "air_time") or 0
  local over = air > 0 and rawget(e, "leapt") or -1
  if air > 0 then rawset(e, "air_time", air - dt); e.vehicle.airborne = air - dt > 0 end
  local next = e.position + e.forward * (rawget(e, "speed") * dt)
  for _, b in ipairs(boxes) do
    if next.x > b[1].x - 1 and next.x < b[2].x + 1 and next.y > b[1].y - 1.5 and next.y < b[2].y + 1.5 and
       b[2].z > over then
      next = e.position; rawset(e, "speed", 0)
    end
  end
  e.position = next
  e.vehicle.speed = rawget(e, "speed")
  e.vehicle.kmh = 3.6 * e.vehicle.speed
end

game = {}
input = { label = function(a) return a end, pressed = function() return false end,
          down = function() return false end, move = function() return 0, 0 end }
ui = { set = function(k, v) record("ui", k, v) end }
camera = { cut = function() end, release = function() end, mount = function() end, set = function() end }
player = { position = vec3(0, 0, 0), velocity = vec3(0, 0, 0) }
net = { mine = function() return true end, players = {} }
function player_seated(v) record("seated", v) end

-- The last value the script showed on a HUD line.
function hud(key)
  local text = nil
  for _, c in ipairs(calls) do if c.name == "ui" and c[1] == key then text = c[2] end end
  return text
end

-- The script on entity `e`, in its own environment.
function attach(e, text, name)
  local env = setmetatable({ self = e }, { __index = _G })
  local chunk = assert(load(text, name, "t", env))
  chunk()
  e.env = env
  return env
end

-- dt steps of the script and the stand-in together.
function run(e, seconds, dt, top, each)
  dt = dt or 1 / 30
  for _ = 1, math.floor(seconds / dt + 0.5) do
    clock = clock + dt
    e.env.on_update(e, dt)
    move(e, dt, top)
    if each then each() end
  end
end
)lua";

// Owns the Lua state of one test and wraps it in three calls: Do runs code, Number and Bool read
// an expression. Scene data such as calls, clock and boxes lives in Lua globals, so it lasts from
// one Do to the next until Reset. Running a vehicle for one second at the default step takes
// floor(1 / (1 / 30) + 0.5) = 30 steps.
class VehicleScriptTest : public ::testing::Test {
 protected:
  VehicleScriptTest() { Open(); }
  ~VehicleScriptTest() override { lua_close(L); }

  // A fresh stand-in, for each row of a table of cases.
  void Reset() {
    // The old state has to close before Open runs, because Open overwrites L and the state could
    // no longer be reached. Vehicles, boxes and recorded calls go with it, so the next row starts
    // at clock 0 on empty ground.
    lua_close(L);
    Open();
  }

  // Builds a ready state. It does not close an earlier one, so a caller that already has a state
  // closes it first, as Reset does.
  void Open() {
    L = luaL_newstate();
    luaL_openlibs(L);
    // Loading the text moves nothing; that waits for run or move. By its numbers a wheeled vehicle
    // at rest with throttle 1, top 40 and a step of 0.5 s reaches min(4 * 0.5, 40) = 2 m/s, and
    // with brake 1 one at 10 m/s drops by 8 * 0.5 = 4 to 6 m/s. A ray that starts well inside a
    // box does not hit it, as its entry distance is negative.
    Do(kVehicleStandIn);
    for (const char* name : {"vehicle.lua", "horse.lua", "aircraft.lua"}) {
      const std::string_view text = FindBuiltInScript(name);
      // The length is passed because a string_view need not end in a null; Lua keeps its own copy
      // of the text.
      lua_pushlstring(L, text.data(), text.size());
      // The name is text_ and the file name up to its first dot, so vehicle.lua becomes
      // text_vehicle and horse.lua text_horse. The scripts are kept as text and not run here,
      // because attach loads a text into an environment whose self is one entity.
      lua_setglobal(L, (std::string("text_") + std::string(name).substr(0, std::string(name).find('.'))).c_str());
    }
  }

  void Do(const std::string& code) {
    // A syntax or runtime error leaves one message on the Lua stack. It is reported as a non-fatal
    // failure, so the test goes on, and popped so the stack stays level.
    if (luaL_dostring(L, code.c_str()) != LUA_OK) {
      ADD_FAILURE() << lua_tostring(L, -1);
      lua_pop(L, 1);
    }
  }
  double Number(const std::string& expr) {
    // The parentheses keep just the first of several results, so input.move(), which returns 0, 0,
    // gives one value. The result goes through a global because Do hands nothing back.
    Do("__result = (" + expr + ")");
    lua_getglobal(L, "__result");
    // lua_isnumber also takes a string that converts, so the text 3.5 gives 3.5. Anything else,
    // nil included, becomes NaN, which equals nothing, so an equality check in the test fails
    // instead of passing on a stray 0.
    const double v = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : std::nan("");
    lua_pop(L, 1);
    return v;
  }
  bool Bool(const std::string& expr) {
    Do("__result = (" + expr + ")");
    lua_getglobal(L, "__result");
    // Lua's own rule for truth holds: only nil and false are false, so the number 0 and an empty
    // string count as true. A raycast call therefore reads as whether there was a hit.
    const bool v = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return v;
  }

  // Owned by the fixture; Reset replaces it, so a copy of the pointer kept by a test does not
  // outlast a Reset.
  lua_State* L = nullptr;
};

}  // namespace qs::test
