// The player functions: look, respawn, pause, controls, aim, options, flight, body, seat, crouch,
// scripted movement and the checkpoint. Most only leave a request or a switch in the game context
// for the frame loop's next unpaused frame; look writes the camera at once.
#include "anim/PlayerController.h"
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptFrame.h"
#include "script/ScriptSystemImpl.h"

#include <algorithm>
#include <string>

namespace qs {

namespace {

// Takes a boolean or number option of the table into field; any other value keeps it.
void ReadOption(const LuaRef& options, const char* key, bool& field) {
  if (std::optional<bool> value = options.Get(key).ToBool()) field = *value;
}
// The number is checked as a double, then narrowed and raised to at least `least`: with a floor of
// 0.5, 0.1 becomes 0.5 and 3 stays 3. There is no upper limit, and a refused number keeps the
// field.
void ReadOption(const LuaRef& options, const char* key, float& field, float least, FiniteGate& gate) {
  std::optional<double> value = options.Get(key).ToNumber();
  if (value && gate.Check("player_options", {*value})) field = std::max(static_cast<float>(*value), least);
}

}  // namespace

// The context pointer is copied here, so it must be set before binding and stay valid while
// scripts can call these functions.
void ScriptSystem::Impl::BindPlayer() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  GameContext* c = context;
  LuaRef globals = lua->Globals();

  globals.Set("look", lua->Function([c, gate](LuaArgs& a) {
    const double yaw = a.Number(1);
    const double pitch = a.Number(2);
    // Both angles are checked together before either is written, so a bad pitch can't leave the
    // camera half turned.
    if (!c->camera || !gate->Check("look", {yaw, pitch})) return;
    // Script yaw runs the other way and starts a quarter turn off the camera's: 0 becomes -90 and
    // 90 becomes -180.
    c->camera->yaw = static_cast<float>(-90.0 - yaw);
    c->camera->pitch = static_cast<float>(pitch);
  }));
  globals.Set("respawn", lua->Function([c](LuaArgs&) { c->level.respawn_requested = true; }));
  globals.Set("pause_enabled", lua->Function([c](LuaArgs& a) { c->level.pause_allowed = a.Bool(1); }));
  // Leaves 2 for true, and 1 for false or no argument.
  globals.Set("pause_game", lua->Function([c](LuaArgs& a) { c->level.pause_request = a.OptBool(1).value_or(false) ? 2 : 1; }));
  globals.Set("player_controls", lua->Function([c](LuaArgs& a) { c->player_switches.controls_enabled = a.Bool(1); }));
  globals.Set("player_aim", lua->Function([c](LuaArgs& a) {
    c->player_switches.aim_requested = a.Bool(1);
    // Without a second argument the item named last stays, so player_aim(false) doesn't clear it.
    if (std::optional<std::string> item = a.OptString(2)) c->player_switches.aim_item = *item;
  }));
  globals.Set("player_aim_amount", lua->Function([c](LuaArgs& a) { return a.Return(static_cast<double>(c->player_switches.aim_amount)); }));
  globals.Set("player_options", lua->Function([c, gate](LuaArgs& a) {
    // Each key is read on its own, so a table with one key changes one switch and leaves the rest.
    const LuaRef options = a.Table(1);
    ReadOption(options, "respawn_key", c->player_switches.respawn_key_enabled);
    ReadOption(options, "carrying", c->player_switches.allow_carrying);
    ReadOption(options, "fly", c->player_switches.allow_fly);
    ReadOption(options, "crouch", c->player_switches.allow_crouch);
    ReadOption(options, "flight", c->player_switches.allow_flight);
    ReadOption(options, "flight_speed", c->player_switches.flight_speed, 0.5f, *gate);
    ReadOption(options, "flight_boost", c->player_switches.flight_boost, 1.0f, *gate);
    ReadOption(options, "climb", c->player_switches.allow_climb);
    ReadOption(options, "glide", c->player_switches.allow_glide);
  }));
  globals.Set("player_flying", lua->Function([c](LuaArgs& a) {
    if (std::optional<bool> on = a.OptBool(1)) {
      c->player_switches.flying_request = *on ? 1 : 0;
      // The request is carried out later by the frame loop, so `flying` can't answer yet. This
      // returns the expected outcome: true only if flight was asked for and is allowed. The
      // request is stored even when it isn't.
      return a.Return(*on && c->player_switches.allow_flight);
    }
    return a.Return(c->player_switches.flying);
  }));
  globals.Set("show_player_body", lua->Function([c](LuaArgs& a) { c->player_switches.body_shown = a.Bool(1); }));
  globals.Set("player_seated", lua->Function([host, c](LuaArgs& a) {
    // Takes a seat entity or a boolean. An entity that is no longer valid changes nothing, and
    // without an argument the call only reports.
    if (const Ent* seat = a.OptUser<Ent>(1)) {
      if (host->EntValid(static_cast<Entity>(seat->id))) {
        c->player_switches.seat_entity = static_cast<Entity>(seat->id);
        if (c->physics) c->physics->SetSeated(true);
      }
    } else if (std::optional<bool> on = a.OptBool(1)) {
      if (c->physics) c->physics->SetSeated(*on);
      // Standing up forgets the seat; player_seated(true) keeps the entity set earlier.
      if (!*on) c->player_switches.seat_entity = NullEntity;
    }
    return a.Return(c->physics != nullptr && c->physics->IsSeated());
  }));
  globals.Set("player_crouching", lua->Function([c](LuaArgs& a) { return a.Return(c->player_switches.crouching); }));
  globals.Set("player_crouch", lua->Function([c](LuaArgs& a) { c->player_switches.crouch_held = a.Bool(1); }));
  globals.Set("move_player", lua->Function([c, gate](LuaArgs& a) {
    if (std::optional<double> x = a.OptNumber(1)) {
      const double y = a.OptNumber(2).value_or(0.0);
      // Returns before anything is written, so a refused call leaves the earlier move and its run
      // flag in force.
      if (!gate->Check("move_player", {*x, y})) return;
      // It stands in for the input's move vector, whose components lie in -1 to 1.
      c->player_switches.script_move = true;
      // Each component is clamped by itself, without scaling the vector: (2, 0.5) becomes (1,
      // 0.5), which also changes the direction.
      c->player_switches.script_move_vector[0] = gate->Clamp("move_player", *x, -1.0, 1.0);
      c->player_switches.script_move_vector[1] = gate->Clamp("move_player", y, -1.0, 1.0);
    } else {
      // Called without x, it ends the scripted move and clears the vector so that no old value
      // remains.
      c->player_switches.script_move = false;
      c->player_switches.script_move_vector[0] = c->player_switches.script_move_vector[1] = 0.0f;
    }
    // Set anew by each accepted call: move_player(0, 1, true) followed by move_player(0, 1) drops
    // back to not running.
    c->player_switches.script_move_run = a.OptBool(3).value_or(false);
  }));
  globals.Set("set_checkpoint", lua->Function([c, gate](LuaArgs& a) {
    const ScriptVec3* at = a.OptUser<ScriptVec3>(1);
    // Must come before the flag is set, so that a refused position leaves the old checkpoint as it
    // was.
    if (at && !gate->Check("set_checkpoint", ToGlm(*at))) return;
    c->level.checkpoint_set = true;
    if (at) {
      // Clamped while still in the script's frame, then turned to the engine's Y-up.
      c->level.checkpoint = ZUpToYUp(gate->Clamp("set_checkpoint", ToGlm(*at), -kScriptReach, kScriptReach));
    } else if (const Transform* t = c->scene ? c->scene->registry.TryGet<Transform>(c->player) : nullptr) {
      // Without a position the player's own is taken; a Transform is already in the engine's
      // frame, so it isn't converted.
      c->level.checkpoint = t->position;
    }
  }));
}

}  // namespace qs
