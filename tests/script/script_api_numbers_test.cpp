// Every numeric argument of the script API given NaN, both infinities, +-1e30 and +-3.3e38 (near a
// float's largest) on a small level with a player, a body, a rocket, a sound, an agent, a lamp, a
// sprite and an emitter: after 60 frames the world, the camera, the clock, the listener and every
// voice are finite and within the world's reach, every getter reads a finite number and the picture
// is still a picture. The player runs in this process so the
// test can look at the world itself at the end of every frame.
#include "anim/Grapple.h"
#include "anim/PlayerController.h"
#include "app/Application.h"
#include "app/core/Camera.h"
#include "app/core/FiniteGate.h"
#include "render/GlObjects.h"
#include "audio/AudioTestHook.h"
#include "audio/AudioVoice.h"
#include "audio/engine/AudioEngine.h"
#include "render/GraphicsSettings.h"
#include "scene/Scene.h"
#include "scene/Transform.h"
#include "scene/WorldSettings.h"
#include "support/LevelBuilder.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/Wav.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/type_ptr.hpp>

namespace qs {
namespace {

// One call a row: `X` is the bad number, V() a vec3 of it, E the level's entities by name. A row
// marked look is a request whose huge finite value is a legitimate picture of its own (fog as
// thick as asked, the camera where it was put); those rows run apart from the picture check.
const char* kCalls = R"lua(
local V = function() return vec3(X, X, X) end
local calls = {
  -- world functions
  {"spawn", function() spawn("Crate", V()) end},
  {"spawn_model", function() spawn_model("missing.glb", V(), X) end},
  {"spawn_decal", function() spawn_decal({at = V(), normal = V(), size = V(), color = V()}) end},
  {"spawn_decal", function() spawn_decal({size = X, rotation = X, alpha = X, lifetime = X, fade = X}) end},
  {"decal_pool", function() decal_pool(X) end},
  {"raycast", function() raycast(V(), V(), X) end},
  {"raycast", function() raycast(vec3(0, 0, 1), vec3(0, 1, 0), X) end},
  {"set_time_scale", function() set_time_scale(X) end},
  {"after", function() after(X, function() end) end},
  {"random", function() R.random = random(X) + random(0, X) + random(X, 1) end},
  {"teleport", function() teleport(E.Crate, V()) end},
  {"teleport", function() teleport(player, V()) end, look = true},
  {"teleport", function() teleport(E.Crate, vec3(2, 0, 1), {yaw = X}) end},
  {"teleporter", function() teleporter(E.Gate, {cooldown = X}) end},
  {"find_path", function() find_path(V(), V()) end},
  {"random_point", function() random_point(V(), X) end},
  {"nearest_point", function() nearest_point(V()) end},
  -- the entity itself
  {"position", function() for _, e in pairs(E) do e.position = V() end end},
  {"rotation", function() for _, e in pairs(E) do e.rotation = V() end end},
  {"scale", function() for _, e in pairs(E) do e.scale = V() end end},
  {"move", function() for _, e in pairs(E) do e:move(X, X, X) end end},
  {"rotate", function() for _, e in pairs(E) do e:rotate(X, X, X) end end},
  {"player", function()
    player.position = V() ; player.rotation = V() ; player.scale = V() ; player:move(X, X, X) ; player:rotate(X, X, X)
  end, look = true},
  -- materials and lamps
  {"set_material", function()
    E.Crate:set_material({color = V(), emission = V(), strength = X, alpha = X, metallic = X, roughness = X,
      clearcoat = X, clearcoat_roughness = X, sheen = V(), sheen_roughness = X, anisotropy = X,
      anisotropy_rotation = X, subsurface = X, subsurface_radius = X, thin = X, thin_color = V()})
  end},
  {"light_energy", function() E.Lamp.light_energy = X end},
  {"light_color", function() E.Lamp.light_color = V() end},
  {"sun_angle", function() E.Sun.sun_angle = X end},
  -- physics
  {"velocity", function() E.Crate.velocity = V() end},
  {"spin", function() E.Crate.spin = V() end},
  {"impulse", function() E.Crate:impulse(X, X, X) end},
  {"push", function() E.Crate:push(V(), V()) end},
  {"player motion", function() player.velocity = V() ; player:impulse(X, X, X) ; player:push(V(), V()) end},
  {"buoyancy", function() E.Crate:buoyancy(X) end},
  {"break_apart", function() E.Crate:break_apart(V(), X) end},
  {"set_shape", function() E.Crate:set_shape(1, X) end},
  {"joint", function()
    joint(E.Crate, E.Rocket, {type = "hinge", at = V(), axis = V(), min = X, max = X, length = X, swing = X,
      twist = X, break_impulse = X, motor = X, motor_max = X})
  end},
  {"set_joint", function() E.Crate:set_joint(1, {motor = X, motor_max = X, min = X, max = X}) end},
  -- vehicles
  {"drive", function() E.Rocket:drive(X, X, X, X) end},
  {"fly", function() E.Rocket:fly(X, X, X, X, X) end},
  {"refuel", function() E.Rocket:refuel(X) end},
  {"leap", function() E.Rocket:leap(X) end},
  {"set_gear", function() E.Rocket:set_gear(X) end},
  -- sprites and particles
  {"sprite_color", function() E.Sprite.sprite_color = V() end},
  {"sprite_alpha", function() E.Sprite.sprite_alpha = X end},
  {"play_sprite", function() E.Sprite:play_sprite(1, 1, X) ; E.Sprite:play_sprite({fps = X}) end},
  {"emit", function() E.Sparks:emit(X) end},
  -- animation, IK, ragdolls, soft bodies
  {"play_animation", function()
    play_animation("none", {speed = X, fade = X}) ; E.Crate:play_animation("none", true, X)
  end},
  {"crossfade", function() crossfade("none", X) ; E.Crate:crossfade("none", X) end},
  {"stop_animation", function() stop_animation("none", X) ; E.Crate:stop_animation("none", X) end},
  {"animate_character", function() E.Walker:animate_character({walk_speed = X, run_speed = X}) end},
  {"play_montage", function()
    E.Walker:play_montage("none", {blend_in = X, blend_out = X, speed = X, start = X})
  end},
  {"stop_montage", function() E.Walker:stop_montage(X) end},
  {"look_at", function() E.Walker:look_at(V(), {weight = X, max_angle = X, pole = V()}) end},
  {"foot_ik", function() E.Walker:foot_ik({weight = X, max_step = X}) end},
  {"hand_ik", function() E.Walker:hand_ik("left", V(), {weight = X}) end},
  {"ik_chain", function() E.Walker:ik_chain("Bone", V(), {weight = X, bones = X}) end},
  {"full_body_ik", function() E.Walker:full_body_ik({left_hand = V(), head = V(), weight = X}) end},
  {"anim_set", function() E.Walker:anim_set("p", X) end},
  {"anim_goto", function() E.Walker:anim_goto("s", X) end},
  {"anim_layer_weight", function() E.Walker:anim_layer_weight("l", X) end},
  {"ragdoll", function() E.Walker:ragdoll({impulse = V(), at = V(), blend = X, get_up = X, get_up_blend = X}) end},
  {"get_up", function() E.Walker:get_up({blend = X}) end},
  {"cloth_wind", function() E.Crate.cloth_wind = V() end},
  -- navigation and sound
  {"nav_speed", function() E.Walker.nav_speed = X end},
  {"move_to", function() E.Walker:move_to(V()) end},
  {"sound_volume", function() E.Speaker.sound_volume = X end},
  {"sound_pitch", function() E.Speaker.sound_pitch = X end},
  {"play_sound", function() play_sound("tone.wav", X, V(), "sfx") ; play_sound("tone.wav", X) end},
  -- input, ui, vr, net
  {"input.simulate", function() input.simulate("look", X, X) end, look = true},
  {"ui.message", function() ui.message("m", X) end},
  {"ui.title", function() ui.title("t", "s", X) end},
  {"ui.fade", function() ui.fade(X, X) end},
  {"ui.bar", function() ui.bar("b", X, X, X, X) end},
  {"ui.space", function() ui.space(X) end},
  {"ui.image", function()
    ui.image("dot.png", {w = X, h = X, uv = {X, X, X, X}, color = {X, X, X}, alpha = X, align = {X, X}, x = X,
      y = X, angle = X})
  end},
  {"ui.simulate", function() ui.simulate("mouse", X, X) end},
  {"vr.haptic", function() vr.haptic("left", X, X) end},
  {"net.predict", function() net.predict(X) end},
  {"net.give", function() net.give(E.Crate, X) end},
  -- graphics and captures
  {"graphics", function()
    graphics({light_cutoff = X, lod_bias = X, vg_error = X, vrs_threshold = X, render_scale = X, fps_limit = X,
      hdr_paper_white = X, hdr_peak = X, hud_brightness = X, spatial_sharpness = X, shadow_distance = X})
  end},
  {"screen_color", function() screen_color(X, X) end},
  {"scene_sample", function() scene_sample(X, X) end},
  {"spacewarp_sample", function() spacewarp_sample(0, X, X) end},
  -- the player and the camera
  {"look", function() look(X, X) ; look(X, 0) ; look(0, X) end, look = true},
  {"player_options", function() player_options({flight_speed = X, flight_boost = X}) end},
  {"move_player", function() move_player(X, X) end},
  {"set_checkpoint", function() set_checkpoint(V()) end},
  {"camera.kick", function() camera.kick(X, X, X) ; camera.kick(X) end, look = true},
  {"camera.view", function() camera.view({distance = X, shoulder = X}) end},
  {"camera.view_size", function() R.view = camera.view_size(X) end},
  {"camera.to_screen", function() R.screen = camera.to_screen(V()) end},
  {"camera.set", function() camera.set(V(), V(), X) end, look = true},
  {"camera.set", function() camera.set(vec3(0, 6, 2), vec3(0, 0, 1), X) end},
  {"camera.mount", function() camera.mount(E.Crate, V()) ; camera.release() end},
  {"camera.mount", function()
    camera.mount(E.Crate, vec3(0, -3, 2), {lean = X, pitch = X, fov = X, shake = X}) ; camera.release()
  end},
  {"camera.fov", function() camera.fov(X) end, look = true},
  {"camera.perspective", function() camera.perspective(X) end, look = true},
  {"camera.ortho", function() camera.ortho(X) ; camera.ortho({size = X}) ; camera.perspective() end, look = true},
  -- grapple
  {"grapple.enable", function()
    grapple.enable({range = X, speed = X, pull_mass = X, width = X, hop = X, color = V(), volume = X})
  end},
  {"grapple.attach", function() grapple.attach(V()) ; grapple.release() end},
  {"grapple.fire", function() grapple.fire(V()) ; grapple.release() end},
  {"grapple.length", function() grapple.length(X) end},
  {"grapple.reel", function() grapple.reel(X) end},
  -- environment
  {"set_sky", function() set_sky({air = X, dust = X, ozone = X, altitude = X, strength = X, sun = V()}) end,
   look = true},
  {"set_clouds", function()
    set_clouds({cover = X, altitude = X, thickness = X, density = X, scale = X, shadows = X, detail = X, wind = V()})
  end, look = true},
  {"set_wind", function() set_wind({strength = X, direction = X}) end},
  {"set_ocean", function()
    set_ocean({on = false, level = X, wind = X, direction = X, waves = X, choppy = X, foam = X, color = V()})
  end},
  {"set_fog", function()
    set_fog({density = X, height = X, falloff = X, anisotropy = X, lamps = X, distance = X})
  end, look = true},
  {"set_exposure", function() set_exposure({exposure = X, bias = X, range = X}) end, look = true},
  {"set_dof", function() set_dof({focus = X, fstop = X}) end, look = true},
  {"set_grading", function()
    set_grading({saturation = X, contrast = X, temperature = X, tint = X, vignette = X})
  end, look = true},
  {"queries", function()
    R.shadow = cloud_shadow(V()) ; R.cover = cloud_cover(V()) ; R.water = water_height(V())
    R.normal = water_normal(V()) ; R.probe = light_probe(V(), V()) ; R.sky = sky_light(V())
  end},
  -- audio
  {"audio.reverb_preset", function()
    audio.reverb_preset("hall", {wet = X, room = X, damping = X, pre_delay = X, echo = X, echo_delay = X,
      echo_feedback = X})
    audio.set_reverb("hall")
  end},
  {"audio.reverb_zone", function() audio.reverb_zone({position = V(), size = V(), blend = X, preset = "hall"}) end},
  {"audio.doppler", function() audio.doppler(X) end},
  {"audio.volume", function() for _, bus in ipairs({"master", "music", "effects"}) do audio.volume(bus, X) end end},
  {"audio.snapshot", function()
    audio.snapshot("s", {music = X, effects = {volume = X, lowpass = X}}) ; audio.set_snapshot("s", X)
  end},
  {"audio.duck", function()
    audio.duck({bus = "music", by = "effects", amount = X, threshold = X, attack = X, release = X})
  end},
  {"audio.occlusion", function() audio.occlusion({wall_volume = X, wall_cutoff = X, smoothing = X}) end},
  {"audio.cue", function()
    audio.cue("c", {clips = {{file = "tone.wav", weight = X}}, volume = X, volume_variance = X, pitch = X,
      pitch_variance = X, cooldown = X, radius = X})
    play_cue("c", V(), X) ; play_cue("c", vec3(0, 3, 1))
  end},
  {"play_music", function()
    play_music("tone.wav", X, X) ; play_music("tone.wav", {volume = X, fade = X, start = X})
  end},
  {"stop_music", function() stop_music(X) end},
  {"cinematic.play", function() cinematic.play("none", {from = X}) end},
}
)lua";

// Every getter the level's entities and the tables answer; each value must be a finite number,
// a vector or table of them, a boolean, a string or nil.
const char* kGetters = R"lua(
-- The path of the first value that is not finite, or nil.
local function notFinite(v, path, seen)
  local t = type(v)
  if t == "number" then
    if v ~= v or v == math.huge or v == -math.huge then return path end
  elseif t == "userdata" and getmetatable(v) == getmetatable(vec3()) then
    return notFinite(v.x, path .. ".x") or notFinite(v.y, path .. ".y") or notFinite(v.z, path .. ".z")
  elseif t == "table" then
    seen = seen or {}
    if seen[v] then return nil end
    seen[v] = true
    for key, item in pairs(v) do
      local found = notFinite(item, path .. "." .. tostring(key), seen)
      if found then return found end
    end
  end
  return nil
end
local function getters()
  local g = {
    time_scale = time_scale(), now = time.now, delta = time.delta, aim = player_aim_amount(),
    camera_position = camera.position(), camera_forward = camera.forward(), camera_up = camera.up(),
    view_size = {camera.view_size()}, to_screen = {camera.to_screen(vec3(0, 0, 1))}, results = R,
    doppler = audio.doppler(), bus = audio.bus("effects"), occlusion = audio.occlusion(), ducks = audio.ducks(),
    reverb = audio.reverb(), music = music_info(), grapple = grapple.length(), cue = audio.cue_stats("c"),
    stats = render_stats(), physics = physics_stats(), gate = teleporter(E.Gate), predict = net.predict(),
  }
  local all = {Player = player}
  for name, e in pairs(E) do all[name] = e end
  for name, e in pairs(all) do
    g[name] = {position = e.position, rotation = e.rotation, scale = e.scale, forward = e.forward, right = e.right,
      up = e.up, velocity = e.velocity, spin = e.spin, nav_speed = e.nav_speed, sound_volume = e.sound_volume,
      sound_pitch = e.sound_pitch, sound_level = e.sound_level, sound_doppler = e.sound_doppler,
      sound_occlusion = e.sound_occlusion, light_energy = e.light_energy, light_color = e.light_color,
      sun_angle = e.sun_angle, sprite_color = e.sprite_color, sprite_alpha = e.sprite_alpha, vehicle = e.vehicle,
      material = e:material(), shape = e:get_shape(1), anim = e:anim_info(), montage = e.montage_time}
  end
  return g
end
function report(when)
  for name, value in pairs(getters()) do
    local path = notFinite(value, name)
    if path then print("bad " .. when .. " " .. path) end
  end
end
)lua";

// Makes the bad calls in frame 2 and looks at the getters twice: right away, for values that are
// stored as given, and in frame 60, for those that spread through simulation and smoothing. LOOK
// picks the rows, with a missing look field counting as false. The pcall lets the later rows run
// after one raises an error, which is printed but doesn't fail the test. `calls` and `getters` are
// locals, so this text must come after the other two in the same file.
const char* kDriver = R"lua(
local frame = 0
function on_update(dt)
  frame = frame + 1
  if frame == 2 then
    for _, call in ipairs(calls) do
      if (call.look or false) == LOOK then
        local ok, message = pcall(call[2])
        if not ok then print("error " .. call[1] .. ": " .. tostring(message)) end
      end
    end
    report("at once")
  elseif frame == 60 then
    report("later")
  end
end
)lua";

// One parameter of the suite: `lua` is pasted behind "X = " in the script, and `name` becomes the
// last part of the test's name, so it may hold just letters, digits and underscores.
struct BadNumber {
  const char* name;
  const char* lua;
  bool finite;  // a huge number the API may take, not one it must refuse
};

// The level: a floor to walk and see, the player's start, a crate, a rocket, a trigger, a walking
// agent, a speaker, a lamp, a sun, a sprite and an emitter.
void WriteLevel(const test::TempDir& dir) {
  // An ASSERT leaves just this function, which has to return void for it. The two-second tone
  // serves the speaker and the audio rows of the script.
  ASSERT_TRUE(test::WriteToneWav(dir / "tone.wav", 440.0, 2.0));
  // Read by the sprite below and by the script's ui.image row, so the file name has to match in
  // three places.
  test::WriteBinary(dir / "dot.png", test::SolidPng(4, 4, 250, 200, 40));
  test::LevelBuilder level;
  const int grey = level.AddMaterial({.name = "Grey", .base_color = {0.6f, 0.6f, 0.6f, 1.0f}, .metallic = 0.0f});
  const int red = level.AddMaterial({.name = "Red", .base_color = {0.8f, 0.1f, 0.1f, 1.0f}, .metallic = 0.0f});
  // Floor and crate use the same cube with a half size of 0.5; the nodes' scales give them their
  // measures.
  const int floor = level.AddMesh({test::CubePrimitive(0.5f, grey)});
  const int cube = level.AddMesh({test::CubePrimitive(0.5f, red)});
  const int lamp = level.AddLight("point", {1.0f, 0.9f, 0.8f}, 200.0, 12.0);
  const int sun = level.AddLight("directional", {1.0f, 1.0f, 1.0f}, 3.0);
  // Scaled to 0.5 in height and centred at -0.25, the floor has its top at exactly y = 0. Objects
  // with a half height of 0.5 therefore rest on it at y = 0.5.
  level.AddNode({.name = "Floor", .mesh = floor, .translation = {0, -0.25f, 0}, .scale = {24, 0.5f, 24}});
  level.AddNode({.name = "Start", .translation = {0, 0, 6}, .extras = R"({"qs_player_start": true})"});
  // The names of this node and of those below, apart from the start, are looked up by the script
  // with find. Renaming one leaves its entry in E nil, and the rows that use it would then fail
  // inside pcall without testing anything.
  level.AddNode({.name = "Crate", .mesh = cube, .translation = {1, 0.5f, 0},
                 .extras = R"({"qs_body": "dynamic", "qs_shape": "box"})"});
  // Dynamic like the crate, so the script can also tie the two together with a joint.
  level.AddNode({.name = "Rocket", .mesh = cube, .translation = {-3, 0.5f, -2},
                 .extras = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_vehicle": true,
                               "qs_vehicle_kind": "rocket"})"});
  level.AddNode({.name = "Gate", .mesh = cube, .translation = {4, 0.5f, -4}, .extras = R"({"qs_body": "trigger"})"});
  // A height of 1.8 centred at 0.9 puts its foot on the floor. It has no body, so it moves as an
  // agent and not by physics.
  level.AddNode({.name = "Walker", .mesh = cube, .translation = {-2, 0.9f, 1}, .scale = {0.6f, 1.8f, 0.6f},
                 .extras = R"({"qs_ai_agent": true, "qs_body": "none"})"});
  // Loops and starts by itself, so a voice is there for the volume, pitch and Doppler checks while
  // the frames run.
  level.AddNode({.name = "Speaker", .translation = {2, 1, -1},
                 .extras = R"({"qs_sound": "tone.wav", "qs_sound_loop": true, "qs_sound_autoplay": true})"});
  // The glTF extension refers to a light by its index in the file, so the number AddLight returned
  // goes into the text.
  level.AddNode({.name = "Lamp", .translation = {0, 3, 0}, .extensions = "{\"KHR_lights_punctual\": {\"light\": " +
                                                                          std::to_string(lamp) + "}}"});
  // A glTF light shines along its node's -Z axis. Turned by -1 radian about x, that becomes about
  // (0, -0.84, -0.54), so the sun shines down on the floor at a slant.
  level.AddNode({.name = "Sun", .rotation = glm::angleAxis(-1.0f, glm::vec3(1, 0, 0)),
                 .extensions = "{\"KHR_lights_punctual\": {\"light\": " + std::to_string(sun) + "}}"});
  level.AddNode({.name = "Sprite", .translation = {-1, 1.5f, -3},
                 .extras = R"({"qs_sprite": true, "qs_sprite_image": "dot.png"})"});
  // Emits without being asked, so particles exist before the script's emit row runs.
  level.AddNode({.name = "Sparks", .translation = {3, 0.5f, 0},
                 .extras = R"({"qs_particles": true, "qs_p_rate": 40})"});
  // Written last, once the nodes and lights are in. SetUp calls this before a run, since the child
  // process loads the file by this name.
  ASSERT_TRUE(level.Write(dir / "numbers.glb"));
}

// False for NaN and for both infinities. The overloads below build on it, so NotFinite can use one
// name for numbers, vectors and matrices.
bool Finite(float v) { return std::isfinite(v); }
bool Finite(const glm::vec3& v) { return Finite(v.x) && Finite(v.y) && Finite(v.z); }
bool Finite(const AudioVec3& v) { return Finite(v.x) && Finite(v.y) && Finite(v.z); }
bool Finite(const glm::mat4& m) {
  // The matrix is sixteen floats in a row, so one loop covers rotation, scale and position alike.
  const float* p = glm::value_ptr(m);
  for (int i = 0; i < 16; ++i)
    if (!Finite(p[i])) return false;
  return true;
}

// Within the world's reach, with room for what falls or flies a few seconds from its edge.
bool InReach(const glm::vec3& p) {
  // The edge of the world plus 10000 units. Without the margin, a body that was clamped to the
  // edge and then fell for the remaining frames would count as an error.
  const float reach = static_cast<float>(kWorldReach) + 1e4f;
  // A comparison with NaN is false, so a NaN coordinate also counts as out of reach.
  return std::abs(p.x) <= reach && std::abs(p.y) <= reach && std::abs(p.z) <= reach;
}

// What is not finite (or not within the world's reach) in the running world, as readable lines;
// empty when all is well.
std::vector<std::string> NotFinite(const Application& app) {
  std::vector<std::string> bad;
  const GameContext& c = app.Context();
  const Scene& scene = app.CurrentScene();
  // The storage pointer is null when no entity has had a world transform yet, and the check is
  // skipped then.
  if (const Storage<WorldTransform>* worlds = scene.registry.FindStorage<WorldTransform>()) {
    for (Entity e : worlds->Entities()) {
      const glm::mat4& world = worlds->Get(e).world;
      // Both tests are needed: 1e30 is finite but far beyond the world, while an infinity in the
      // rotation part doesn't show in the position. The fourth column holds the translation.
      if (Finite(world) && InReach(glm::vec3(world[3]))) continue;
      // Not every entity needs a name, so the message falls back to "?".
      const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
      bad.push_back("world transform of " + (name ? name->name : std::string("?")));
    }
  }
  // Read without a null test, as are the graphics and audio pointers further down, so this
  // function may be called just while the application is running and its context is filled.
  const Camera& camera = *c.camera;
  // Reported apart from the next check, so the message tells a camera sent too far from one with
  // broken numbers. A NaN position gives both lines.
  if (!InReach(camera.position)) bad.push_back("camera beyond reach");
  // Forward() is tested beside the angles because a finite but huge angle could still give a
  // useless direction.
  if (!Finite(camera.position) || !Finite(camera.yaw) || !Finite(camera.pitch) || !Finite(camera.roll) ||
      !Finite(camera.fov) || !Finite(camera.fov_offset) || !Finite(camera.ortho_size) || !Finite(camera.Forward()))
    bad.push_back("camera");
  if (!Finite(c.game_time) || !Finite(c.time_scale)) bad.push_back("game time");
  // These are values a script leaves for later frames. Checking them where they are kept finds a
  // bad number even when nothing has used it yet, such as a checkpoint nobody has returned to.
  if (!Finite(c.camera_requests.kick_recover[0]) || !Finite(c.camera_requests.kick_recover[1]) || !Finite(c.camera_requests.mount_offset) || !Finite(c.camera_requests.mount_lean) ||
      !Finite(c.camera_requests.mount_pitch) || !Finite(c.camera_requests.mount_fov) || !Finite(c.camera_requests.mount_shake) || !Finite(c.level.checkpoint) ||
      !Finite(c.player_switches.script_move_vector[0]) || !Finite(c.player_switches.script_move_vector[1]) || !Finite(c.player_switches.flight_speed) ||
      !Finite(c.player_switches.flight_boost) || !Finite(c.hud.fade_target) || !Finite(c.hud.fade_level) || !Finite(c.hud.hud_message_time) ||
      !Finite(c.hud.hud_title_time))
    bad.push_back("player and camera switches");
  const WorldSettings& w = scene.settings;
  // A plain list of the fields the set_sky, set_clouds, set_fog and similar rows can reach, so a
  // new numeric setting has to be added here by hand. One line is pushed per bad value, without
  // naming the field.
  for (float v : {w.ambient, w.exposure, w.bloom, w.fog, w.sky_strength, w.sky_air, w.sky_dust, w.sky_ozone,
                  w.sky_altitude, w.fog_height, w.fog_falloff, w.fog_anisotropy, w.fog_lamps, w.fog_distance,
                  w.cloud_cover, w.cloud_altitude, w.cloud_thickness, w.cloud_density, w.cloud_scale,
                  w.cloud_shadows, w.cloud_detail, w.cloud_wind.x, w.cloud_wind.y, w.wind_direction.x,
                  w.wind_direction.y, w.wind_strength, w.ocean_level, w.ocean_wind, w.ocean_direction, w.ocean_waves,
                  w.ocean_choppiness, w.ocean_foam, w.exposure_bias, w.exposure_range, w.focus_distance, w.fstop,
                  w.saturation, w.contrast, w.temperature, w.tint, w.vignette}) {
    if (!Finite(v)) bad.push_back("world settings");
  }
  if (!Finite(w.sun_direction) || !Finite(w.ocean_color)) bad.push_back("world settings");
  // The UI may not exist in a given run, and GetIO needs a current context.
  if (ImGui::GetCurrentContext()) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // Refuses just NaN: ImGui itself uses a huge negative position for "no mouse", and this check
    // lets an infinite coordinate pass too.
    if (std::isnan(mouse.x) || std::isnan(mouse.y)) bad.push_back("UI mouse");
  }
  // The controller and the grapple are optional in the context, so both are tested for null before
  // their fields are read.
  const PlayerController* view = c.player_controller;
  if (view && (!Finite(view->third_person_distance) || !Finite(view->third_person_side)))
    bad.push_back("third-person view");
  if (const Grapple* hook = c.grapple) {
    const GrappleSettings& g = hook->settings;
    if (!Finite(g.range) || !Finite(g.speed) || !Finite(g.pull_mass) || !Finite(g.width) || !Finite(g.color) ||
        !Finite(g.hop) || !Finite(g.volume))
      bad.push_back("grapple");
  }
  // The queue of pulses that vr.haptic fills; without a headset the requests can still be looked
  // at here.
  for (const VrHaptic& pulse : c.vr.vr_haptics)
    if (!Finite(pulse.amplitude) || !Finite(pulse.duration)) bad.push_back("haptic pulse");
  const GraphicsSettings& g = *c.graphics;
  for (float v : {g.light_cutoff, g.lod_bias, g.vg_error, g.vrs_threshold, g.render_scale, g.fps_limit,
                  g.hdr_paper_white, g.hdr_peak, g.hud_brightness, g.spatial_sharpness, g.shadow_distance}) {
    if (!Finite(v)) bad.push_back("graphics settings");
  }
  AudioSystem& audio = *c.audio;
  // The engine is reached through the test hook and may be null, in which case the listener has
  // nothing to check.
  if (const AudioEngine* engine = AudioTestHook::Engine(audio)) {
    if (!Finite(engine->ListenerPosition()) || !Finite(engine->ListenerDirection()) ||
        !Finite(engine->ListenerVelocity()))
      bad.push_back("listener");
  }
  // The list holds pointers, so the two vectors are read in place and not copied. The first has
  // the voices that belong to entities, the second those started once by play_sound and the like.
  for (const std::vector<Voice>* voices : {&AudioTestHook::EntityVoices(audio), &AudioTestHook::OneShots(audio)}) {
    for (const Voice& voice : *voices) {
      // A voice slot can be without a sound, and the checks below go through that pointer.
      if (!voice.sound) continue;
      if (!Finite(voice.sound->Volume()) || !Finite(voice.sound->Pitch()) || !Finite(voice.sound->DopplerPitch()) ||
          !Finite(voice.pitch) || !Finite(voice.velocity))
        bad.push_back("voice");
    }
  }
  // Covers the voice and ambience buses too, which the script's volume row doesn't name: a bad
  // master or duck value could reach them through the mix.
  for (Bus bus : {Bus::Master, Bus::Music, Bus::Effects, Bus::Voice, Bus::Ambience}) {
    const BusMixState state = audio.BusState(bus);
    if (!Finite(state.gain) || !Finite(audio.BusVolume(bus))) bad.push_back("bus");
  }
  return bad;
}


// Run forks, the child plays the level through RunHere, and three files in m_dir carry the work
// between them: the script goes in, the report and the screenshot come back. The parent then
// judges the report, so the checks that gtest counts happen in the process that gtest knows.
class ScriptNumbers : public ::testing::TestWithParam<BadNumber> {
 protected:
  void SetUp() override {
    WriteLevel(m_dir);
    // Both variables are set before Run forks, so the child inherits them. The last argument
    // replaces a value that is already in the environment, which keeps a developer's own setting
    // out of the test.
    setenv("QS_USER_DIR", (m_dir / "user").c_str(), 1);
    setenv("QS_AUDIO_NULL", "1", 1);
  }

  // What the parent could rebuild from the child's report. The frames default to 0, so a child
  // that wrote nothing fails the frame count.
  struct Outcome {
    std::vector<std::string> bad_frames;  // the first frames' findings
    int frames = 0;
    test::Picture picture;
    std::vector<std::string> printed;  // the scripts' lines
  };

  // Runs the player in a child process, so each run has an OpenGL context and mesh pools of its own
  // (the pools live as long as their process); the child writes what it saw to a file.
  Outcome Run(bool lookRows) {
    // For NaN this begins with "X = 0/0" and "LOOK = false". X, LOOK, R and E are globals that the
    // three texts behind it use: R gathers results for the getters to examine, and E maps names to
    // entities. The prelude must come first because the script fills E as it loads.
    const std::string prelude = std::string("X = ") + GetParam().lua + "\nLOOK = " + (lookRows ? "true" : "false") +
                                "\nR = {}\nE = {}\n" +
                                "for _, name in ipairs({'Crate', 'Rocket', 'Gate', 'Walker', 'Speaker', 'Lamp', "
                                "'Sun', 'Sprite', 'Sparks'}) do E[name] = find(name) end\n";
    test::WriteText(m_dir / "numbers.lua", prelude + kCalls + kGetters + kDriver);
    const std::filesystem::path report = m_dir / "report.txt";
    // Clears away a report from an earlier run, so a child that crashes before writing can't be
    // judged by old lines.
    std::filesystem::remove(report);
    const pid_t child = fork();
    // _exit ends the child without running destructors or exit handlers. A normal return would
    // carry on with the test program in a second process, and the child's copy of m_dir would
    // delete the folder while the parent still needs it.
    if (child == 0) _exit(RunHere(report));
    int status = 0;
    waitpid(child, &status, 0);
    // The exit code means something just when the child ended by itself, so WIFEXITED is asked
    // first. A crash shows up here as a failed expectation with the raw status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the player's run failed: " << status;
    Outcome out;
    std::istringstream lines(test::ReadText(report));
    for (std::string line; std::getline(lines, line);) {
      // The offsets are the lengths of the prefixes: 7 for "frames ", 6 for "world " and 8 for
      // "printed ". They must match what RunHere writes. "world frame 3: camera" is kept as "frame
      // 3: camera".
      if (line.rfind("frames ", 0) == 0) out.frames = std::atoi(line.c_str() + 7);
      if (line.rfind("world ", 0) == 0) out.bad_frames.push_back(line.substr(6));
      if (line.rfind("printed ", 0) == 0) out.printed.push_back(line.substr(8));
    }
    // An EXPECT, since a fatal assertion can't be used in a function that returns a value.
    EXPECT_TRUE(test::ReadPicture((m_dir / "numbers.png").string(), out.picture));
    return out;
  }

  // The child's side: the run, looked at after every frame. Its exit code: 0 when the run ended well.
  int RunHere(const std::filesystem::path& report) {
    // Plays the level written by SetUp with the script written by Run. The screenshot path has to
    // be the one Run reads afterwards.
    AppOptions options;
    options.level_path = (m_dir / "numbers.glb").string();
    options.scripts = {(m_dir / "numbers.lua").string()};
    options.asset_root = (test::PlayerPath().parent_path() / "assets").string();
    // The run uses OpenGL, which is why the flag for OpenGL objects has to be raised below.
    options.use_vulkan = false;
    // A small picture is enough to tell a drawn scene from a flat one and keeps the fourteen runs
    // of the suite short.
    options.width = 160;
    options.height = 90;
    options.screenshot_path = (m_dir / "numbers.png").string();
    // Two frames more than the script's 60, so its late report is made and logged before the run
    // ends.
    options.frames = 62;
    glObjectsEnabled = true;  // other tests of this program turn OpenGL objects off
    int frames = 0;
    std::vector<std::string> bad;
    // Stays at failure until Run returns a result.
    int code = 1;
    {
      // The block destroys the application before the report is written. This has to be done here,
      // because the _exit that follows would skip its destructor, and lines logged during shutdown
      // still make it into the report.
      Application app;
      // Called with the name of each step of a frame. Acting on "Present" looks at the world once
      // per frame, after the frame's work is done. The lambda refers to app, bad and frames, so it
      // must not outlive this block.
      app.SetTrace([&](const char* step) {
        if (std::string(step) != "Present") return;
        ++frames;
        // Stops collecting once eight findings are there, since a bad number tends to show again
        // in each later frame. A frame's findings are added together, so the list can end a little
        // longer than eight. The frames are counted before this line and so stay right.
        if (bad.size() >= 8) return;
        for (const std::string& line : NotFinite(app)) bad.push_back("frame " + std::to_string(frames) + ": " + line);
      });
      code = app.Run(options);
    }
    std::string text = "frames " + std::to_string(frames) + "\n";
    for (const std::string& line : bad) text += "world " + line + "\n";
    // The child's log capture is its own copy after the fork and the parent can't see its lines,
    // so the script's output travels in the report. The five characters of "lua: " are cut off,
    // which leaves "bad later Crate.position.x" or the like for the tests to look at.
    for (const test::LogCapture::Line& line : m_log.Lines())
      if (line.text.rfind("lua: ", 0) == 0) text += "printed " + line.text.substr(5) + "\n";
    test::WriteText(report, text);
    return code;
  }

  // The child has the same path in its copy of this object, which is what lets both processes meet
  // in one folder.
  test::TempDir m_dir;
  test::LogCapture m_log;
};

TEST_P(ScriptNumbers, EveryCallLeavesTheWorldFiniteAndDrawn) {
  // Runs the rows without a look mark, those after which the scene must still be recognisable.
  const Outcome out = Run(false);
  // Fewer frames would mean the run ended early, and an empty list of findings would then prove
  // little.
  EXPECT_GE(out.frames, 60);
  EXPECT_TRUE(out.bad_frames.empty()) << ::testing::PrintToString(out.bad_frames);
  // A line such as "error spawn: ..." is let through, since refusing a bad number with an error is
  // an accepted answer. Just lines beginning with "bad " fail, those in which a getter gave back a
  // number that isn't finite.
  for (const std::string& line : out.printed) EXPECT_NE(line.rfind("bad ", 0), 0u) << line;
  EXPECT_TRUE(test::IsPicture(out.picture)) << "the picture went flat";
}

TEST_P(ScriptNumbers, RequestsThatChangeThePictureLeaveTheWorldFinite) {
  // The marked rows alone, in a fresh process and level, so their fog, exposure or camera can't
  // spoil the picture check of the other test.
  const Outcome out = Run(true);
  EXPECT_GE(out.frames, 60);
  EXPECT_TRUE(out.bad_frames.empty()) << ::testing::PrintToString(out.bad_frames);
  // Holds for huge finite values as well: whatever the picture looks like, the getters must read
  // finite numbers.
  for (const std::string& line : out.printed) EXPECT_NE(line.rfind("bad ", 0), 0u) << line;
  // A refused number leaves the picture as it was; a huge finite one may make it as dark as asked.
  if (!GetParam().finite) EXPECT_TRUE(test::IsPicture(out.picture)) << "the picture went flat";
}

// Seven values and two tests make fourteen runs. 1e30 fits in a float, but its square, 1e60,
// doesn't, so a vector's length can turn infinite although its parts were finite. 3.3e38 lies just
// under a float's largest, about 3.4e38, so even doubling it overflows.
INSTANTIATE_TEST_SUITE_P(BadNumbers, ScriptNumbers,
                         ::testing::Values(BadNumber{"NaN", "0/0", false},
                                           BadNumber{"PlusInfinity", "math.huge", false},
                                           BadNumber{"MinusInfinity", "-math.huge", false},
                                           BadNumber{"Huge", "1e30", true}, BadNumber{"MinusHuge", "-1e30", true},
                                           BadNumber{"FloatMax", "3.3e38", true},
                                           BadNumber{"MinusFloatMax", "-3.3e38", true}),
                         [](const ::testing::TestParamInfo<BadNumber>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs


