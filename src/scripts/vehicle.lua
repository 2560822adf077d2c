--[[
Built-in driver for cars, motorbikes and tracked vehicles.

Controls: walk up and use the vehicle to get in ("Get in"). Move stick forward: throttle; back:
brake, then reverse below 1 m/s; left and right steer; jump: handbrake; use: get out; view: chase
or first-person camera; respawn: back on its wheels.

Other scripts may call, on the vehicle's entity (call passes the entity first):
  follow(route, opts)   drive along a list of points (default: the vehicle's own route);
                        opts.loop, opts.speed (km/h)
  drive_to(point, opts) drive to one point and stop there
  stop_ai()             the computer driver lets go and brakes
  ai_arrived()          true once a computer driver has stopped at the end of its route
  drive_test(throttle, steer, brake)  forced input for tests; throttle nil hands control back
  get_in(), get_out()

Multiplayer: the machine that owns the vehicle drives it; the others only hear its engine, with
revs guessed from how fast it moves.
]]

local CHASE = { car = { 7.5, 2.6 }, motorbike = { 4.5, 1.8 }, tracked = { 12, 4.5 } }
local STEER_RATE = { car = 6, motorbike = 3, tracked = 5 }
local SIDE = { car = 1.8, motorbike = 1.2, tracked = 3.2 }
local LEAN = { car = 1, motorbike = 0.6, tracked = 1 }
local PITCH = { car = -4, motorbike = -14, tracked = -12 }
local GRIP = { car = 0.9, motorbike = 0.7, tracked = 0.45 }
local TOP = { car = 160, motorbike = 140, tracked = 45 }
local BRAKING = { car = 5, motorbike = 4, tracked = 3 }

local V = vec3

local driving = false
local since_in = 0
local steering = 0
local heading = nil
local forced = nil
local engine_volume = nil
local ai = nil
local heard = nil
local throttle_now = 0

local function clamp(v, lo, hi) return math.max(lo, math.min(hi, v)) end
local function flat(v) return V(v.x, v.y, 0) end
local function kind() local k = self.vehicle.kind; if CHASE[k] then return k end; return "car" end

game.vehicles = game.vehicles or {}
game.vehicle_view = game.vehicle_view or "chase"

-- Engine sound ----------------------------------------------------------------

local function engine_start()
  if not engine_volume then return end
  self.sound_pitch = 0.6
  self.sound_volume = 0.3 * engine_volume
  self:play_sound()
end

local function engine_stop()
  if engine_volume then self:stop_sound() end
end

local function engine_run(throttle)
  if not engine_volume then return end
  local v = self.vehicle
  local revs = 0
  if v.max_rpm and v.max_rpm > 0 then revs = clamp((v.rpm / v.max_rpm - 0.12) / 0.88, 0, 1) end
  self.sound_pitch = 0.6 + 1.6 * revs
  self.sound_volume = engine_volume * (0.35 + 0.65 * math.abs(throttle))
  return revs
end

-- The computer driver -----------------------------------------------------------

local function wrap(i, n) return ((i - 1) % n) + 1 end

local function index_at(state, i)
  local n = #state.points
  if state.loop then return wrap(i, n) end
  return clamp(i, 1, n)
end

local function corner_speeds(state)
  local n, grip = #state.points, GRIP[kind()]
  local raw = {}
  for i = 1, n do
    local a = state.points[index_at(state, i - 2)]
    local b = state.points[i]
    local c = state.points[index_at(state, i + 2)]
    local d1, d2 = b - a, c - b
    local l1, l2 = d1:length(), d2:length()
    if l1 < 0.001 or l2 < 0.001 then
      raw[i] = state.top
    else
      local turn = math.acos(clamp(d1:normalized():dot(d2:normalized()), -1, 1)) + 0.001
      raw[i] = math.min(math.sqrt(grip * 9.81 * (l1 + l2) / turn), state.top)
    end
  end
  local speeds = {}
  for i = 1, n do
    local s = raw[i]
    for k = -2, 2 do s = math.min(s, raw[wrap(i + k, n)]) end
    speeds[i] = s
  end
  if not state.loop then speeds[n] = 0 end
  return speeds
end

function follow(_, route, opts)
  opts = opts or {}
  local own = route == nil
  route = route or self.vehicle.route or {}
  if #route < 2 then ai = nil; return end
  local loop = opts.loop
  if loop == nil then loop = own and self.vehicle.route_loop or false end
  local kmh = opts.speed
  if not kmh then
    if (self.vehicle.ai_speed or 0) > 0 then kmh = self.vehicle.ai_speed else kmh = TOP[kind()] end
  end
  local state = { points = {}, loop = loop, top = math.min(kmh, TOP[kind()]) / 3.6, index = 1, stuck = 0,
                  backing = 0, braking = BRAKING[kind()], lane = 0, lane_target = 0, arrived = false }
  for i, p in ipairs(route) do state.points[i] = flat(p) end
  local here, best = flat(self.position), math.huge
  for i, p in ipairs(state.points) do
    local d = (p - here):length()
    if d < best then best, state.index = d, i end
  end
  state.corners = corner_speeds(state)
  ai = state
  if not driving then engine_start() end
end

function drive_to(_, point, opts)
  opts = opts or {}
  follow(self, { self.position, point }, { loop = false, speed = opts.speed })
end

function stop_ai()
  ai = nil
  self:drive(0, 0, 1)
  if not driving then engine_stop() end
end

function ai_arrived() return ai ~= nil and ai.arrived end

local function nearest_gap(speed)
  local best = nil
  local fwd, right = flat(self.forward):normalized(), flat(self.right):normalized()
  for _, other in ipairs(game.vehicles) do
    if other ~= self and other.valid then
      local offset = flat(other.position - self.position)
      local ahead, side = offset:dot(fwd), offset:dot(right)
      if ahead > 0 and ahead < 10 + 1.5 * speed and math.abs(side) <= 3.5 and (not best or ahead < best.distance) then
        best = { distance = ahead, speed = math.max(0, other.velocity:dot(fwd)), side = side,
                 at = flat(other.position) }
      end
    end
  end
  return best
end

local function ai_drive(dt)
  local s = ai
  local n = #s.points
  local p = flat(self.position)
  local fwd, right = flat(self.forward):normalized(), flat(self.right):normalized()
  local speed = math.max(self.vehicle.speed, 0)

  -- The route segment nearest the car: a sparse route's corners are passed, not cut.
  local best, best_d, best_t = s.index, math.huge, 0
  for k = 0, 8 do
    local i = index_at(s, s.index + k)
    local ni = index_at(s, i + 1)
    local a, ab = s.points[i], s.points[ni] - s.points[i]
    local len2 = ab:dot(ab)
    local t = 0
    if len2 > 1e-6 then t = clamp((p - a):dot(ab) / len2, 0, 1) end
    local d = (a + ab * t - p):length()
    if d < best_d then best, best_d, best_t = i, d, t end
  end
  s.index = best

  if not s.loop and (s.points[n] - p):length() < math.max(2.5, 0.4 * speed) then
    s.arrived = true
    self:drive(0, 0, 1)
    engine_run(0)
    return
  end

  -- Aim at the point a little further along the route than the car.
  local j, reach = s.index, 4 + 0.3 * speed
  local along = best_t * (s.points[index_at(s, j + 1)] - s.points[j]):length()
  local aim = s.points[j]
  for _ = 1, n do
    local nj = index_at(s, j + 1)
    local seg_len = (s.points[nj] - s.points[j]):length()
    if nj == j then aim = s.points[j]; break end
    if along + reach <= seg_len then
      aim = s.points[j] + (s.points[nj] - s.points[j]) * ((along + reach) / seg_len)
      break
    end
    reach = reach - (seg_len - along)
    along = 0
    j = nj
    aim = s.points[j]
  end

  local gap = nearest_gap(speed)
  if gap and gap.speed < speed - 0.5 then
    if math.abs(s.lane_target) <= 1 then
      if gap.side > 0 then s.lane_target = 4 else s.lane_target = -4 end
    else
      s.lane_target = s.lane_target > 0 and 4 or -4
    end
  elseif not gap then
    s.lane_target = s.lane_target * math.max(0, 1 - 0.4 * dt)
  end
  s.lane = s.lane + (s.lane_target - s.lane) * math.min(1, 1.5 * dt)

  local a, b = s.points[j], s.points[index_at(s, j + 1)]
  local seg = b - a
  if seg:length() < 0.001 then seg = a - s.points[index_at(s, j - 1)] end
  local left = V(0, 0, 0)
  if seg:length() >= 0.001 then
    local d = seg:normalized()
    left = V(-d.y, d.x, 0)
  end
  local to = aim + left * s.lane - p
  local angle = math.atan(to:dot(right), to:dot(fwd))
  local steer = clamp(2.2 * angle, -1, 1)

  local target = s.top
  local lookahead = speed * speed / (2 * s.braking) + 20
  local dist, i = (s.points[s.index] - p):length(), s.index
  for _ = 1, n do
    if dist > lookahead then break end
    target = math.min(target, math.sqrt(s.corners[i] ^ 2 + 2 * s.braking * dist))
    local ni = index_at(s, i + 1)
    if ni == i then break end
    dist = dist + (s.points[ni] - s.points[i]):length()
    i = ni
  end
  if not s.loop then
    local to_end = (s.points[s.index] - p):length()
    for k = s.index, n - 1 do to_end = to_end + (s.points[k + 1] - s.points[k]):length() end
    target = math.min(target, math.sqrt(2 * s.braking * to_end))
  end
  -- The gap's side offset is from this car, the lane from the route: compare both across the route.
  local gap_lane = gap and (seg:length() >= 0.001 and (gap.at - a):dot(left) or s.lane - gap.side)
  if gap and math.abs(gap_lane - s.lane) <= 3 then
    target = math.min(target, gap.speed + 0.5 * math.max(0, gap.distance - 8 - 0.4 * speed))
  end
  if math.abs(angle) > 0.8 then
    target = math.min(target, kind() == "tracked" and 0 or 4)
  end

  local throttle = clamp(0.35 * (target - speed), 0, 1)
  local brake = 0
  if speed > target + 0.5 then brake = math.min(1, 0.3 * (speed - target)) end

  if s.backing > 0 then
    s.backing = s.backing - dt
    throttle, steer, brake = -0.6, -steer, 0
  else
    if throttle > 0.3 and speed < 0.5 then s.stuck = s.stuck + dt else s.stuck = 0 end
    if s.stuck > 2 then s.stuck, s.backing = 0, 1.5 end
  end
  self:drive(throttle, steer, brake)
  engine_run(throttle)
end

-- Getting in and out --------------------------------------------------------------

local function hud_keys()
  return "[" .. input.label("use") .. "] Get out   [" .. input.label("view") .. "] View   [" ..
         input.label("respawn") .. "] Back on its wheels"
end

function get_in()
  if game.driving or not self.vehicle.drivable or self.vehicle.driver ~= 0 then return end
  game.driving = self
  game.vehicle_view = game.vehicle_view or "chase"
  ai = nil
  driving = true
  since_in = 0
  heading = flat(self.forward):normalized()
  player_seated(self)
  camera.cut()
  prompt = ""
  ui.set("vehicle", hud_keys())
  engine_start()
end

function get_out()
  if not driving then return end
  driving = false
  game.driving = nil
  self:drive(0, 0, 1, 1)
  player_seated(false)
  player.position = self.position - self.right * SIDE[kind()] + V(0, 0, 0.5)
  camera.release()
  camera.cut()
  prompt = "Get in"
  ui.set("vehicle", nil)
  ui.set("speed", nil)
  engine_stop()
end

function drive_test(_, throttle, steer, brake)
  if throttle == nil then forced = nil; return end
  forced = { throttle = throttle, steer = steer or 0, brake = brake or 0 }
end

-- Events ----------------------------------------------------------------------------

function on_start()
  prompt = self.vehicle.drivable and "Get in" or ""
  table.insert(game.vehicles, self)
  if (self.sound_volume or 0) > 0 then
    engine_volume = self.sound_volume
    self:stop_sound()
  end
  if self.vehicle.ai then follow() end
end

function on_interact() get_in() end

local function eye_point()
  local e = self.vehicle.eye
  return self.position + self.right * e.x + self.forward * e.y + self.up * e.z
end

local function hear(dt)
  if (self.vehicle.driver == 0 and not self.vehicle.ai) or not engine_volume then
    if heard and heard.playing then self:stop_sound(); heard.playing = false end
    heard = heard or { last = self.position, revs = 0 }
    heard.last = self.position
    return
  end
  if not heard then heard = { last = self.position, revs = 0 } end
  local speed = dt > 0 and (self.position - heard.last):length() / dt or 0
  heard.last = self.position
  local goal = math.min(1, 1.5 * speed / (TOP[kind()] / 3.6))
  heard.revs = heard.revs + (goal - heard.revs) * math.min(1, 3 * dt)
  if not heard.playing then self:play_sound(); heard.playing = true end
  self.sound_pitch = 0.6 + 1.6 * heard.revs
  self.sound_volume = engine_volume * (0.4 + 0.6 * heard.revs)
end

local function not_driven(dt)
  if not net.mine(self) then hear(dt); return end
  if heard then
    heard = nil
    engine_stop()
    if ai then engine_start() end
  end
  if self.vehicle.driver ~= 0 then ai = nil end
  if forced then
    self:drive(forced.throttle, forced.steer, forced.brake)
  elseif ai then
    ai_drive(dt)
  end
end

local function driven(dt)
  since_in = since_in + dt
  if since_in > 0.3 and input.pressed("use") then get_out(); return end
  if input.pressed("respawn") then
    local f = flat(self.forward)
    self.position = self.position + V(0, 0, 1.2)
    self.rotation = V(0, 0, math.deg(math.atan(-f.x, f.y)))
    self.velocity = V(0, 0, 0)
    self.spin = V(0, 0, 0) -- still tumbling, it would roll straight back over
  end
  if input.pressed("view") then
    game.vehicle_view = game.vehicle_view == "first" and "chase" or "first"
    camera.cut()
  end

  local throttle, steer, brake
  if forced then
    throttle, steer, brake = forced.throttle, forced.steer, forced.brake
  else
    local x, y = input.move()
    steer, brake, throttle = x, 0, 0
    if y > 0 then
      throttle = y
    elseif y < 0 then
      if self.vehicle.speed > 1 then brake = -y else throttle = y end
    end
  end
  steering = steering + (steer - steering) * math.min(1, dt * STEER_RATE[kind()])
  self:drive(throttle, steering, brake, input.down("jump") and 1 or 0)
  throttle_now = throttle

  ui.set("speed", string.format("%3.0f km/h   gear %d", math.abs(self.vehicle.kmh), self.vehicle.gear))
  local revs = engine_run(throttle) or 0

  local f = flat(self.forward)
  if f:length() > 0.001 then
    f = f:normalized()
    heading = heading or f
    heading = (heading + (f - heading) * math.min(1, 4 * dt))
    if heading:length() > 0.001 then heading = heading:normalized() else heading = f end
  end
  local eye = eye_point()
  player.position = eye - V(0, 0, 1.6)

  if game.vehicle_view == "first" then
    camera.mount(self, self.vehicle.eye, { lean = LEAN[kind()], pitch = PITCH[kind()],
                 fov = math.min(14, 0.1 * math.abs(self.vehicle.kmh)), shake = 0.0015 + 0.003 * revs })
  elseif game.vehicle_view == "chase" then
    local chase = CHASE[kind()]
    camera.set(self.position - heading * chase[1] + V(0, 0, chase[2]), self.position + heading * 4 + V(0, 0, 1),
               nil, self)
  end
end

function on_update(_, dt)
  if driving then driven(dt) else not_driven(dt) end
end
