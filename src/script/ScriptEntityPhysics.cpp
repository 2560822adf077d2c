// The `Entity` members that move bodies and read them back: on_ground, velocity, spin, impulse,
// push, set_physics, lock_2d and buoyancy; the breakable members break_apart and broken; the fluid
// statistics; and the shape-key weights set_shape / get_shape. Each converts between the script
// frame and the engine's and calls the physics world; none does physics itself. A failing handle
// gives the neutral value and changes nothing.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "anim/AnimComponents.h"
#include "app/core/GameContext.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "render/RenderComponents.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptFrame.h"
#include "script/ScriptSystemImpl.h"

namespace qs {

namespace {

// 180 divided by pi, for reading spin; the constant below is its inverse for writing, so 90
// degrees become about 1.5708 radians.
constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kRadiansPerDegree = 0.017453292f;
// Used by break_apart when its third slot holds no number.
constexpr float kDefaultBreakForce = 200.0f;

// Indexed by the numeric value of Lock2D, so the order must follow that enum. Slot 0 is the
// unlocked mode, which has no name; readers have to stay within 1 to 4, or they would build a
// string from null.
const char* const kLockNames[] = {nullptr, "plane", "fixed", "top", "top_fixed"};

// The lock mode a script value asks for; a string that names none is reported and unlocks.
Lock2D LockModeOf(ScriptSystem::Impl& host, const LuaArgs& a, int index) {
  // true is short for "plane". Values that are neither boolean nor string, nil among them, unlock
  // without a report.
  if (a.IsBool(index)) return a.Bool(index) ? Lock2D::Plane : Lock2D::None;
  if (!a.IsString(index)) return Lock2D::None;
  const std::string s = a.String(index);
  if (s == "off") return Lock2D::None;
  // Starts at 1 to keep the null in slot 0 out of the string comparison.
  for (uint8_t mode = 1; mode <= 4; ++mode) {
    if (s == kLockNames[mode]) return static_cast<Lock2D>(mode);
  }
  host.ReportScriptError("lock_2d", "use \"plane\", \"fixed\", \"top\", \"top_fixed\" or false, not \"" + s + "\"");
  return Lock2D::None;
}

// The shape key a script names: an integer from 1, or a name (the last match when `last`).
std::optional<size_t> ShapeIndex(const MorphWeights& w, const LuaArgs& a, int index, bool last) {
  if (a.IsInteger(index)) {
    const long long key = a.Integer(index);
    // Scripts count from 1 and the vectors from 0: key 1 gives index 0, while 0 and negative keys
    // give none. Testing before the cast keeps them from wrapping into huge indices. There is no
    // upper limit here, so callers must compare the result with weights.size().
    if (key < 1) return std::nullopt;
    return static_cast<size_t>(key - 1);
  }
  if (!a.IsString(index)) return std::nullopt;
  const std::string name = a.String(index);
  std::optional<size_t> found;
  // Names may repeat. With names {smile, blink, smile}, "smile" gives index 2 when `last` is set
  // and index 0 when it is not.
  for (size_t i = 0; i < w.names.size(); ++i) {
    if (w.names[i] != name) continue;
    found = i;
    if (!last) break;
  }
  return found;
}

}  // namespace

// Adds the body, breakable, fluid and shape-key members. As in BindEntityMembers, the lambdas hold
// a plain pointer to this Impl and read the context on each call. The setters share a pattern:
// obtain the world, refuse values that are not finite, clamp, convert to the engine's frame, hand
// over.
void ScriptSystem::Impl::BindPhysicsMembers() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  // The physics world when the handle passes the test, else null.
  auto physicsFor = [host](const Ent& e) -> PhysicsWorld* {
    // Null has two causes, a failing handle or a level without a physics world, and the members
    // treat them alike.
    return host->EntValid(Id(e)) ? host->context->physics : nullptr;
  };
  auto registry = [host]() -> Registry& { return host->context->scene->registry; };

  LuaUsertype<Ent>::Of(lua->Get())
      .ReadOnly("on_ground",
                [host](const Ent& e) {
                  const GameContext& c = *host->context;
                  // Only the player can be on the ground here; any other entity reads false. The
                  // NullEntity test keeps a null handle from matching while there is no player.
                  return Id(e) == c.player && c.player != NullEntity && c.physics && c.physics->IsOnGround();
                })
      .Property(
          "velocity",
          [physicsFor](const Ent& e) {
            PhysicsWorld* physics = physicsFor(e);
            // Engine y is up and script z is up, with engine z becoming script -y: engine (1, 2,
            // 3) reads as (1, -3, 2).
            return physics ? FromGlm(YUpToZUp(physics->GetVelocity(Id(e)))) : ScriptVec3{};
          },
          [physicsFor, gate](Ent& e, ScriptVec3 v) {
            PhysicsWorld* physics = physicsFor(e);
            if (physics && gate->Check("velocity", ToGlm(v)))
              physics->SetVelocity(Id(e), ZUpToYUp(gate->Clamp("velocity", ToGlm(v), -kScriptSpeed, kScriptSpeed)));
          })
      .Property(
          "spin",
          [physicsFor](const Ent& e) {
            PhysicsWorld* physics = physicsFor(e);
            if (!physics) return ScriptVec3{};
            // The physics world works in radians and scripts in degrees; scaling all three parts
            // alike makes the order of scaling and axis change irrelevant.
            return FromGlm(YUpToZUp(physics->GetSpin(Id(e)) * kDegreesPerRadian));
          },
          [physicsFor, gate](Ent& e, ScriptVec3 v) {
            PhysicsWorld* physics = physicsFor(e);
            if (physics && gate->Check("spin", ToGlm(v))) {
              // Clamped while still in degrees, the unit kScriptSpin is applied in; converting
              // first would loosen the limit about 57 times.
              const glm::vec3 spin = gate->Clamp("spin", ToGlm(v), -kScriptSpin, kScriptSpin);
              physics->SetSpin(Id(e), ZUpToYUp(spin * kRadiansPerDegree));
            }
          })
      .Method("impulse",
              [physicsFor, gate](Ent& e, LuaArgs& a) {
                PhysicsWorld* physics = physicsFor(e);
                const glm::vec3 j(static_cast<float>(a.LenientNumber(2)), static_cast<float>(a.LenientNumber(3)),
                                  static_cast<float>(a.LenientNumber(4)));
                if (physics && gate->Check("impulse", j))
                  physics->AddImpulse(Id(e), ZUpToYUp(gate->Clamp("impulse", j, -kScriptImpulse, kScriptImpulse)));
              })
      .Method("push",
              [host, physicsFor, gate](Ent& e, LuaArgs& a) {
                // Both vectors are converted at once, so everything below is in the engine's
                // frame.
                glm::vec3 impulse = ZUpToYUp(ToGlm(a.User<ScriptVec3>(2)));
                std::optional<glm::vec3> point;
                if (const ScriptVec3* p = a.OptUser<ScriptVec3>(3)) point = ZUpToYUp(ToGlm(*p));
                PhysicsWorld* physics = physicsFor(e);
                // All or nothing: a point that is not finite cancels the push too, instead of
                // falling back to one without a point.
                if (!physics || !gate->Check("push", impulse) || (point && !gate->Check("push", *point))) return;
                // Clamping after the conversion gives the same limits as before it, because the
                // change of frame only swaps axes and flips a sign and the range is symmetric.
                impulse = gate->Clamp("push", impulse, -kScriptImpulse, kScriptImpulse);
                if (point) point = gate->Clamp("push", *point, -kScriptReach, kScriptReach);
                Ragdolls* ragdolls = host->context->ragdolls;
                // A ragdoll gets the first chance. When Push returns false the impulse goes to the
                // entity's body instead, and there the point has no effect.
                if (ragdolls && ragdolls->Push(Id(e), impulse, point)) return;
                physics->AddImpulse(Id(e), impulse);
              })
      .Method("set_physics",
              [physicsFor](Ent& e, LuaArgs& a) {
                if (PhysicsWorld* physics = physicsFor(e)) physics->SetBodyEnabled(Id(e), a.Any(2).Truthy());
              })
      .Property(
          "lock_2d",
          [host, registry](Ent& e, LuaArgs& a) {
            const PhysicsBody* body = host->EntValid(Id(e)) ? registry().TryGet<PhysicsBody>(Id(e)) : nullptr;
            const uint8_t mode = body ? body->plane_lock : 0;
            // Guards the lookup in kLockNames; an unlocked entity, one without a body and an
            // unknown stored value all read as false.
            if (mode < 1 || mode > 4) return a.Return(false);
            return a.Return(std::string(kLockNames[mode]));
          },
          [host, registry](Ent& e, LuaArgs& a) {
            // The assigned value sits in slot 3, whereas method arguments start at slot 2. It is
            // read before the handle test, so an unknown mode name is reported even for a
            // destroyed entity.
            const Lock2D mode = LockModeOf(*host, a, 3);
            if (!host->EntValid(Id(e))) return;
            // With a world, the world carries out the change. Without one the mode is just noted
            // in the component, and an entity without a PhysicsBody is left alone.
            if (PhysicsWorld* physics = host->context->physics) {
              physics->SetLock2D(*host->context->scene, Id(e), mode);
            } else if (PhysicsBody* body = registry().TryGet<PhysicsBody>(Id(e))) {
              body->plane_lock = static_cast<uint8_t>(mode);  // taken by the body once the world makes it
            }
          })
      .Method("buoyancy",
              [host, gate](Ent& e, LuaArgs& a) {
                const double factor = a.LenientNumber(2);
                PhysicsWorld* physics = host->context->physics;
                if (physics && gate->Check("buoyancy", {factor})) physics->buoyancy[Id(e)] = static_cast<float>(factor);
              })
      .Method("break_apart",
              [host, registry, gate](Ent& e, LuaArgs& a) {
                if (!host->EntValid(Id(e)) || !registry().AllOf<Breakable>(Id(e))) return a.Return(false);
                // Without a point argument the break starts at the entity's origin: column 3 of
                // the world matrix is its translation, already in the engine's frame, so only a
                // given point needs converting.
                glm::vec3 point = glm::vec3(host->context->scene->WorldMatrix(Id(e))[3]);
                if (const ScriptVec3* p = a.OptUser<ScriptVec3>(2)) point = ZUpToYUp(ToGlm(*p));
                const double force = a.IsNumber(3) ? a.Number(3) : kDefaultBreakForce;
                // Point and force go through one check, so a single value that is not finite turns
                // down the whole request.
                if (!gate->Check("break_apart", {point.x, point.y, point.z, force})) return a.Return(false);
                host->context->break_requests.push_back({Id(e), point, static_cast<float>(force)});
                // true means that the request was queued, not that anything has broken yet;
                // `broken` tells that.
                return a.Return(true);
              })
      .ReadOnly("broken",
                [host, registry](const Ent& e) {
                  if (!host->EntValid(Id(e))) return false;
                  const Breakable* b = registry().TryGet<Breakable>(Id(e));
                  return b && b->broken;
                })
      .ReadOnly("fluid",
                [host, registry](Ent& e, LuaArgs& a) {
                  const ParticleEmitter* p =
                      host->EntValid(Id(e)) ? registry().TryGet<ParticleEmitter>(Id(e)) : nullptr;
                  // nil marks an entity that has no fluid, as opposed to a fluid with zero
                  // particles.
                  if (!p || !p->fluid) return a.Return(kLuaNil);
                  const FluidStats& s = p->fluid_stats;
                  LuaRef t = a.NewTable();
                  // The count reads 0 until the statistics are valid. The fields below are passed
                  // on without that test, so scripts should look at `particles` first.
                  t.Set("particles", static_cast<long long>(s.valid ? s.counted : 0u));
                  // Converted so that min stays the smaller corner: the engine's z turns into -y.
                  t.Set("min", ScriptVec3{s.minimum.x, -s.maximum.z, s.minimum.y});
                  // With engine z from -2 to 5, script y runs from -5 to 2: the maximum comes from
                  // the negated minimum. Engine y becomes script z unchanged.
                  t.Set("max", ScriptVec3{s.maximum.x, -s.minimum.z, s.maximum.y});
                  t.Set("height", static_cast<double>(s.mean_height));
                  t.Set("outside", static_cast<long long>(s.outside));
                  t.Set("bad", static_cast<long long>(s.not_finite));
                  t.Set("above", static_cast<long long>(s.above_top));
                  t.Set("touching", static_cast<long long>(s.touching));
                  t.Set("rebakes", static_cast<long long>(p->fluid_field_version));
                  t.Set("colliders", static_cast<long long>(p->fluid_colliders.size()));
                  return a.Return(t);
                })
      .Method("set_shape",
              [host, registry, gate](Ent& e, LuaArgs& a) {
                MorphWeights* w = host->EntValid(Id(e)) ? registry().TryGet<MorphWeights>(Id(e)) : nullptr;
                if (!w) return a.Return(false);
                const std::optional<size_t> index = ShapeIndex(*w, a, 2, true);
                // weights, not names, sets the limit, since the two vectors are sized separately
                // and the index writes into the overrides.
                if (!index || *index >= w->weights.size()) return a.Return(false);
                // The overrides are made on first use and grown to the number of weights. The new
                // slots are filled with NaN, so that setting one key leaves the others on their
                // normal weights; zeros would force them all to 0.
                if (w->overrides.size() < w->weights.size()) {
                  w->overrides.resize(w->weights.size(), std::numeric_limits<float>::quiet_NaN());
                }
                // NaN is the override's own "none"; a weight that is not finite counts as none.
                const bool weight = a.IsNumber(3) && gate->Check("set_shape", {a.Number(3)});
                // nil, or any other value that is no number, removes the override. That also
                // returns true, because the key exists.
                w->overrides[*index] =
                    weight ? static_cast<float>(a.Number(3)) : std::numeric_limits<float>::quiet_NaN();
                return a.Return(true);
              })
      .Method("get_shape", [host, registry](Ent& e, LuaArgs& a) {
        const MorphWeights* w = host->EntValid(Id(e)) ? registry().TryGet<MorphWeights>(Id(e)) : nullptr;
        if (!w) return a.Return(0.0);
        const std::optional<size_t> index = ShapeIndex(*w, a, 2, false);
        if (!index || *index >= w->weights.size()) return a.Return(0.0);
        // The size test must come first, since the overrides may be empty or shorter than the
        // weights. isnan is needed because NaN compares unequal even to itself.
        const bool overridden = *index < w->overrides.size() && !std::isnan(w->overrides[*index]);
        // With weights {0.2, 0.7} and set_shape(2, 0.5), key 1 gives 0.2 and key 2 gives 0.5;
        // after set_shape(2, nil) key 2 gives 0.7 again.
        return a.Return(static_cast<double>(overridden ? w->overrides[*index] : w->weights[*index]));
      });
}

}  // namespace qs
