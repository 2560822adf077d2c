// The `Entity` members that drive vehicles and read them back: drive, fly, refuel, leap,
// set_gear and the `vehicle` table. The methods only write the control inputs of the entity's
// qs::Vehicle, which the physics step reads; a failing handle or an entity without a vehicle
// changes nothing.
#include <algorithm>
#include <cmath>
#include <string>

#include "anim/AnimComponents.h"
#include "app/core/GameContext.h"
#include "net/Network.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptSystemImpl.h"

namespace qs {

namespace {

// The position in the table is the stored kind, so the order must not change: the `vehicle` table
// below tests 4 (plane) and 5 (rocket) by number. A kind of 6 or more reads as "car".
const char* KindName(uint32_t kind) {
  static const char* const kNames[] = {"car", "motorbike", "tracked", "horse", "plane", "rocket"};
  return kind < 6 ? kNames[kind] : "car";
}

// An optional number argument: absent unless it is a number.
float Optional(const LuaArgs& a, int index) { return a.IsNumber(index) ? static_cast<float>(a.Number(index)) : 0.0f; }

// Keeps what follows the last dot: "horse.fast.walk" becomes "walk", and a name without a dot
// stays whole.
std::string ShortGaitName(const std::string& clip) {
  const size_t dot = clip.rfind('.');
  return dot == std::string::npos ? clip : clip.substr(dot + 1);
}

}  // namespace

// The bound functions keep the raw host pointer, so this object must outlive every call a script
// can make to them. The gate is held by shared_ptr and lives as long as the closures that captured
// it.
void ScriptSystem::Impl::BindVehicleMembers() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  // Null stands both for a failing handle and for an entity without a Vehicle, so callers need a
  // single test. The component is looked up anew on each call, and no pointer to it is kept
  // between calls.
  auto vehicleOf = [host](const Ent& e) -> Vehicle* {
    if (!host->EntValid(Id(e))) return nullptr;
    return host->context->scene->registry.TryGet<Vehicle>(Id(e));
  };

  LuaUsertype<Ent>::Of(lua->Get())
      .Method("drive",
              [vehicleOf, gate](Ent& e, LuaArgs& a) {
                Vehicle* v = vehicleOf(e);
                const float throttle = static_cast<float>(a.LenientNumber(2));
                const float steer = static_cast<float>(a.LenientNumber(3));
                // Left out, brake and handbrake become 0. Each accepted call writes all four
                // inputs, so a drive call without them releases a brake that an earlier call had
                // set.
                const float brake = Optional(a, 4), handbrake = Optional(a, 5);
                // The inputs go through the gate together: one refused number leaves the whole
                // previous set in place instead of a mix of old and new values.
                if (!v || !gate->Check("drive", {throttle, steer, brake, handbrake})) return;
                v->throttle = throttle;
                v->steer = steer;
                v->brake = brake;
                v->handbrake = handbrake;
              })
      .Method("fly",
              [vehicleOf, gate](Ent& e, LuaArgs& a) {
                Vehicle* v = vehicleOf(e);
                const float throttle = static_cast<float>(a.LenientNumber(2));
                const float pitch = Optional(a, 3), roll = Optional(a, 4), yaw = Optional(a, 5), brake = Optional(a, 6);
                if (!v || !gate->Check("fly", {throttle, pitch, roll, yaw, brake})) return;
                v->throttle = throttle;
                v->pitch = pitch;
                // Roll shares the steer input with drive, as throttle and brake are shared too, so
                // the later of the two calls decides.
                v->steer = roll;
                v->yaw = yaw;
                v->brake = brake;
                // fly has no handbrake argument, so it clears one that drive may have left on.
                v->handbrake = 0.0f;
              })
      .Method("refuel",
              [vehicleOf, gate](Ent& e, LuaArgs& a) {
                const float amount = Optional(a, 2);
                Vehicle* v = vehicleOf(e);
                // The request is assigned, not added up: a second refuel before the first is
                // consumed replaces it. A negative amount becomes 0.
                if (v && gate->Check("refuel", {amount})) v->fuelRequest = std::max(0.0f, amount);
              })
      .Method("leap",
              [vehicleOf, gate](Ent& e, LuaArgs& a) {
                const float height = static_cast<float>(a.LenientNumber(2));
                Vehicle* v = vehicleOf(e);
                if (v && gate->Check("leap", {height})) v->jump = std::max(0.0f, height);
              })
      .Method("set_gear",
              [vehicleOf](Ent& e, LuaArgs& a) {
                Vehicle* v = vehicleOf(e);
                if (!v) return;
                // The clamp runs on the 64-bit value before narrowing, so 4294967297 becomes 99
                // rather than wrapping to 1. An argument that is not an integer, such as nil,
                // hands the gears back to the automatic.
                v->gear = a.IsInteger(2) ? static_cast<int32_t>(std::clamp<long long>(a.Integer(2), -9, 99))
                                         : kAutomaticGear;
              })
      .ReadOnly("vehicle", [host, vehicleOf](Ent& e, LuaArgs& a) {
        const Vehicle* v = vehicleOf(e);
        PhysicsWorld* physics = host->context->physics;
        if (!v || !physics) return a.Return(kLuaNil);
        const PhysicsWorld::VehicleInfo r = physics->GetVehicleInfo(Id(e));
        // The component alone is not enough: until physics reports a vehicle for this entity, the
        // property reads nil.
        if (!r.present) return a.Return(kLuaNil);
        LuaRef t = a.NewTable();
        t.Set("speed", static_cast<double>(r.speed));
        // The factors take metres per second: a speed of 10 gives 36 km/h and about 22.4 mph.
        t.Set("kmh", static_cast<double>(r.speed * 3.6f));
        t.Set("mph", static_cast<double>(r.speed * 2.2369363f));
        t.Set("rpm", static_cast<double>(r.rpm));
        t.Set("gear", static_cast<long long>(r.gear));
        t.Set("gears", static_cast<long long>(r.gears));
        t.Set("wheels", static_cast<long long>(r.wheels));
        t.Set("wheels_on_ground", static_cast<long long>(r.wheelsOnGround));
        t.Set("manual", r.manual);
        t.Set("airborne", r.airborne);
        // Radians become degrees and the sign flips: 0.5 becomes about -28.6.
        t.Set("steer_angle", static_cast<double>(-(r.steerAngle * 57.29578f)));
        t.Set("kind", std::string(KindName(v->kind)));
        // Only planes and rockets, by their numbers in KindName, carry the flight values.
        if (v->kind == 4 || v->kind == 5) {
          t.Set("throttle", static_cast<double>(r.throttle));
          // A negative fuel reading leaves the key out, so the script sees nil instead of a
          // negative amount; the capacity below likewise appears only when it is above 0.
          if (r.fuel >= 0.0f) t.Set("fuel", static_cast<double>(r.fuel));
          if (v->fuel > 0.0f) t.Set("fuel_capacity", static_cast<double>(v->fuel));
          t.Set("stalled", r.stalled);
          t.Set("on_ground", !r.airborne);
          t.Set("thrust", static_cast<double>(v->thrust));
          // The component holds this speed in km/h, so it is divided to match "speed" above: 360
          // gives 100. The takeoff speed is treated the same way.
          t.Set("top_speed", static_cast<double>(v->top_speed / 3.6f));
          t.Set("top_kmh", static_cast<double>(v->top_speed));
          t.Set("takeoff_speed", static_cast<double>(v->takeoff_speed / 3.6f));
          t.Set("takeoff_kmh", static_cast<double>(v->takeoff_speed));
          t.Set("turn_rate", static_cast<double>(v->turn_rate));
        }
        if (const GaitAnimation* g = host->context->scene->registry.TryGet<GaitAnimation>(Id(e))) {
          // A gait index below 0 or past the clip list counts as standing, which also keeps the
          // lookup on the next line within the list.
          const bool standing = g->current_gait < 0 || static_cast<size_t>(g->current_gait) >= g->gait_clips.size();
          t.Set("gait", standing ? std::string("stand") : ShortGaitName(g->gait_clips[g->current_gait]));
          LuaRef gaits = a.NewTable();
          LuaRef weights = a.NewTable();
          for (size_t i = 0; i < g->gait_clips.size(); ++i) {
            const std::string name = ShortGaitName(g->gait_clips[i]);
            // The speed and weight lists may be shorter than the clip list; a missing entry reads
            // as 0. The keys are the short names, so of two clips with the same last part the
            // later one wins.
            gaits.Set(name, static_cast<double>(i < g->gait_speeds.size() ? g->gait_speeds[i] : 0.0f));
            weights.Set(name, static_cast<double>(i < g->weights.size() ? g->weights[i] : 0.0f));
          }
          t.Set("gaits", gaits);
          t.Set("gait_weights", weights);
          // This is the last listed speed, not a searched maximum, so it relies on the gaits being
          // ordered from slow to fast. For a plane or rocket that also has gaits it replaces the
          // value set above.
          t.Set("top_speed", static_cast<double>(g->gait_speeds.empty() ? 0.0f : g->gait_speeds.back()));
        }
        t.Set("max_rpm", static_cast<double>(v->max_rpm));
        t.Set("drivable", static_cast<bool>(v->drivable));
        t.Set("eye", ScriptVec3{v->driver_eye.x, v->driver_eye.y, v->driver_eye.z});
        t.Set("ai", static_cast<bool>(v->ai));
        // 0 means no driver. In an active network session the network names the driver; otherwise
        // the local player counts as driver 1, and only while seated in this very entity.
        long long driver = 0;
        Network* network = host->context->network;
        if (network && network->IsActive()) {
          driver = network->DriverOf(Id(e));
        } else if (host->context->player_switches.seat_entity == Id(e) && physics->IsSeated()) {
          driver = 1;
        }
        t.Set("driver", driver);
        t.Set("ai_speed", static_cast<double>(v->ai_speed));
        t.Set("route_loop", static_cast<bool>(v->route_loop));
        // Without waypoints the key stays absent, so a script tests for nil, not for an empty
        // list.
        if (!v->route.empty()) {
          LuaRef route = a.NewTable();
          for (size_t i = 0; i < v->route.size(); ++i) {
            route.RawSet(static_cast<long long>(i + 1), ScriptVec3{v->route[i].x, v->route[i].y, v->route[i].z});
          }
          t.Set("route", route);
        }
        return a.Return(t);
      });
}

}  // namespace qs
