// The global script functions that reach the running world as a whole: finding and spawning
// entities, decals, rays, the game speed, random numbers, interaction, the player's hold, teleports
// and navigation queries. Each converts its arguments to the engine frame, asks the subsystem
// that owns the work, and converts the answer back.
#include "anim/AnimComponents.h"
#include "anim/Teleporters.h"
#include "app/core/GameContext.h"
#include "nav/Navigation.h"
#include "net/NetComponents.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "render/Decals.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptFrame.h"
#include "script/ScriptPaths.h"
#include "script/ScriptSystemImpl.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace qs {

namespace {

// The teleporter record as scripts see it.
LuaRef TeleporterTable(LuaArgs& a, const Teleporter& t) {
  LuaRef table = a.NewTable();
  // One stored name serves two purposes, and the level decides which. With target "gate" and level
  // "cave" the script sees target "", level "cave" and spawn "gate"; without a level it sees
  // target "gate" and an empty spawn.
  const bool toLevel = !t.level.empty();
  table.Set("target", toLevel ? std::string() : t.target);
  table.Set("level", t.level);
  table.Set("spawn", toLevel ? t.target : std::string());
  table.Set("enabled", t.enabled != 0);
  table.Set("keep_velocity", t.keep_velocity != 0);
  table.Set("objects", t.objects != 0);
  table.Set("cooldown", t.cooldown);
  return table;
}

}  // namespace

// The closures capture the host pointer and read its context when called, not when bound. Scene,
// physics, teleporters and navigation may therefore be absent at a call, and the functions test
// for what they need before using it.
void ScriptSystem::Impl::BindWorld() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  LuaRef globals = lua->Globals();
  // Follows the context's current scene on each call, but dereferences it without a test, so the
  // caller must first know that a scene exists.
  auto scene = [host]() -> Scene& { return *host->context->scene; };

  globals.Set("find", lua->Function([host, scene](LuaArgs& a) {
    const std::string name = a.String(1);
    // MakeEntity turns NullEntity into nil, so a missing scene and an unknown name look the same
    // to the script.
    return a.Return(host->MakeEntity(host->context->scene ? scene().FindByName(name) : NullEntity));
  }));

  globals.Set("find_all", lua->Function([host, scene](LuaArgs& a) {
    const std::string prefix = a.String(1);
    LuaRef list = a.NewTable();
    if (!host->context->scene) return a.Return(list);
    const Registry& registry = scene().registry;
    long long index = 1;
    if (const Storage<NameComponent>* names = registry.FindStorage<NameComponent>()) {
      const std::vector<Entity>& stored = names->Entities();
      // Walks the storage from its end, so the list comes out in reverse storage order. The
      // decrement sits in the condition because the index is unsigned: with 3 entries it visits 2,
      // 1, 0 and stops.
      for (size_t i = stored.size(); i-- > 0;) {
        const std::string& name = names->Get(stored[i]).name;
        // The match is case-sensitive and anchored at the start: "tree" finds "tree_01" but not
        // "old_tree". An empty prefix matches every name.
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size()) continue;
        if (registry.AllOf<Template>(stored[i])) continue;
        // The index advances only for kept entities, so the list has no holes and Lua's # operator
        // gives its true length.
        list.RawSet(index++, host->MakeEntity(stored[i]));
      }
    }
    return a.Return(list);
  }));

  globals.Set("spawn", lua->Function([host, scene, gate](LuaArgs& a) {
    Entity source = NullEntity;
    // The source is a name or a handle; anything else leaves it null and the call returns nil.
    if (std::optional<std::string> name = a.OptString(1)) {
      if (host->context->scene) source = scene().FindByName(*name);
    } else if (const Ent* e = a.OptUser<Ent>(1)) {
      source = Id(*e);
    }
    std::optional<glm::vec3> position;
    // Here the position stays in the script's frame and reaches CloneEntity that way, unlike
    // spawn_model, which converts to the engine's Y-up frame first.
    if (const ScriptVec3* at = a.OptUser<ScriptVec3>(2)) position = ToGlm(*at);
    // The check must come before the clamp, since clamping can't turn a NaN into a usable
    // coordinate. A refused position cancels the spawn, while an omitted one is passed on as
    // absent.
    if (source == NullEntity || (position && !gate->Check("spawn", *position))) return a.Return(kLuaNil);
    if (position) position = gate->Clamp("spawn", *position, -kScriptReach, kScriptReach);
    return a.Return(host->MakeEntity(host->CloneEntity(source, position)));
  }));

  globals.Set("spawn_model", lua->Function([host, scene, gate](LuaArgs& a) {
    // With a start position of 0, rfind can match only at the very beginning, so "engine:" further
    // inside a path does not count. Other paths go through ScriptFilePath.
    std::string path = a.String(1);
    // The engine's own models stay open to every level.
    if (path.rfind("engine:", 0) != 0) path = ScriptFilePath(*host->context, "spawn_model", path);
    Transform transform;
    if (const ScriptVec3* at = a.OptUser<ScriptVec3>(2)) transform.position = ZUpToYUp(ToGlm(*at));
    const double yaw = a.OptNumber(3).value_or(0.0);
    // Position and yaw are checked together before anything is created, so a refused number leaves
    // no half-placed model behind.
    if (!gate->Check("spawn_model", {transform.position.x, transform.position.y, transform.position.z, yaw}))
      return a.Return(kLuaNil);
    transform.position = gate->Clamp("spawn_model", transform.position, -kScriptReach, kScriptReach);
    // The yaw turns about the script's vertical Z axis; the helper turns it into an engine
    // rotation.
    transform.rotation = EulerZUpToRotation({0.0f, 0.0f, static_cast<float>(yaw)});
    const bool replicate = a.OptBool(4).value_or(false);
    if (!host->context->scene) return a.Return(kLuaNil);
    std::vector<Entity> parts;
    const Entity root = host->SpawnModel(path, transform, false, &parts);
    if (root == NullEntity) return a.Return(kLuaNil);
    // The root carries the "model:" source, built from the resolved path rather than the script's
    // text, and the list of its parts. Each part gets only a marker that it belongs to a larger
    // whole.
    if (replicate) {
      Registry& registry = scene().registry;
      Replicated announced;
      announced.source = "model:" + path;
      announced.parts = parts;
      registry.EmplaceOrReplace<Replicated>(root, announced);
      for (Entity part : parts) {
        Replicated piece;
        piece.part = true;
        registry.EmplaceOrReplace<Replicated>(part, piece);
      }
    }
    return a.Return(host->MakeEntity(root));
  }));

  globals.Set("spawn_decal", lua->Function([host, scene, gate](LuaArgs& a) {
    const LuaRef options = a.Table(1);
    if (!host->context->scene) return a.Return(kLuaNil);
    // An option that is not finite counts as absent.
    auto vector = [&options, gate](const char* key) -> const ScriptVec3* {
      const ScriptVec3* v = options.Get(key).ToUser<ScriptVec3>();
      return v && gate->Check("spawn_decal", ToGlm(*v)) ? v : nullptr;
    };
    auto number = [&options, gate](const char* key) -> std::optional<double> {
      std::optional<double> v = options.Get(key).ToNumber();
      return v && gate->Check("spawn_decal", {*v}) ? v : std::nullopt;
    };
    DecalSpec spec;
    // An option that is absent or refused leaves the DecalSpec default in place, here and for the
    // normal and size below.
    if (const ScriptVec3* at = vector("at"))
      spec.position = ZUpToYUp(gate->Clamp("spawn_decal", ToGlm(*at), -kScriptReach, kScriptReach));
    if (const ScriptVec3* normal = vector("normal")) spec.normal = ZUpToYUp(ToGlm(*normal));
    if (const ScriptVec3* box = vector("size")) {
      spec.size = gate->Clamp("spawn_decal", ToGlm(*box), -kScriptScale, kScriptScale);
    } else if (std::optional<double> n = number("size")) {
      // A single number makes a square decal half as deep as it is wide: 2 gives (2, 2, 1). A
      // vector, tried first, sets the three sides separately.
      spec.size = glm::vec3(1.0f, 1.0f, 0.5f) * gate->Clamp("spawn_decal", *n, -kScriptScale, kScriptScale);
    }
    if (std::optional<double> degrees = number("rotation")) {
      spec.rotation = static_cast<float>(*degrees) * 0.017453292f;
    } else {
      // Without a rotation each decal gets a random turn in steps of a tenth of a degree: a draw
      // of 1800 is half a turn. It uses std::rand, so it takes no numbers from the generator
      // behind the script's random().
      spec.rotation = static_cast<float>(std::rand() % 3600) / 3600.0f * 6.2831855f;
    }
    const std::string image = options.Get("image").ToString().value_or("");
    const std::string normalMap = options.Get("normal_map").ToString().value_or("");
    // Either image alone is enough to ask for a material; with neither, the spec keeps its default
    // one.
    if (!image.empty() || !normalMap.empty()) spec.material = DecalMaterialFor(scene(), image, normalMap);
    if (const ScriptVec3* color = vector("color")) {
      const glm::vec3 rgb = ToGlm(*color);
      spec.color = glm::vec4(rgb, spec.color.a);
    }
    // Alpha is written whether or not a colour was given, and is 1 when absent, so "color"
    // contributes only red, green and blue.
    spec.color.a = static_cast<float>(number("alpha").value_or(1.0));
    spec.lifetime = static_cast<float>(number("lifetime").value_or(0.0));
    spec.fade = static_cast<float>(number("fade").value_or(1.0));
    spec.surface = options.Get("surface").ToBool().value_or(true);
    // A handle that is no longer valid is ignored: the decal is still made, just without a parent.
    if (const Ent* on = options.Get("on").ToUser<Ent>(); on && host->EntValid(Id(*on))) spec.parent = Id(*on);
    const Entity e = SpawnDecal(scene(), spec);
    // Brings the world transforms up to date before the script receives the handle, instead of
    // leaving them for a later update.
    scene().UpdateWorldTransforms();
    return a.Return(host->MakeEntity(e));
  }));
  globals.Set("decal_pool", lua->Function([host, scene](LuaArgs& a) {
    if (!host->context->scene) return a.Return(0);
    if (a.IsInteger(1)) {
      const long long n = a.Integer(1);
      // Clamped before narrowing to 32 bits: -5 becomes 0 and 5000000000 becomes 2147483647.
      // Without an integer argument the call only reads the limit.
      SetDecalPoolLimit(scene(), static_cast<int32_t>(std::clamp<long long>(n, 0, INT32_MAX)));
    }
    return a.Return(DecalPoolLimit(scene()));
  }));
  globals.Set("decal_count", lua->Function([host, scene](LuaArgs& a) {
    return a.Return(host->context->scene ? DecalCount(scene()) : 0);
  }));
  globals.Set("clear_decals", lua->Function([host, scene](LuaArgs&) {
    if (host->context->scene) ClearDecals(scene());
  }));

  globals.Set("raycast", lua->Function([host, gate](LuaArgs& a) {
    const glm::vec3 origin = ToGlm(a.User<ScriptVec3>(1));
    const glm::vec3 direction = ToGlm(a.User<ScriptVec3>(2));
    const double distance = a.OptNumber(3).value_or(100.0);
    const float length = static_cast<float>(distance);
    const Ent* ignore = a.OptUser<Ent>(4);
    if (!host->context->physics) return a.Return(kLuaNil);
    // A refused origin, direction or distance returns nil, the same answer as a ray that hits
    // nothing.
    if (!gate->Check("raycast", origin) || !gate->Check("raycast", direction) || !gate->Check("raycast", {distance}))
      return a.Return(kLuaNil);
    const PhysicsWorld::RayHit hit = host->context->physics->Raycast(
        ZUpToYUp(origin), ZUpToYUp(direction), length, ignore ? Id(*ignore) : NullEntity);
    if (!hit.hit) return a.Return(kLuaNil);
    LuaRef table = a.NewTable();
    // A ray can hit something that has no entity; the key is then missing while point, normal and
    // distance are still there, so scripts must test it.
    if (hit.entity != NullEntity) table.Set("entity", host->MakeEntity(hit.entity));
    table.Set("point", FromGlm(YUpToZUp(hit.point)));
    table.Set("normal", FromGlm(YUpToZUp(hit.normal)));
    table.Set("distance", hit.distance);
    return a.Return(table);
  }));

  globals.Set("set_time_scale", lua->Function([host, gate](LuaArgs& a) {
    const double scale = a.Number(1);
    // A refused value leaves the current speed alone. Others are held between 0.02 and 4, so
    // set_time_scale(0) slows the game to 0.02 but can't stop it.
    if (gate->Check("set_time_scale", {scale}))
      host->context->time_scale = gate->Clamp("set_time_scale", scale, 0.02, 4.0);
  }));
  globals.Set("time_scale", lua->Function([host](LuaArgs& a) { return a.Return(host->context->time_scale); }));

  // EntityValue, not MakeEntity, because the remembered entity may have gone since it was looked
  // at; it then reads as nil.
  globals.Set("looking_at", lua->Function([host](LuaArgs& a) { return a.Return(host->EntityValue(host->context->hud.looked_at)); }));

  globals.Set("random", lua->Function([host, gate](LuaArgs& a) {
    // A bound that is not finite counts as absent: a NaN would come back as every draw.
    auto bound = [&a, gate](int index) -> std::optional<double> {
      std::optional<double> v = a.OptNumber(index);
      return v && gate->Check("random", {*v}) ? v : std::nullopt;
    };
    const std::optional<double> first = bound(1);
    // One bound is the upper end and two are both ends: random() draws from 0 to 1, random(5) from
    // 0 to 5, random(2, 6) from 2 to 6. If the first of two is absent or refused, it counts as 0.
    const int next = a.Count() >= 1 ? 2 : 1;
    float lo = 0.0f, hi = 1.0f;
    if (const std::optional<double> second = bound(next)) {
      lo = first ? static_cast<float>(*first) : 0.0f;
      hi = static_cast<float>(*second);
    } else {
      hi = first ? static_cast<float>(*first) : 1.0f;
    }
    const uint32_t u = host->rng();
    // The top 24 bits are kept because a float holds 24-bit integers exactly, so unit runs from 0
    // to just below 1. A draw of 0x80000000 gives 0.5, and random(2, 6) then returns 4.
    const float unit = static_cast<float>(u >> 8) * (1.0f / 16777216.0f);
    const float span = hi - lo;
    // Bounds wider than a float spans (-3e38 to 3e38) are blended instead, which stays between them.
    const float drawn = std::isfinite(span) ? unit * span + lo : (1.0f - unit) * lo + unit * hi;
    return a.Return(static_cast<double>(drawn));
  }));

  globals.Set("use", lua->Function([host](LuaArgs& a) {
    Entity e = Id(a.User<Ent>(1));
    if (e == NullEntity || !host->context->scene) return a.Return(false);
    const Registry& registry = host->context->scene->registry;
    // Climbs from the entity through its parents to the nearest one with an on_interact hook, so
    // using a part of an object can trigger the whole. The link limit ends the walk even if the
    // parents form a loop.
    for (int links = 0; links <= kMaxChainLinks; ++links) {
      // Tested on every step, because a Parent may still name an entity that no longer exists.
      if (!registry.Valid(e)) return a.Return(false);
      ScriptInstance* instance = host->FindInstance(e);
      if (instance && instance->on_interact.Present()) {
        // The hook receives the entity that owns it, which after climbing is not the one the
        // script passed. The result is true once the hook has been called, whatever it did.
        host->CallHook(*instance, "on_interact", instance->on_interact, host->MakeEntity(e),
                       host->MakeEntity(host->context->player));
        return a.Return(true);
      }
      const Parent* parent = registry.TryGet<Parent>(e);
      if (!parent || parent->parent == NullEntity) return a.Return(false);
      e = parent->parent;
    }
    return a.Return(false);
  }));

  globals.Set("grab", lua->Function([host](LuaArgs& a) {
    const Entity e = Id(a.User<Ent>(1));
    // False covers a failing handle and missing physics as well as a grab that physics itself
    // turns down.
    if (!host->EntValid(e) || !host->context->physics) return a.Return(false);
    return a.Return(host->context->physics->Grab(e));
  }));
  globals.Set("drop", lua->Function([host](LuaArgs&) {
    if (host->context->physics) host->context->physics->Drop(glm::vec3(0.0f));
  }));

  globals.Set("teleport", lua->Function([host, scene, gate](LuaArgs& a) {
    const Entity e = Id(a.User<Ent>(1));
    Teleporters* teleporters = host->context->teleporters;
    if (!host->EntValid(e) || !teleporters) return a.Return(false);
    TeleportTarget target;
    // The destination may be an entity, a position or a name. Entities and names are resolved by
    // Teleporters, while a position is marked valid here once it has passed the gate.
    if (const Ent* to = a.OptUser<Ent>(2)) {
      target = teleporters->Destination(Id(*to));
    } else if (const ScriptVec3* at = a.OptUser<ScriptVec3>(2)) {
      if (!gate->Check("teleport", ToGlm(*at))) return a.Return(false);
      target.valid = true;
      target.position = ZUpToYUp(gate->Clamp("teleport", ToGlm(*at), -kScriptReach, kScriptReach));
    } else if (a.IsString(2)) {
      target = teleporters->Destination(scene().FindByName(a.String(2)));
    }
    bool keep = false;
    // The type is tested first, so a third argument that is not a table counts as no options. The
    // empty LuaRef stands for that case.
    const LuaRef options = a.Type(3) == LuaType::Table ? a.Table(3) : LuaRef();
    if (!options.Empty()) {
      keep = options.Get("keep_velocity").ToBool().value_or(false);
      // A refused yaw is dropped but the teleport goes on, with whatever facing the destination
      // already had.
      if (std::optional<double> yaw = options.Get("yaw").ToNumber(); yaw && gate->Check("teleport", {*yaw})) {
        target.has_yaw = true;
        // The two angles run in opposite directions: a script yaw of 0 becomes -90, and 90 becomes
        // -180.
        target.yaw = -90.0f - static_cast<float>(*yaw);  // the script's 0 faces its +Y, the engine's -Z
      }
    }
    return a.Return(teleporters->Teleport(e, target, NullEntity, keep, 0.0f));
  }));

  globals.Set("teleporter", lua->Function([host, scene, gate](LuaArgs& a) {
    // With only an entity this reads its teleporter; with an options table it changes the
    // teleporter, or adds one, and then returns the resulting state.
    const Entity e = Id(a.User<Ent>(1));
    const bool valid = host->EntValid(e);
    Registry* registry = valid ? &scene().registry : nullptr;
    Teleporter* t = valid ? registry->TryGet<Teleporter>(e) : nullptr;
    const LuaRef options = a.Type(2) == LuaType::Table ? a.Table(2) : LuaRef();
    if (!options.Empty()) {
      if (!t) {
        const PhysicsBody* body = valid ? registry->TryGet<PhysicsBody>(e) : nullptr;
        // Only an entity whose body is a trigger can be given a new teleporter. Anything else
        // without one returns nil and stays as it was.
        if (!body || body->kind != static_cast<uint32_t>(BodyKind::Trigger)) return a.Return(kLuaNil);
        t = &registry->Emplace<Teleporter>(e);
      }
      if (!t) return a.Return(kLuaNil);
      // Applied in this order, so "target" with "level" names the arrival point in that level.
      Teleporter& tp = *t;
      const std::optional<std::string> target = options.Get("target").ToString();
      const std::optional<std::string> level = options.Get("level").ToString();
      const std::optional<std::string> spawn = options.Get("spawn").ToString();
      // A new target clears the level, so {target = "gate"} alone brings a level teleporter back
      // to this level. {target = "gate", level = "cave"} clears it and then sets "cave" below.
      if (target) {
        tp.target = *target;
        tp.level.clear();
        // A stored position belongs to the former destination, so it is dropped whenever the name
        // changes, here and for spawn.
        tp.has_position = false;
      }
      // A level on its own keeps the stored name, which from then on means the arrival point in
      // that level.
      if (level) tp.level = *level;
      // Applied last, so spawn wins over target when both are given.
      if (spawn) {
        tp.target = *spawn;
        tp.has_position = false;
      }
      // The optional keeps false apart from absent: enabled = false switches the teleporter off,
      // while a missing key keeps the current setting.
      if (std::optional<bool> on = options.Get("enabled").ToBool()) tp.enabled = *on;
      if (std::optional<bool> keep = options.Get("keep_velocity").ToBool()) tp.keep_velocity = *keep;
      if (std::optional<bool> objects = options.Get("objects").ToBool()) tp.objects = *objects;
      if (std::optional<double> cooldown = options.Get("cooldown").ToNumber();
          cooldown && gate->Check("teleporter", {*cooldown})) {
        // A negative cooldown becomes 0; a refused one keeps the old value.
        tp.cooldown = std::max(0.0f, static_cast<float>(*cooldown));
      }
    }
    if (!t) return a.Return(kLuaNil);
    return a.Return(TeleporterTable(a, *t));
  }));

  // Navigation queries; a level without navigation gives the neutral values.
  globals.Set("find_path", lua->Function([host, gate](LuaArgs& a) {
    const glm::vec3 from = ToGlm(a.User<ScriptVec3>(1));
    const glm::vec3 to = ToGlm(a.User<ScriptVec3>(2));
    LuaRef list = a.NewTable();
    // Refused points give an empty list rather than nil, so a script can loop over the result
    // without a test.
    if (!host->context->navigation || !gate->Check("find_path", from) || !gate->Check("find_path", to))
      return a.Return(list);
    long long index = 1;
    for (const glm::vec3& point : host->context->navigation->FindPath(ZUpToYUp(from), ZUpToYUp(to))) {
      list.RawSet(index++, FromGlm(YUpToZUp(point)));
    }
    return a.Return(list);
  }));
  globals.Set("random_point", lua->Function([host, gate](LuaArgs& a) {
    std::optional<glm::vec3> centre;
    if (const ScriptVec3* given = a.OptUser<ScriptVec3>(1)) centre = ZUpToYUp(ToGlm(*given));
    const double radius = a.OptNumber(2).value_or(10.0);
    if (!host->context->navigation) return a.Return(kLuaNil);
    // The centre may be left out and is then passed on as absent, but one that is given and
    // refused ends the call instead of being treated as missing.
    if ((centre && !gate->Check("random_point", *centre)) || !gate->Check("random_point", {radius}))
      return a.Return(kLuaNil);
    const std::optional<glm::vec3> point = host->context->navigation->RandomPoint(centre, static_cast<float>(radius));
    if (!point) return a.Return(kLuaNil);
    return a.Return(FromGlm(YUpToZUp(*point)));
  }));
  globals.Set("nearest_point", lua->Function([host, gate](LuaArgs& a) {
    const glm::vec3 position = ToGlm(a.User<ScriptVec3>(1));
    if (!host->context->navigation || !gate->Check("nearest_point", position)) return a.Return(kLuaNil);
    const std::optional<glm::vec3> point = host->context->navigation->NearestPoint(ZUpToYUp(position));
    // Navigation may find no point at all; the script gets nil and must test for it before using
    // the result.
    if (!point) return a.Return(kLuaNil);
    return a.Return(FromGlm(YUpToZUp(*point)));
  }));
}

}  // namespace qs
