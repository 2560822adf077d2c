// The `Entity` members that concern the entity itself: identity, hierarchy, its script, its life,
// level of detail and transform. Every member tests the handle first and gives a neutral value for
// one that fails; only wrongly typed arguments raise Lua errors.
#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "app/core/OutsideJson.h"
#include "net/NetComponents.h"
#include "physics/PhysicsWorld.h"
#include "render/Material.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptFrame.h"
#include "script/ScriptSystemImpl.h"

#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

namespace qs {

namespace {

// The link find_child climbs: the live Parent, else the live parent it was detached from.
Entity ClimbLink(const Registry& registry, Entity e) {
  // The live Parent wins. The Valid test matters because a Parent can still hold the handle of a
  // destroyed entity, and such a link falls through to the DetachedFrom test.
  if (const Parent* parent = registry.TryGet<Parent>(e); parent && registry.Valid(parent->parent)) {
    return parent->parent;
  }
  // An entity cut loose from its parent is still found below it, as long as that former parent is
  // alive.
  if (const DetachedFrom* former = registry.TryGet<DetachedFrom>(e); former && registry.Valid(former->former_parent)) {
    return former->former_parent;
  }
  // NullEntity is the end of the chain for find_child, which stops climbing on it.
  return NullEntity;
}

// True when `ancestor` is `e` or lies up e's live Parent chain (within the link bound).
bool IsSelfOrAncestor(const Registry& registry, Entity ancestor, Entity e) {
  // The bound makes the walk end even if the chain holds a cycle. With `<=` the loop looks at e
  // itself and at up to kMaxChainLinks ancestors above it.
  for (int links = 0; links <= kMaxChainLinks && e != NullEntity; ++links) {
    if (e == ancestor) return true;
    const Parent* parent = registry.TryGet<Parent>(e);
    if (!parent || !registry.Valid(parent->parent)) return false;
    e = parent->parent;
  }
  // Reached when the bound runs out or e is null. A chain longer than the bound therefore counts
  // as not containing the ancestor.
  return false;
}

// Looks at the last entry of `lods` alone, and one primitive with a marked material is enough. The
// empty test has to come first because back() on an empty vector is undefined; a primitive without
// a material is passed over.
bool IsImpostor(const MeshRenderer& renderer) {
  if (renderer.lods.empty()) return false;
  for (const MeshPrimitive& primitive : renderer.lods.back().primitives) {
    if (primitive.second && primitive.second->motion.x == 3.0f) return true;
  }
  return false;
}

}  // namespace

// Registers lambdas that Lua calls long after this method has returned. They hold `this` as a
// plain pointer, so the Impl must outlive every call into them. The context, scene and registry
// are looked up anew on each call and not captured. The navigation, physics and sound members are
// added through the same LuaUsertype<Ent>, so a new member name must be free in all of them.
void ScriptSystem::Impl::BindEntityMembers() {
  Impl* host = this;
  // One gate is shared by all the setters below; each lambda's copy of the shared_ptr keeps it
  // alive.
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  // Dereferences context and scene without a test, so the members call EntValid first and touch
  // the registry after it.
  auto registry = [host]() -> Registry& { return host->context->scene->registry; };

  LuaUsertype<Ent>::Of(lua->Get())
      .ReadOnly("valid", [host](const Ent& e) { return host->EntValid(Id(e)); })
      .ReadOnly("name", [host, registry](const Ent& e) {
        if (!host->EntValid(Id(e))) return std::string();
        const NameComponent* name = registry().TryGet<NameComponent>(Id(e));
        return name ? name->name : std::string();
      })
      .ReadOnly("is_player", [host](const Ent& e) { return Id(e) == host->context->player; })
      .ReadOnly("held", [host](const Ent& e) {
        return host->EntValid(Id(e)) && host->context->physics && host->context->physics->HeldEntity() == Id(e);
      })
      .ReadOnly("net_id", [host, registry](const Ent& e) -> long long {
        // 0 stands both for a failing handle and for an entity that is not replicated.
        if (!host->EntValid(Id(e))) return 0;
        const Replicated* replicated = registry().TryGet<Replicated>(Id(e));
        return replicated ? static_cast<long long>(replicated->net_id) : 0;
      })
      .Method("children", [host, registry](Ent& e, LuaArgs& a) {
        // The table is made before the handle test, so a script can loop over the result without a
        // nil check even when the entity is gone.
        LuaRef list = a.NewTable();
        if (!host->EntValid(Id(e))) return a.Return(list);
        long long index = 1;
        if (const Storage<Parent>* parents = registry().FindStorage<Parent>()) {
          const std::vector<Entity>& stored = parents->Entities();
          // Direct children only, found by scanning the whole Parent storage from back to front.
          // The cost grows with the number of parented entities in the scene, not with the number
          // of children. `index` starts at 1 to give a normal Lua sequence.
          for (size_t i = stored.size(); i-- > 0;) {
            if (parents->Get(stored[i]).parent == Id(e)) list.RawSet(index++, host->MakeEntity(stored[i]));
          }
        }
        return a.Return(list);
      })
      .Method("find_child", [host, registry](Ent& e, LuaArgs& a) {
        // Arguments are read before the handle test, so a wrong type raises its error even on a
        // destroyed entity.
        const std::string name = a.String(2);
        if (!host->EntValid(Id(e))) return a.Return(kLuaNil);
        Registry& reg = registry();
        const Storage<NameComponent>* names = reg.FindStorage<NameComponent>();
        if (!names) return a.Return(kLuaNil);
        const std::vector<Entity>& stored = names->Entities();
        // Works upwards: each entity with the wanted name climbs its links until it meets e. This
        // finds descendants at any depth within the bound, not just children. With several matches
        // the one stored last wins.
        for (size_t i = stored.size(); i-- > 0;) {
          const Entity candidate = stored[i];
          if (names->Get(candidate).name != name) continue;
          Entity at = candidate;
          for (int links = 0; links < kMaxChainLinks; ++links) {
            const Entity link = ClimbLink(reg, at);
            // The second test compares the index part alone, so a link with that index ends the
            // climb whatever its remaining bits are.
            if (link == NullEntity || EntityIndex(link) == kEntityIndexMask) break;
            // The link is compared, not the candidate, so an entity that itself bears the name is
            // not returned as its own child.
            if (link == Id(e)) return a.Return(host->MakeEntity(candidate));
            at = link;
          }
        }
        return a.Return(kLuaNil);
      })
      .ReadOnly("parent", [host, registry](Ent& e, LuaArgs& a) {
        if (!host->EntValid(Id(e))) return a.Return(kLuaNil);
        const Parent* parent = registry().TryGet<Parent>(Id(e));
        // A Parent component may outlive the entity it names; such a stale link reads as nil, the
        // same as no parent.
        if (!parent || !registry().Valid(parent->parent)) return a.Return(kLuaNil);
        return a.Return(host->MakeEntity(parent->parent));
      })
      .Method("set_parent", [host, registry](Ent& e, LuaArgs& a) {
        // nil asks for detaching and is told apart here, before User<Ent> would reject it as a
        // wrong type.
        const Ent* to = a.IsNil(2) ? nullptr : &a.User<Ent>(2);
        const Entity self = Id(e);
        if (!host->EntValid(self)) return;
        Scene& scene = *host->context->scene;
        Registry& reg = registry();
        // Must be taken before the Parent changes, because the world matrix depends on the chain
        // above the entity. It is written back at the end, so the entity stays where it is in the
        // world while its local transform adapts to the new parent.
        const glm::mat4 world = scene.WorldMatrix(self);
        if (to && host->EntValid(Id(*to))) {
          // Refuses a cycle. If A is the parent of B, A:set_parent(B) climbs from B to A, finds A
          // itself and leaves everything unchanged. Setting an entity as its own parent is caught
          // at the first step.
          if (IsSelfOrAncestor(reg, self, Id(*to))) {
            const NameComponent* name = reg.TryGet<NameComponent>(self);
            Log("warn ", "set_parent: '%s' would become its own ancestor; its parent stays",
                name ? name->name.c_str() : "");
            return;
          }
          if (reg.AllOf<Parent>(self)) {
            reg.Replace<Parent>(self, Parent{Id(*to)});
          } else {
            reg.Emplace<Parent>(self, Parent{Id(*to)});
          }
        } else {
          // Taken for nil and also for a target handle that is no longer valid: both detach the
          // entity.
          reg.Remove<Parent>(self);
        }
        scene.SetWorldMatrix(self, world);
      })
      .ReadOnly("props", [host, registry](Ent& e, LuaArgs& a) {
        if (!host->EntValid(Id(e))) return a.Return(kLuaNil);
        const long long key = static_cast<long long>(e.id);
        // The table is kept per entity id, so every read of `props` gives the same table and what
        // a script writes into it is there at the next read.
        LuaRef kept = host->props.RawGet(key);
        if (!kept.IsNil()) return a.Return(kept);
        LuaRef table = a.NewTable();
        if (const CustomProps* custom = registry().TryGet<CustomProps>(Id(e))) {
          // The stored JSON is parsed on the first read alone. Text that does not yield an object
          // leaves the empty table in place, and that one is kept too.
          const nlohmann::json parsed = ParseOutsideJson(custom->json, "qs_props");
          if (parsed.is_object()) table = host->JsonToLua(parsed);
        }
        host->props.RawSet(key, table);
        return a.Return(table);
      })
      .Method("call", [host](Ent& e, LuaArgs& a) {
        const std::string name = a.String(2);
        if (!host->EntValid(Id(e))) return a.Return(kLuaNil);
        ScriptInstance* instance = host->FindInstance(Id(e));
        // An instance marked failed is not called any more; DestroyEntity also sets this mark when
        // it cuts the script from its entity.
        if (!instance || instance->failed) return a.Return(kLuaNil);
        LuaRef fn = instance->env.Get(name);
        if (fn.IsNil()) return a.Return(kLuaNil);
        // Copied because the called function runs arbitrary script code, after which the error
        // report should not depend on the instance still being in place.
        const std::string script = instance->name;
        // The callee gets its own entity first, then the caller's arguments from slot 3 on:
        // e:call("hit", 5) runs hit(e, 5).
        std::vector<LuaRef> args{host->MakeEntity(Id(e))};
        for (LuaRef& more : a.Rest(3)) args.push_back(std::move(more));
        LuaResult result = LuaFunction(fn, host->lua->DefaultHandler()).CallWithRefs(args);
        if (!result.ok) {
          host->ReportScriptError(script, result.error.empty() ? "Unknown exception" : result.error);
          return a.Return(kLuaNil);
        }
        // Further return values are dropped.
        return a.Return(result.First());
      })
      .Property("script_paused", [host](const Ent& e) { return host->paused.count(e.id) > 0; },
                [host](Ent& e, bool paused) {
                  if (paused) {
                    host->paused.insert(e.id);
                  } else {
                    host->paused.erase(e.id);
                  }
                })
      .Method("destroy", [host](Ent& e, LuaArgs&) {
        // Only queued: this call leaves the entity valid, so the running script can go on using
        // it. RunQueuedDestroys does the removal. Queuing it twice is harmless, since
        // DestroyEntity returns at once for a handle that is no longer valid.
        if (host->EntValid(Id(e))) host->destroy_queue.push_back(e.id);
      })
      .Method("clone", [host](Ent& e, LuaArgs& a) {
        if (!host->EntValid(Id(e))) return a.Return(kLuaNil);
        return a.Return(host->MakeEntity(host->CloneEntity(Id(e), std::nullopt)));
      })
      .Method("lod_info", [host, registry](Ent& e, LuaArgs& a) {
        const MeshRenderer* renderer = host->EntValid(Id(e)) ? registry().TryGet<MeshRenderer>(Id(e)) : nullptr;
        LuaRef info = a.NewTable();
        info.Set("levels", static_cast<long long>(renderer ? renderer->lods.size() : 0));
        // The null test must stay in front, as IsImpostor takes a reference.
        info.Set("impostor", renderer != nullptr && IsImpostor(*renderer));
        return a.Return(info);
      })
      .Property("position", [host](const Ent& e) { return FromGlm(host->EntityPosition(Id(e))); },
                [host, gate](Ent& e, ScriptVec3 v) {
                  // Check turns away a value that is not finite and the position stays; Clamp then
                  // pulls a finite one into the reach.
                  if (!gate->Check("position", ToGlm(v))) return;
                  host->SetEntityPosition(Id(e), gate->Clamp("position", ToGlm(v), -kScriptReach, kScriptReach));
                })
      .Property("rotation",
                [host](const Ent& e) {
                  if (!host->EntValid(Id(e))) return ScriptVec3{};
                  return FromGlm(RotationToEulerZUp(RotationOf(host->context->scene->WorldMatrix(Id(e)))));
                },
                [host, gate](Ent& e, ScriptVec3 v) {
                  // Angles are checked but not clamped, since a large angle is still a usable
                  // turn.
                  if (host->EntValid(Id(e)) && gate->Check("rotation", ToGlm(v)))
                    host->SetEntityRotation(Id(e), EulerZUpToRotation(ToGlm(v)));
                })
      .Property("scale",
                [host, registry](const Ent& e) {
                  if (!host->EntValid(Id(e))) return ScriptVec3{1.0f, 1.0f, 1.0f};
                  const glm::vec3 s = registry().Get<Transform>(Id(e)).scale;
                  // Script z is up and engine y is up, so y and z change places. Unlike a
                  // position, no sign flips, because a scale has no direction along its axis:
                  // engine (1, 2, 3) reads as (1, 3, 2). This is the entity's own Transform scale,
                  // without that of its parents.
                  return ScriptVec3{s.x, s.z, s.y};
                },
                [host, registry, gate](Ent& e, ScriptVec3 v) {
                  if (!host->EntValid(Id(e)) || !gate->Check("scale", ToGlm(v))) return;
                  // The lower limit is negative, so mirrored scales pass.
                  const glm::vec3 s = gate->Clamp("scale", ToGlm(v), -kScriptScale, kScriptScale);
                  registry().Get<Transform>(Id(e)).scale = glm::vec3(s.x, s.z, s.y);
                })
      .ReadOnly("forward", [host](const Ent& e) { return FromGlm(host->EntityAxis(Id(e), {0.0f, 1.0f, 0.0f})); })
      .ReadOnly("right", [host](const Ent& e) { return FromGlm(host->EntityAxis(Id(e), {1.0f, 0.0f, 0.0f})); })
      .ReadOnly("up", [host](const Ent& e) { return FromGlm(host->EntityAxis(Id(e), {0.0f, 0.0f, 1.0f})); })
      .Method("move", [host, gate](Ent& e, LuaArgs& a) {
        const glm::vec3 d(static_cast<float>(a.Number(2)), static_cast<float>(a.Number(3)),
                          static_cast<float>(a.Number(4)));
        if (!host->EntValid(Id(e)) || !gate->Check("move", d)) return;
        const glm::vec3 to = host->EntityPosition(Id(e)) + d;
        // Tested a second time because the sum of two finite floats can overflow to infinity.
        if (gate->Check("move", to))
          host->SetEntityPosition(Id(e), gate->Clamp("move", to, -kScriptReach, kScriptReach));
      })
      .Method("rotate", [host, gate](Ent& e, LuaArgs& a) {
        const glm::vec3 turn(static_cast<float>(a.Number(2)), static_cast<float>(a.Number(3)),
                             static_cast<float>(a.Number(4)));
        if (!host->EntValid(Id(e)) || !gate->Check("rotate", turn)) return;
        const glm::quat d = EulerZUpToRotation(turn);
        const glm::quat w = RotationOf(host->context->scene->WorldMatrix(Id(e)));
        // With the turn on the right it applies about the entity's own axes; `d * w` would turn it
        // about the world's axes.
        glm::quat r = w * d;
        // Normalised so that rounding errors do not build up over many small turns. A length of
        // zero cannot be divided by and gives the identity rotation.
        const float length = std::sqrt(r.w * r.w + r.x * r.x + r.y * r.y + r.z * r.z);
        r = length > 0.0f ? glm::quat(r.w / length, r.x / length, r.y / length, r.z / length)
                          : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        host->SetEntityRotation(Id(e), r);
      })
      .Method("distance_to", [host](Ent& e, LuaArgs& a) {
        const Ent& other = a.User<Ent>(2);
        return a.Return(glm::length(host->EntityPosition(Id(e)) - host->EntityPosition(Id(other))));
      })
      .Property("visible",
                [host, registry](const Ent& e) {
                  if (!host->EntValid(Id(e))) return false;
                  // With both components present the sprite alone decides the answer, while the
                  // setter below writes both so that they agree.
                  if (const Sprite* sprite = registry().TryGet<Sprite>(Id(e))) return sprite->visible != 0;
                  const MeshRenderer* renderer = registry().TryGet<MeshRenderer>(Id(e));
                  return renderer != nullptr && renderer->visible;
                },
                [host, registry](Ent& e, bool visible) {
                  if (!host->EntValid(Id(e))) return;
                  if (MeshRenderer* renderer = registry().TryGet<MeshRenderer>(Id(e))) renderer->visible = visible;
                  if (Sprite* sprite = registry().TryGet<Sprite>(Id(e))) sprite->visible = visible;
                })
      .Meta("__eq", [](LuaArgs& a) {
        // OptUser lets the comparison with something that is no Ent give false instead of an
        // error. Equality goes by id, so two separate userdata for one entity are equal, even
        // after it is destroyed.
        const Ent* p = a.OptUser<Ent>(1);
        const Ent* q = a.OptUser<Ent>(2);
        return a.Return(p && q && p->id == q->id);
      })
      .Meta("__tostring", [host, registry](LuaArgs& a) {
        const Ent& e = a.User<Ent>(1);
        if (!host->EntValid(Id(e))) return a.Return(std::string("Entity(destroyed)"));
        const NameComponent* name = registry().TryGet<NameComponent>(Id(e));
        // An entity named door prints as Entity(door), one without a name as Entity().
        return a.Return("Entity(" + (name ? name->name : std::string()) + ")");
      });
}

}  // namespace qs
