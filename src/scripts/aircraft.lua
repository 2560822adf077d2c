--[[
Built-in pilot for planes and rockets.

Controls: use the aircraft to get in ("Get in"). Sprint and crouch raise and lower the steady
throttle; the move stick pitches (forward is nose down) and rolls; jump: full burn on a rocket,
wheel brakes on a plane; use: get out (in the air you bail out with the aircraft's speed); view:
chase or first-person camera; respawn: upright, 1.5 m higher, at rest.

Other scripts may call, on the aircraft's entity (call passes the entity first):
  follow(route, opts)   planes only: fly along the points (default: its own route), opts.loop,
                        opts.speed (km/h), opts.height (m above the ground, default 60)
  stop_ai(), ai_arrived()
  fly_test(throttle, pitch, roll, yaw)  forced input for tests; throttle nil hands control back
  get_in(), get_out()

Children named Flame... stretch with the throttle; children named Exhaust... emit while it burns.
Multiplayer: the owning machine flies it; the others hear its engine from its speed.
]]

local CHASE = { plane = { 13, 3.5 }, rocket = { 16, 4 } }
local SIDE = { plane = 3, rocket = 2.5 }

local V = vec3

local flying = false
local since_in = 0
local steady = 0
local stick = { pitch = 0, roll = 0 }
local chase_dir = nil
local forced = nil
local engine_volume = nil
local flames = {}
local exhausts = {}
local fire_on = nil
local ai = nil
local heard = nil

local function clamp(v, lo, hi) lo = lo or -1; hi = hi or 1; return math.max(lo, math.min(hi, v)) end
local function flat(v) return V(v.x, v.y, 0) end
local function kind() if self.vehicle.kind == "rocket" then return "rocket" end; return "plane" end
local function starts_with(s, p) return s and s:sub(1, #p) == p end

game.vehicles = game.vehicles or {}
game.vehicle_view = game.vehicle_view or "chase"

local function engine_start()
  if not engine_volume then return end
  self.sound_pitch = 0.6
  self.sound_volume = 0.3 * engine_volume
  self:play_sound()
end

local function engine_stop() if engine_volume then self:stop_sound() end end

local function engine_run(t)
  if not engine_volume then return end
  self.sound_pitch = 0.6 + 1.2 * t
  self.sound_volume = engine_volume * (0.3 + 0.7 * t)
end

local function fire()
  local t = self.vehicle.throttle or 0
  local on = t > 0.02
  for _, f in ipairs(flames) do
    f.entity.visible = on
    if on then
      local k = 0.6 + 0.4 * t
      f.entity.scale = V(f.scale.x * k, f.scale.y * k, f.scale.z * t * (0.85 + 0.3 * math.random()))
    end
  end
  if on ~= fire_on then
    for _, e in ipairs(exhausts) do e.emitting = on end
    fire_on = on
  end
end

-- The computer pilot ------------------------------------------------------------------

function follow(_, route, opts)
  opts = opts or {}
  local own = route == nil
  route = route or self.vehicle.route or {}
  if kind() ~= "plane" or #route < 2 then ai = nil; return end
  local loop = opts.loop
  if loop == nil then loop = own and self.vehicle.route_loop or false end
  local kmh = opts.speed
  if not kmh then
    if (self.vehicle.ai_speed or 0) > 0 then kmh = self.vehicle.ai_speed else kmh = 0.7 * self.vehicle.top_kmh end
  end
  local state = { points = {}, loop = loop, index = 1, arrived = false,
                  cruise = math.max(kmh / 3.6, 1.3 * self.vehicle.takeoff_speed) }
  local above = opts.height or 60
  for i, p in ipairs(route) do
    local hit = raycast(p + V(0, 0, 500), V(0, 0, -1), 1000, self)
    local ground = hit and hit.point.z or p.z
    state.points[i] = V(p.x, p.y, math.max(p.z, ground + above))
  end
  ai = state
  if not flying then engine_start() end
end

function stop_ai()
  ai = nil
  self:fly(0)
  if not flying then engine_stop() end
end

function ai_arrived() return ai ~= nil and ai.arrived end

local function ai_fly(dt)
  local s = ai
  local n = #s.points
  local target = s.points[s.index]
  local speed = self.vehicle.speed
  if (flat(target) - flat(self.position)):length() < math.max(40, 2 * speed) then
    if not s.loop and s.index == n then
      s.arrived = true
    else
      s.index = (s.index % n) + 1
      target = s.points[s.index]
    end
  end
  local throttle = clamp(0.5 + 0.1 * (s.cruise - speed), 0.2, 1)
  local to = target - self.position
  local fwd, right = self.forward, self.right
  if self.vehicle.on_ground then
    local pitch = speed > 1.1 * self.vehicle.takeoff_speed and 0.6 or 0
    self:fly(1, pitch, 0, clamp(0.5 * math.atan(to:dot(right), to:dot(fwd))))
    engine_run(1)
    return
  end
  local err = math.atan(to:dot(right), to:dot(fwd))
  local bank = math.asin(clamp(-right.z))
  local wanted = clamp(1.5 * err) * math.rad(55)
  local climb = clamp(0.015 * (target.z - self.position.z), -0.3, 0.35)
  local nose = math.asin(clamp(fwd.z))
  local pull = clamp(3 * (climb - nose) + 0.4 * math.abs(bank))
  self:fly(throttle, pull, clamp(2.5 * (wanted - bank)), 0)
  engine_run(throttle)
end

-- Getting in and out --------------------------------------------------------------------

local function key(action) return "[" .. input.label(action) .. "] " end

local function hud_keys()
  local line
  if kind() == "rocket" then
    line = key("jump") .. "Burn   " .. key("sprint") .. key("crouch") .. "Throttle   "
  else
    line = key("sprint") .. key("crouch") .. "Throttle   " .. key("jump") .. "Brakes   "
  end
  return line .. key("use") .. "Get out   " .. key("view") .. "View   " .. key("respawn") .. "Upright"
end

function get_in()
  if game.driving or not self.vehicle.drivable or self.vehicle.driver ~= 0 then return end
  game.driving = self
  game.vehicle_view = game.vehicle_view or "chase"
  ai = nil
  flying = true
  since_in = 0
  steady = self.vehicle.throttle or 0
  chase_dir = self.forward
  player_seated(self)
  camera.cut()
  prompt = ""
  ui.set("vehicle", hud_keys())
  engine_start()
end

function get_out()
  if not flying then return end
  flying = false
  game.driving = nil
  self:fly(0, 0, 0, 0, 1)
  player_seated(false)
  player.position = self.position - self.right * SIDE[kind()] + V(0, 0, 0.5)
  player.velocity = self.velocity
  camera.release()
  camera.cut()
  prompt = "Get in"
  ui.set("vehicle", nil)
  ui.set("speed", nil)
  engine_stop()
end

function fly_test(_, throttle, pitch, roll, yaw)
  if throttle == nil then forced = nil; return end
  forced = { throttle = throttle, pitch = pitch or 0, roll = roll or 0, yaw = yaw or 0 }
end

-- Events ------------------------------------------------------------------------------------

function on_start()
  prompt = self.vehicle.drivable and "Get in" or ""
  table.insert(game.vehicles, self)
  for _, child in ipairs(self:children()) do
    if starts_with(child.name, "Flame") then
      table.insert(flames, { entity = child, scale = child.scale })
      child.visible = false
    elseif starts_with(child.name, "Exhaust") then
      table.insert(exhausts, child)
      child.emitting = false
    end
  end
  fire_on = false
  if (self.sound_volume or 0) > 0 then
    engine_volume = self.sound_volume
    self:stop_sound()
  end
  if self.vehicle.ai then follow() end
end

function on_interact() get_in() end

local function hear(dt)
  if (self.vehicle.driver == 0 and not self.vehicle.ai) or not engine_volume then
    if heard and heard.playing then self:stop_sound(); heard.playing = false end
    return
  end
  heard = heard or { revs = 0 }
  local goal = math.min(1, self.vehicle.speed / (self.vehicle.top_kmh / 3.6))
  heard.revs = heard.revs + (goal - heard.revs) * math.min(1, 3 * dt)
  if not heard.playing then self:play_sound(); heard.playing = true end
  engine_run(heard.revs)
end

local function not_flown(dt)
  if not net.mine(self) then hear(dt); return end
  if heard then
    heard = nil
    engine_stop()
    if ai then engine_start() end
  end
  if self.vehicle.driver ~= 0 then ai = nil end
  if forced then
    self:fly(forced.throttle, forced.pitch, forced.roll, forced.yaw)
  elseif ai then
    ai_fly(dt)
  end
end

local function upright()
  local f = flat(self.forward)
  self.position = self.position + V(0, 0, 1.5)
  self.rotation = V(0, 0, math.deg(math.atan(-f.x, f.y)))
  self.velocity = V(0, 0, 0)
  self.spin = V(0, 0, 0)
end

local function flown(dt)
  since_in = since_in + dt
  if since_in > 0.3 and input.pressed("use") then get_out(); return end
  if input.pressed("respawn") then upright() end
  if input.pressed("view") then
    game.vehicle_view = game.vehicle_view == "first" and "chase" or "first"
    camera.cut()
  end

  local throttle, pitch, roll, yaw, brake
  if forced then
    throttle, pitch, roll, yaw, brake = forced.throttle, forced.pitch, forced.roll, forced.yaw, 0
  else
    if input.down("sprint") then steady = math.min(1, steady + 0.6 * dt) end
    if input.down("crouch") then steady = math.max(0, steady - 0.6 * dt) end
    local x, y = input.move()
    local k = math.min(1, 5 * dt)
    stick.pitch = stick.pitch + (-y - stick.pitch) * k
    stick.roll = stick.roll + (x - stick.roll) * k
    throttle, pitch, roll, yaw, brake = steady, stick.pitch, stick.roll, 0, 0
    if input.down("jump") then
      if kind() == "rocket" then throttle = 1 else brake = 1 end
    end
  end
  self:fly(throttle, pitch, roll, yaw, brake)
  local t = self.vehicle.throttle or throttle
  engine_run(t)

  local height
  local hit = raycast(self.position + V(0, 0, 0.5), V(0, 0, -1), 5000, self)
  if hit then height = math.max(0, hit.distance - 0.5) else height = self.position.z end
  local line = string.format("%3.0f km/h   throttle %3d%%   height %4.0f m", self.vehicle.kmh,
                             math.floor(t * 100 + 0.5), height)
  if self.vehicle.fuel then line = line .. string.format("   fuel %3.0f s", self.vehicle.fuel) end
  if self.vehicle.stalled then line = line .. "   STALL" end
  ui.set("speed", line)

  player.position = self.position - V(0, 0, 1.6)

  if game.vehicle_view == "first" then
    local shake = 0.001 + 0.003 * t
    if kind() == "rocket" then shake = shake * 2 end
    camera.mount(self, self.vehicle.eye, { lean = 1, pitch = 0, fov = math.min(16, 0.04 * self.vehicle.kmh),
                 shake = shake })
  elseif game.vehicle_view == "chase" then
    local want = kind() == "rocket" and flat(self.forward) or self.forward
    if want:length() > 0.001 then want = want:normalized() end
    chase_dir = chase_dir or want
    chase_dir = chase_dir + (want - chase_dir) * math.min(1, 3 * dt)
    if chase_dir:length() > 0.001 then chase_dir = chase_dir:normalized() end
    local chase = CHASE[kind()]
    if kind() == "rocket" then
      camera.set(self.position - chase_dir * chase[1] + V(0, 0, chase[2]), self.position + self.up * 3, nil, self)
    else
      local bank = math.deg(math.asin(clamp(-self.right.z)))
      camera.set(self.position - chase_dir * chase[1] + V(0, 0, chase[2]),
                 self.position + chase_dir * 6 + V(0, 0, 1), 0.4 * bank, self)
    end
  end
end

function on_update(_, dt)
  fire()
  if flying then flown(dt) else not_flown(dt) end
end
