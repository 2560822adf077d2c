--[[
Built-in rider for horses.

Controls: use the horse to mount ("Mount"). Push the stick fully forward to go up a gait (walk,
trot, canter, gallop: those the horse has), fully back to go down; part way it walks at that
pace, fully back while standing backs up; sprint: gallop; jump: leap an obstacle at speed, or
"whoa" (stop) when slow; use: dismount; view: chase or first-person camera.

Other scripts may call, on the horse's entity (call passes the entity first):
  mount(), dismount()    (also get_in(), get_out())
  jump()                 leap what lies ahead when it can
  spook(from)            bolt away from a point (default: the nearest player)
  damage(amount, headshot, from)   a shot only spooks it
  drive_test(throttle, steer, brake)  forced input for tests; throttle nil hands control back

It refuses obstacles taller than it can leap, and fidgets when it stands. Multiplayer: only the
machine that owns the horse moves it; a ridden horse or one driven elsewhere does not bolt.
]]

local CHASE = { 5.5, 2.4 }
local SIDE = 1.3
local LEAP_PACE = 2.5
local MAX_LEAP = 1.6
local BOLT_LEAP = 1.3
local HALF = 1.1
local FLOURISHES = { "horse.head.shake", "horse.head.toss.down", "horse.head.toss.up", "horse.head.toss.down.shake",
                     "horse.tail.flick.left", "horse.tail.flick.right", "horse.tail.flick.up" }
local GAIT_NAMES = { "walk", "trot", "canter", "gallop" }

local V = vec3

local riding = false
local since_in = 0
local level = 0
local steering = 0
local heading = nil
local forced = nil
local stick_full = 0 -- 1 forward, -1 back, 0 neither, last frame
local fidget_wait = 3
local fidget_clip = nil
local bolt = nil
local leap_request = nil
local whoa = false
local refusal = 0

local function clamp(v, lo, hi) return math.max(lo, math.min(hi, v)) end
local function flat(v) return V(v.x, v.y, 0) end
local function flat_forward()
  local f = flat(self.forward)
  if f:length() < 0.001 then return V(0, 1, 0) end
  return f:normalized()
end
local function speed() return self.vehicle.speed or 0 end

game.vehicles = game.vehicles or {}
game.vehicle_view = game.vehicle_view or "chase"

local function gait_speeds()
  local list, names = {}, {}
  local gaits = self.vehicle.gaits or {}
  for _, name in ipairs(GAIT_NAMES) do
    if gaits[name] then
      table.insert(list, gaits[name])
      table.insert(names, name)
    end
  end
  return list, names
end

local function top_speed()
  local t = self.vehicle.top_speed or 0
  if t > 0 then return t end
  return 8
end

-- Looking ahead ------------------------------------------------------------------------

local function solid(hit) return hit and math.abs(hit.normal.z) < 0.6 end

local function look_ahead(reach)
  local f = flat_forward()
  local side = V(f.y, -f.x, 0)
  local nearest = nil
  local h = 0.3
  while h <= 1.62 + 1e-6 do
    for _, s in ipairs({ -0.35, 0, 0.35 }) do
      local hit = raycast(self.position + V(0, 0, h) + side * s, f, reach, self)
      if solid(hit) and (not nearest or hit.distance < nearest) then nearest = hit.distance end
    end
    h = h + 0.12
  end
  if not nearest then return nil end
  local top = 0
  for _, high in ipairs({ 1.85, 2.3 }) do
    if raycast(self.position + V(0, 0, high), f, nearest + 0.6, self) then top = high end
  end
  for _, beyond in ipairs({ 0.03, 0.15, 0.35 }) do
    for _, s in ipairs({ -0.35, 0, 0.35 }) do
      local from = self.position + f * (nearest + beyond) + side * s + V(0, 0, 3)
      local hit = raycast(from, V(0, 0, -1), 3, self)
      if hit then top = math.max(top, 3 - hit.distance) end
    end
  end
  return { distance = nearest, top = top }
end

local function spring(top, pace)
  local lead = HALF / math.max(pace, 2)
  local height = top + 0.15 + 0.5 * 9.81 * lead * lead
  return height, pace * math.sqrt(2 * height / 9.81)
end

local function take_off(highest)
  local s = speed()
  local ahead = look_ahead(2 * s + 4)
  if ahead and ahead.top > highest then return "refused" end
  if not ahead or ahead.top < 0.3 then
    self:leap((spring(0.9, s)))
    return "leapt"
  end
  local height, distance = spring(ahead.top, s)
  if ahead.distance > distance + 0.3 then return "waiting" end
  self:leap(height)
  return "leapt"
end

local function refuse()
  refusal = 1.0
  self:play_animation("horse.head.toss.up", { loop = false, fade = 0.2 })
end

local function serve_leap(dt)
  if not leap_request then return end
  leap_request = leap_request + dt
  local result = "slow"
  if speed() > 0.8 * LEAP_PACE then result = take_off(MAX_LEAP) end
  if result == "refused" then refuse() end
  if result ~= "waiting" or leap_request > 2.0 then leap_request = nil end
end

function jump()
  if not self.vehicle.airborne then leap_request = 0 end
end

-- Bolting ------------------------------------------------------------------------------

local function turn_by(dir, degrees)
  local a = math.rad(-degrees) -- to the right
  local c, s = math.cos(a), math.sin(a)
  return V(dir.x * c - dir.y * s, dir.x * s + dir.y * c, 0)
end

local function room_along(dir)
  local room = 30
  for _, h in ipairs({ 0.45, 0.75, 1.0, 1.3 }) do
    for _, s in ipairs({ -0.45, 0, 0.45 }) do
      local side = V(dir.y, -dir.x, 0)
      local hit = raycast(self.position + V(0, 0, h) + side * s, dir, 31.3, self)
      if hit then room = math.min(room, math.max(hit.distance - 1.3, 0)) end
    end
  end
  return room
end

function spook(_, from)
  if riding or self.vehicle.driver ~= 0 or not net.mine(self) then return end
  if not from then
    local best = nil
    for _, p in ipairs(net.players or {}) do
      local d = (p.position - self.position):length()
      if not best or d < best then best, from = d, p.position end
    end
    from = from or player.position
  end
  local away = flat(self.position - from)
  if away:length() < 0.1 then away = flat_forward() * -1 else away = away:normalized() end
  local choice, best_score, best_room = away, -1, 0
  for _, turn in ipairs({ 0, 30, -30, 60, -60, 90, -90, 135, -135, 180 }) do
    local dir = turn_by(away, turn)
    local room = room_along(dir)
    local score = room * (0.55 + 0.45 * math.cos(math.rad(turn)))
    if score > best_score then choice, best_score, best_room = dir, score, room end
  end
  if bolt then
    local mean = bolt.direction + choice
    if mean:length() > 0.001 then bolt.direction = mean:normalized() else bolt.direction = choice end
    bolt.away = away
    bolt.distance = bolt.distance + 10
    bolt.time = 0
  else
    bolt = { direction = choice, away = away, start = self.position,
             distance = math.max(6, math.min(20 + 10 * math.random(), best_room - 8)), time = 0,
             last_forward = flat_forward(), pace = 0, turn_rate = 110, stuck = 0, backing = 0 }
    prompt = ""
  end
end

function damage(_, amount, headshot, from) spook(self, from) end

local function end_bolt()
  bolt = nil
  self:drive(0, 0, 1)
  prompt = self.vehicle.drivable and "Mount" or ""
end

local function run_bolt(dt)
  local b = bolt
  b.time = b.time + dt
  local f = flat_forward()
  local facing = f:dot(b.direction)
  -- Running up to a rail it will leap, and over it, it keeps straight: turning away from it there
  -- would take the rail at a slant.
  local leaping = self.vehicle.airborne
  if not self.vehicle.airborne and facing > 0.9 and speed() > 4 then
    local ahead = look_ahead(6)
    if ahead and ahead.top >= 0.4 and ahead.top <= BOLT_LEAP then leaping = take_off(BOLT_LEAP) ~= "refused" end
  end
  if facing > 0.5 and not leaping then
    for _, h in ipairs({ 0.75, 1.0 }) do
      if raycast(self.position + V(0, 0, h) + f * 1.3, f, 5, self) then
        b.direction = turn_by(b.direction, 70 * dt)
        break
      end
    end
    if b.direction:dot(b.away) < 0.97 and not raycast(self.position + V(0, 0, 1), b.away, 12, self) then
      local left = b.direction.x * b.away.y - b.direction.y * b.away.x
      b.direction = turn_by(b.direction, (left > 0 and -60 or 60) * dt)
    end
  end
  local angle = math.deg(math.acos(clamp(f:dot(b.last_forward), -1, 1)))
  local rate = dt > 0 and angle / dt or 0
  b.last_forward = f
  local k = math.min(1, 4 * dt)
  b.pace = b.pace + (math.abs(speed()) - b.pace) * k
  b.turn_rate = b.turn_rate + (rate - b.turn_rate) * k

  local left = f.x * b.direction.y - f.y * b.direction.x
  if b.backing > 0 then
    b.backing = b.backing - dt
    self:drive(-0.3, b.back_steer, 0)
    return
  end
  if b.time > 1.2 and ((facing > 0.5 and b.pace < 1.0) or (b.pace < 0.3 and b.turn_rate < 20)) then
    b.stuck = b.stuck + dt
  else
    b.stuck = 0
  end
  if b.stuck > 0.5 then
    b.stuck = 0
    b.direction = turn_by(b.direction, left > 0 and -110 or 110)
    b.backing = 0.9
    b.back_steer = left > 0 and -1 or 1
    self:drive(-0.3, b.back_steer, 0)
    return
  end
  local steer = clamp(-math.deg(math.atan(left, facing)) / 35, -1, 1)
  local throttle = facing > 0.5 and 1 or 0
  local run = (flat(self.position) - flat(b.start)):length()
  if run > b.distance then
    local speeds = gait_speeds()
    throttle = (speeds[2] or speeds[1] or 3) / top_speed()
  end
  self:drive(throttle, steer, 0)
  if run > b.distance + 6 or b.time > 15 then end_bolt() end
end

-- Fidgeting ------------------------------------------------------------------------------

local function fidget(dt)
  if math.abs(speed()) > 0.3 then
    if fidget_clip then self:stop_animation(fidget_clip, 0.25); fidget_clip = nil end
    fidget_wait = 2 + 3 * math.random()
    return
  end
  fidget_wait = fidget_wait - dt
  if fidget_wait > 0 then return end
  if fidget_clip then self:stop_animation(fidget_clip, 0.4) end
  fidget_clip = FLOURISHES[math.random(#FLOURISHES)]
  self:play_animation(fidget_clip, { loop = false, fade = 0.3 })
  fidget_wait = 4 + 6 * math.random()
end

-- Mounting -----------------------------------------------------------------------------------

local function key(action) return "[" .. input.label(action) .. "] " end

function mount()
  if game.driving or not self.vehicle.drivable or self.vehicle.driver ~= 0 then return end
  game.driving = self
  game.vehicle_view = game.vehicle_view or "chase"
  riding = true
  since_in = 0
  level = 0
  heading = flat_forward()
  player_seated(self)
  camera.cut()
  prompt = ""
  ui.set("vehicle", key("forward") .. key("back") .. "Faster / slower   " .. key("sprint") .. "Gallop   " ..
         key("jump") .. "Jump / whoa   " .. key("use") .. "Dismount   " .. key("view") .. "View")
end

function dismount()
  if not riding then return end
  riding = false
  game.driving = nil
  self:drive(0, 0, 1)
  player_seated(false)
  player.position = self.position - self.right * SIDE + V(0, 0, 0.3)
  camera.release()
  camera.cut()
  prompt = "Mount"
  ui.set("vehicle", nil)
  ui.set("speed", nil)
end

get_in = mount
get_out = dismount

function drive_test(_, throttle, steer, brake)
  if throttle == nil then forced = nil; return end
  forced = { throttle = throttle, steer = steer or 0, brake = brake or 0 }
end

-- Events ---------------------------------------------------------------------------------------

function on_start()
  prompt = self.vehicle.drivable and "Mount" or ""
  table.insert(game.vehicles, self)
  self:drive(0, 0, 1)
end

function on_interact()
  if not bolt then mount() end
end

local function hold_for_refusal(dt)
  if refusal <= 0 then return false end
  refusal = refusal - dt
  level = 0
  self:drive(0, 0, 1)
  return true
end

local function not_ridden(dt)
  if not net.mine(self) then return end
  if bolt then run_bolt(dt); return end
  serve_leap(dt)
  if hold_for_refusal(dt) then return end
  if forced then self:drive(forced.throttle, forced.steer, forced.brake) else self:drive(0, 0, 1) end
end

local function ridden(dt)
  since_in = since_in + dt
  if since_in > 0.3 and input.pressed("use") then dismount(); return end
  if input.pressed("view") then
    game.vehicle_view = game.vehicle_view == "first" and "chase" or "first"
    camera.cut()
  end
  local speeds, names = gait_speeds()
  local throttle, steer, brake = 0, 0, 0
  if forced then
    throttle, steer, brake = forced.throttle, forced.steer, forced.brake
  else
    local x, y = input.move()
    steer = x
    local full = 0
    if y > 0.9 then full = 1 elseif y < -0.9 then full = -1 end
    if full == 1 and stick_full ~= 1 then level = math.min(level + 1, #speeds) end
    if full == -1 and stick_full ~= -1 then level = math.max(level - 1, 0) end
    stick_full = full
    if input.pressed("jump") then
      if speed() > LEAP_PACE and not self.vehicle.airborne then leap_request = 0 else whoa = true end
    end
    if whoa and not input.down("jump") then whoa = false end
    if whoa then
      level, brake = 0, 1
    elseif math.abs(y) >= 0.05 and math.abs(y) <= 0.9 then
      level, throttle = 0, y
    elseif level > 0 then
      throttle = speeds[level] / top_speed()
    elseif y < -0.9 and speed() < 0.5 then
      throttle = -1
    end
    if input.down("sprint") and (level > 0 or y > 0.05) then throttle = 1 end
  end
  serve_leap(dt)
  if hold_for_refusal(dt) then
    throttle, brake = 0, 1
  end
  steering = steering + (steer - steering) * math.min(1, 6 * dt)
  self:drive(throttle, steering, brake)

  ui.set("speed", string.format("%3.0f km/h   %s", math.abs(self.vehicle.kmh or 0), self.vehicle.gait or ""))

  local f = flat_forward()
  heading = heading or f
  heading = heading + (f - heading) * math.min(1, 3 * dt)
  if heading:length() > 0.001 then heading = heading:normalized() else heading = f end
  local eye_height = self.vehicle.eye and self.vehicle.eye.z or 1.6
  player.position = self.position + self.up * (eye_height - 1.6)

  if game.vehicle_view == "first" then
    camera.mount(self, self.vehicle.eye, { lean = 0, pitch = -8 })
  elseif game.vehicle_view == "chase" then
    camera.set(self.position - heading * CHASE[1] + V(0, 0, CHASE[2]), self.position + heading * 4 + V(0, 0, 1.4),
               nil, self)
  end
end

function on_update(_, dt)
  if net.mine(self) then fidget(dt) end
  if riding then ridden(dt) else not_ridden(dt) end
end
