// The joint members of `Entity` (joint, set_joint, break_joint, rope) and the global `joint`,
// which makes a joint at run time: a new entity holding a qs::Joint that the physics world's
// joints make at the end of a later step, once both bodies exist.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <glm/geometric.hpp>

#include "app/core/GameContext.h"
#include "physics/Joints.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "script/ScriptFinite.h"
#include "script/ScriptFrame.h"
#include "script/ScriptSystemImpl.h"

namespace qs {

namespace {

// JointTypeOf tries the indexes 0 to 8, so a type numbered 9 or higher cannot be named by a script
// until this count grows.
constexpr uint32_t kJointTypes = 9;

// Compares the name with each type's own name in turn. The match is exact, so case matters, and a
// name that fits none gives no value, which the global joint function turns into nil.
std::optional<uint32_t> JointTypeOf(const std::string& name) {
  for (uint32_t t = 0; t < kJointTypes; ++t) {
    if (name == JointTypeName(t)) return t;
  }
  return std::nullopt;
}

// An end of a joint as scripts see it: the resolved entity while it lives, else the one found by
// name; null when neither gives one.
Entity JointEnd(const Scene& scene, Entity resolved, const std::string& name) {
  // The handle wins over the name, so an end that was renamed is still found. The validity test is
  // needed because the entity may have been destroyed since the handle was stored.
  if (resolved != NullEntity && scene.registry.Valid(resolved)) return resolved;
  return name.empty() ? NullEntity : scene.FindByName(name);
}

// A number entry of an options table; absent for any other type or a table that is none.
std::optional<double> NumberEntry(const LuaRef& options, const char* key) {
  return options.Empty() ? std::nullopt : options.Get(key).ToNumber();
}

}  // namespace

// Both set_joint and the global joint function share one gate, held by shared pointer so that it
// lives as long as the functions that captured it.
void ScriptSystem::Impl::BindJointMembers() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  // The handle is tested before the scene's registry is asked, and the component is looked up
  // afresh at every call, so no pointer to it outlives the call.
  auto jointOf = [host](const Ent& e) -> Joint* {
    return host->EntValid(Id(e)) ? host->context->scene->registry.TryGet<Joint>(Id(e)) : nullptr;
  };

  LuaUsertype<Ent>::Of(lua->Get())
      .ReadOnly("joint",
                [host, jointOf](Ent& e, LuaArgs& a) {
                  const Joint* j = jointOf(e);
                  if (!j) return a.Return(kLuaNil);
                  const Scene& scene = *host->context->scene;
                  LuaRef t = a.NewTable();
                  t.Set("type", std::string(JointTypeName(j->type)));
                  // An end that cannot be found leaves its key out of the table, so the script
                  // reads nil for a or b.
                  const Entity endA = JointEnd(scene, j->entity_a, j->body_a);
                  if (endA != NullEntity) t.Set("a", host->MakeEntity(endA));
                  const Entity endB = JointEnd(scene, j->entity_b, j->body_b);
                  if (endB != NullEntity) t.Set("b", host->MakeEntity(endB));
                  t.Set("built", static_cast<bool>(j->built));
                  t.Set("broken", static_cast<bool>(j->broken));
                  t.Set("enabled", static_cast<bool>(j->enabled));
                  // These are stored as floats and widened here: a script that set 0.1 reads back
                  // about 0.100000001, so an equality test in a script can fail.
                  t.Set("impulse", static_cast<double>(j->impulse));
                  t.Set("break_impulse", static_cast<double>(j->break_strength));
                  t.Set("motor", static_cast<double>(j->motor_target));
                  return a.Return(t);
                })
      .Method("set_joint",
              [host, jointOf, gate](Ent& e, LuaArgs& a) {
                Joint* j = jointOf(e);
                if (!j) return a.Return(false);
                const LuaRef options = a.OptTable(2);
                if (!options.Empty()) {
                  // Only a boolean that is present changes the flag; false and absent are
                  // different cases.
                  if (std::optional<bool> on = options.Get("enabled").ToBool()) j->enabled = *on;
                }
                // Each number is taken only when finite; a value that is not is ignored.
                auto take = [&](const char* key, float& field, bool atLeastZero) {
                  const std::optional<double> v = NumberEntry(options, key);
                  if (!v || !gate->Check("set_joint", {*v})) return;
                  field = static_cast<float>(atLeastZero ? std::max(0.0, *v) : *v);
                };
                // With motor = -5 and motor_max = -5, the target keeps -5, since its sign matters,
                // while the maximum becomes 0.
                take("motor", j->motor_target, false);
                take("motor_max", j->motor_max, true);
                take("break_impulse", j->break_strength, true);
                // Comes after the fields are written, so that the physics world sees the new
                // values. Without a physics world they simply stay in the component.
                if (PhysicsWorld* physics = host->context->physics) physics->ApplyJoint(*host->context->scene, Id(e));
                return a.Return(true);
              })
      .Method("break_joint",
              [host](Ent& e, LuaArgs& a) {
                PhysicsWorld* physics = host->EntValid(Id(e)) ? host->context->physics : nullptr;
                return a.Return(physics ? physics->BreakJoint(*host->context->scene, Id(e)) : false);
              })
      .ReadOnly("rope", [host](Ent& e, LuaArgs& a) {
        const Registry& registry = host->context->scene->registry;
        const Rope* rope = host->EntValid(Id(e)) ? registry.TryGet<Rope>(Id(e)) : nullptr;
        if (!rope) return a.Return(kLuaNil);
        // Destroyed entities are skipped and the index advances only for a kept one, so the list
        // has no holes: of three entities with the second gone, the script gets entries 1 and 2.
        auto living = [&](const std::vector<Entity>& entities) {
          LuaRef list = a.NewTable();
          long long n = 0;
          for (Entity x : entities) {
            if (registry.Valid(x)) list.RawSet(++n, host->MakeEntity(x));
          }
          return list;
        };
        LuaRef t = a.NewTable();
        t.Set("pieces", living(rope->links));
        t.Set("joints", living(rope->joints));
        t.Set("length", static_cast<double>(rope->length));
        t.Set("chain", rope->chain);
        return a.Return(t);
      });

  // Everything is read and tested into a local Joint first, and the entity is made last, so a
  // refused call returns nil and leaves nothing in the scene.
  lua->Globals().Set("joint", lua->Function([host, gate](LuaArgs& a) {
    const LuaRef options = a.Table(1);
    Scene& scene = *host->context->scene;
    Joint j;
    const LuaRef typeEntry = options.Get("type");
    // A missing type means "point", but a name that is given and unknown clears the value, so a
    // misspelling gives nil and not a point joint.
    std::optional<uint32_t> type = JointTypeOf("point");
    if (std::optional<std::string> name = typeEntry.ToString()) type = JointTypeOf(*name);
    const Ent* a0 = options.Get("a").ToUser<Ent>();
    const Ent* b0 = options.Get("b").ToUser<Ent>();
    if (!type || !a0 || !host->EntValid(Id(*a0))) return a.Return(kLuaNil);
    j.type = *type;
    // The name is stored beside the handle because JointEnd falls back on it when the handle is no
    // longer valid.
    auto nameOf = [&](Entity x) {
      const NameComponent* n = scene.registry.TryGet<NameComponent>(x);
      return n ? n->name : std::string();
    };
    j.entity_a = Id(*a0);
    j.body_a = nameOf(j.entity_a);
    if (b0 && host->EntValid(Id(*b0))) {
      j.entity_b = Id(*b0);
      j.body_b = nameOf(j.entity_b);
    }
    j.frame_from_entity = false;

    const ScriptVec3* at = options.Get("at").ToUser<ScriptVec3>();
    // A given point is in the scripts' Z-up space and is converted; the fallback, the origin of a,
    // comes from the world matrix and is already Y-up.
    const glm::vec3 anchor = at ? ZUpToYUp(ToGlm(*at)) : glm::vec3(scene.WorldMatrix(j.entity_a)[3]);
    const ScriptVec3* axisEntry = options.Get("axis").ToUser<ScriptVec3>();
    glm::vec3 axis = ZUpToYUp(axisEntry ? ToGlm(*axisEntry) : glm::vec3(0.0f, 0.0f, 1.0f));
    if (!gate->Check("joint", anchor) || !gate->Check("joint", axis)) return a.Return(kLuaNil);
    // Normalising a zero axis would divide by zero, so a very short one becomes straight up.
    axis = glm::length(axis) > 1e-6f ? glm::normalize(axis) : glm::vec3(0.0f, 1.0f, 0.0f);
    // The reference must not be parallel to the axis, or the cross product would vanish. For the
    // axis (0, 1, 0) the reference is X, which gives n = (0, 0, -1) and m = (-1, 0, 0).
    const glm::vec3 reference = std::abs(axis.y) >= 0.9f ? glm::vec3(1.0f, 0.0f, 0.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
    const glm::vec3 n = glm::normalize(glm::cross(axis, reference));
    const glm::vec3 m = glm::cross(axis, n);
    j.position = anchor;
    if (j.type == static_cast<uint32_t>(JointType::Hinge)) {
      // A hinge turns about its frame's Z.
      j.axis = n;
      j.normal = m;
      j.binormal = axis;
    } else {
      // A slider or piston moves along its frame's X.
      j.axis = axis;
      j.normal = n;
      j.binormal = m;
    }

    const std::optional<double> lo = NumberEntry(options, "min"), hi = NumberEntry(options, "max");
    const std::optional<double> length = NumberEntry(options, "length");
    const std::optional<double> swing = NumberEntry(options, "swing"), twist = NumberEntry(options, "twist");
    const std::optional<double> breakImpulse = NumberEntry(options, "break_impulse");
    const std::optional<double> motor = NumberEntry(options, "motor"), motorMax = NumberEntry(options, "motor_max");
    // Absent numbers are tested as 0 and pass. One bad number refuses the whole joint, whereas
    // set_joint skips just that number.
    if (!gate->Check("joint", {lo.value_or(0), hi.value_or(0), length.value_or(0), swing.value_or(0),
                               twist.value_or(0), breakImpulse.value_or(0), motor.value_or(0), motorMax.value_or(0)})) {
      return a.Return(kLuaNil);
    }
    // A bound left out counts as 0: max = 2 alone gives the range 0 to 2.
    if (lo || hi) {
      const bool linear = j.type == static_cast<uint32_t>(JointType::Slider) ||
                          j.type == static_cast<uint32_t>(JointType::Piston);
      (linear ? j.has_linear_range : j.has_angular_range) = true;
      (linear ? j.linear_low : j.angular_low) = static_cast<float>(lo.value_or(0.0));
      (linear ? j.linear_high : j.angular_high) = static_cast<float>(hi.value_or(0.0));
    }
    // Runs after the range, so on a slider or piston a length of 3 replaces min and max with 0 and
    // 3.
    if (length) {
      j.linear_low = 0.0f;
      j.linear_high = static_cast<float>(std::max(0.0, *length));
    }
    j.swing = static_cast<float>(swing.value_or(45.0));
    j.twist = static_cast<float>(twist.value_or(0.0));
    j.break_strength = static_cast<float>(std::max(0.0, breakImpulse.value_or(0.0)));
    j.collide = options.Get("collide").ToBool().value_or(false);
    j.motor_target = static_cast<float>(motor.value_or(0.0));
    j.motor_max = static_cast<float>(std::max(0.0, motorMax.value_or(0.0)));

    Transform transform;
    transform.position = anchor;
    const Entity made = scene.CreateEntity(options.Get("name").ToString().value_or("Joint"), transform);
    // The joint is moved from here, so nothing below may read j.
    scene.registry.Emplace<Joint>(made, std::move(j));
    return a.Return(host->MakeEntity(made));
  }));
}

}  // namespace qs
