// The `Entity` IK members: foot_ik, look_at, hand_ik, ik_chain and full_body_ik. They only fill
// the entity's CharacterIK (added with its defaults by any call); the solving is
// qs::UpdateCharacterIK's, after the physics steps. The IK members send nothing to the network.
#include "anim/CharacterIK.h"
#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "script/ScriptFrame.h"
#include "script/ScriptFinite.h"
#include "script/ScriptSystemImpl.h"

#include <algorithm>
#include <array>

namespace qs {

namespace {

constexpr float kMaxAngle = 70.0f;  // degrees, when a look_at options table gives none
// The bone count of a new chain, and also the one used when an options table names none.
constexpr int kChainBones = 2;
constexpr int kFullBodyIterations = 12;

// The effectors of full_body_ik, in the order of CharacterIK::effectors.
constexpr std::array<const char*, 5> kEffectorKeys = {"left_hand", "right_hand", "left_foot", "right_foot", "head"};

std::optional<long long> IntegerOf(const LuaRef& table, const char* key) {
  const LuaRef v = table.Get(key);
  // The type is tested first, so a string that looks like a number counts as absent.
  return v.Type() == LuaType::Number ? v.ToInteger() : std::nullopt;
}

// A number option of the right type that is finite, else the fallback.
float NumberOption(const LuaRef& options, const char* key, float fallback, FiniteGate& gate, const char* name) {
  const LuaRef v = options.Get(key);
  // The type test comes first, which is what makes reading the number without a further check
  // possible. A failed option yields the fallback, not the value set by an earlier call.
  if (v.Type() != LuaType::Number || !gate.Check(name, {*v.ToNumber()})) return fallback;
  return static_cast<float>(*v.ToNumber());
}

// A goal that ReadIkGoal filled with numbers that are not finite: the point turns the goal off,
// the pole and the weight take their defaults, so no bone is bent toward NaN.
bool FiniteGoal(IkTarget& goal, bool active, FiniteGate& gate, const char* name) {
  if (!gate.Check(name, {goal.weight, goal.current_weight})) goal.weight = goal.current_weight = 1.0f;
  if (goal.has_pole && !gate.Check(name, goal.pole)) goal.has_pole = false;
  // The point is checked even when the goal follows an entity, because it may be left from an
  // earlier call. In that case it is only reset to the origin and the goal stays on; a goal aimed
  // at the point itself is turned off.
  if (!gate.Check(name, goal.target_point)) {
    goal.target_point = glm::vec3(0.0f);
    if (goal.target_entity == NullEntity) goal.enabled = active = false;
  }
  return active;
}

}  // namespace

// Finds or adds the component, so settings from earlier calls survive. The entity must be valid,
// as callers check beforehand.
CharacterIK& ScriptSystem::Impl::CharacterIkOf(Entity entity) {
  Registry& registry = context->scene->registry;
  if (CharacterIK* ik = registry.TryGet<CharacterIK>(entity)) return *ik;
  return registry.Emplace<CharacterIK>(entity);
}

// An entity or a point turns the goal on; anything else, including a handle that is no longer
// valid, turns it off. The numbers are stored unchecked, so each caller passes the goal on to
// FiniteGoal.
bool ScriptSystem::Impl::ReadIkGoal(IkTarget& goal, const LuaRef& target, const LuaRef& options) {
  const Ent* entity = target.ToUser<Ent>();
  if (entity && EntValid(Id(*entity))) {
    // The captured rotation is dropped only when the target changes, so a script that repeats the
    // same call every frame does not lose it.
    if (goal.target_entity != Id(*entity)) goal.rotation_captured = false;
    goal.target_entity = Id(*entity);
    goal.enabled = true;
  } else if (const ScriptVec3* point = target.ToUser<ScriptVec3>()) {
    goal.target_entity = NullEntity;
    goal.target_point = ZUpToYUp(ToGlm(*point));
    goal.enabled = true;
  } else {
    goal.enabled = false;  // the target and the point stay for a later call
  }
  // With an options table, a missing weight goes back to 1 and a missing rotate to false, but a
  // missing pole keeps the earlier one. Without a table all of these stay as they are.
  if (options.Type() == LuaType::Table) {
    const LuaRef weight = options.Get("weight");
    goal.weight = weight.Type() == LuaType::Number ? static_cast<float>(*weight.ToNumber()) : 1.0f;
    const LuaRef rotate = options.Get("rotate");
    goal.rotate = rotate.Type() == LuaType::Boolean && *rotate.ToBool();
    if (const ScriptVec3* pole = options.Get("pole").ToUser<ScriptVec3>()) {
      goal.has_pole = true;
      goal.pole = ZUpToYUp(ToGlm(*pole));
    }
    const LuaRef instant = options.Get("instant");
    // Jumps over the blend, so it must come after the weight and the enabled flag are settled: an
    // active goal of weight 0.5 gets a current weight of 0.5, a disabled one gets 0.
    if (instant.Type() == LuaType::Boolean && *instant.ToBool()) goal.current_weight = goal.enabled ? goal.weight : 0.0f;
  }
  return goal.enabled;
}

void ScriptSystem::Impl::BindIkMembers() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();

  LuaUsertype<Ent>::Of(lua->Get())
      .Method("foot_ik", [host, gate](Ent& e, LuaArgs& a) {
        if (!host->EntValid(Id(e))) return;
        CharacterIK& ik = host->CharacterIkOf(Id(e));
        const LuaType type = a.Type(2);
        // Nothing, nil or false turns the feet off; every other value, a table included, turns
        // them on.
        ik.feet_enabled = !(type <= LuaType::Nil || (type == LuaType::Boolean && !a.Bool(2)));
        if (type != LuaType::Table) return;
        const LuaRef options = a.Any(2);
        // A table sets both numbers anew: an option it leaves out returns to its default. A plain
        // true leaves them alone.
        ik.feet_weight = NumberOption(options, "weight", 1.0f, *gate, "foot_ik");
        ik.max_step = NumberOption(options, "max_step", 0.5f, *gate, "foot_ik");
      })
      // The head look-at; Entity has no other look_at.
      .Method("look_at", [host, gate](Ent& e, LuaArgs& a) {
        if (!host->EntValid(Id(e))) return a.Return(false);
        CharacterIK& ik = host->CharacterIkOf(Id(e));
        // Argument 1 is the entity itself, so the target is 2 and the options are 3. Anything but
        // a table becomes an empty reference, which ReadIkGoal passes over.
        const LuaRef options = a.Type(3) == LuaType::Table ? a.Any(3) : LuaRef();
        const bool active =
            FiniteGoal(ik.look_target, host->ReadIkGoal(ik.look_target, a.Any(2), options), *gate, "look_at");
        if (options.Type() == LuaType::Table)
          ik.max_angle = NumberOption(options, "max_angle", kMaxAngle, *gate, "look_at");
        return a.Return(active);
      })
      .Method("hand_ik", [host, gate](Ent& e, LuaArgs& a) {
        const std::string side = a.String(2);
        if (!host->EntValid(Id(e))) return a.Return(false);
        CharacterIK& ik = host->CharacterIkOf(Id(e));
        // Only the exact word "right" selects the second hand; any other string means the first.
        IkTarget& hand = ik.hand_targets[side == "right" ? 1 : 0];
        const bool active = host->ReadIkGoal(hand, a.Any(3), a.Type(4) == LuaType::Table ? a.Any(4) : LuaRef());
        return a.Return(FiniteGoal(hand, active, *gate, "hand_ik"));
      })
      .Method("ik_chain", [host, gate](Ent& e, LuaArgs& a) {
        const std::string name = a.String(2);
        if (!host->EntValid(Id(e))) return a.Return(false);
        CharacterIK& ik = host->CharacterIkOf(Id(e));
        // Searches from the back, so if several chains carry the name, the last one is changed.
        auto last = std::find_if(ik.chains.rbegin(), ik.chains.rend(),
                                 [&](const IkChain& chain) { return chain.bone_name == name; });
        IkChain* chain = last != ik.chains.rend() ? &*last : nullptr;
        if (!chain) {
          // The chain is added even if the target then turns out to be nil, in which case it is
          // left disabled. The pointer into the vector holds only until the vector grows again, so
          // nothing may be appended before the last use below.
          ik.chains.push_back(IkChain{name, kChainBones, IkTarget{}});
          chain = &ik.chains.back();
        }
        const LuaRef options = a.Type(4) == LuaType::Table ? a.Any(4) : LuaRef();
        const bool active =
            FiniteGoal(chain->target, host->ReadIkGoal(chain->target, a.Any(3), options), *gate, "ik_chain");
        if (options.Type() == LuaType::Table) {
          const long long bones = IntegerOf(options, "bones").value_or(kChainBones);
          // Clamped as a long long before narrowing, so huge values cannot wrap: 1 becomes 2 and
          // 40 becomes 16. Without an options table the chain keeps its count.
          chain->bone_count = static_cast<int32_t>(std::clamp<long long>(bones, 2, 16));
        }
        return a.Return(active);
      })
      .Method("full_body_ik", [host, gate](Ent& e, LuaArgs& a) {
        if (!host->EntValid(Id(e))) return;
        CharacterIK& ik = host->CharacterIkOf(Id(e));
        // Anything but a table switches the whole solve off together with each effector. Their
        // targets and weights are kept.
        if (a.Type(2) != LuaType::Table) {
          ik.full_body_enabled = false;
          for (IkTarget& effector : ik.effectors) effector.enabled = false;
          return;
        }
        const LuaRef options = a.Any(2);
        ik.full_body_enabled = true;
        for (size_t i = 0; i < kEffectorKeys.size(); ++i) {
          IkTarget& effector = ik.effectors[i];
          // The same table serves as the options of each effector, so weight, rotate, pole and
          // instant given at the top apply to all five. An effector whose key is missing is turned
          // off by this call.
          const bool active = host->ReadIkGoal(effector, options.Get(kEffectorKeys[i]), options);
          FiniteGoal(effector, active, *gate, "full_body_ik");
        }
        const LuaRef pin = options.Get("pin_feet");
        // The feet are pinned unless the script passes false; a value of another type counts as
        // true.
        ik.pin_feet = pin.Type() == LuaType::Boolean ? *pin.ToBool() : true;
        ik.full_body_weight = NumberOption(options, "weight", 1.0f, *gate, "full_body_ik");
        const long long iterations = IntegerOf(options, "iterations").value_or(kFullBodyIterations);
        // Keeps the solver between 1 and 64 rounds: 0 becomes 1, 100 becomes 64, and a missing
        // option gives 12.
        ik.iterations = static_cast<int32_t>(std::clamp<long long>(iterations, 1, 64));
        const LuaRef instant = options.Get("instant");
        // Comes after the weight has been read and checked, so the value copied is finite.
        if (instant.Type() == LuaType::Boolean && *instant.ToBool()) ik.full_body_current_weight = ik.full_body_weight;
      });
}

}  // namespace qs
