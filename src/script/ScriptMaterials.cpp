// The `Entity` members that re-shade what an entity draws and change the lamp it carries. Level
// materials are shared records, so the first set_material gives the entity's primitives private
// copies and keeps the shared ones in a MaterialOverride, which reset_material puts back. The
// renderers read the records every frame, so no one needs telling.
#include "app/core/GameContext.h"
#include "render/Material.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptRendering.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <glm/geometric.hpp>

namespace qs {

namespace {

// Lamps hold their sun angle in radians, while scripts read and write degrees.
constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kRadiansPerDegree = 0.017453292f;

// The options of one set_material call; each present only when given with its type.
struct MaterialOptions {
  // An empty optional leaves the material's field alone, which a plain 0 could not express, since
  // 0 is a real value for these fields.
  std::optional<glm::vec3> color, emission, sheen, thin_color;
  std::optional<float> strength, alpha, metallic, roughness, clearcoat, clearcoat_roughness, sheen_roughness,
      anisotropy, anisotropy_rotation, subsurface, subsurface_radius, thin;
};

// An option that is not finite counts as absent.
std::optional<glm::vec3> VectorOption(const LuaRef& table, const char* key, FiniteGate& gate) {
  const ScriptVec3* v = table.Get(key).ToUser<ScriptVec3>();
  if (v && gate.Check("set_material", ToGlm(*v))) return ToGlm(*v);
  return std::nullopt;
}

std::optional<float> NumberOption(const LuaRef& table, const char* key, FiniteGate& gate) {
  std::optional<double> v = table.Get(key).ToNumber();
  if (v && gate.Check("set_material", {*v})) return static_cast<float>(*v);
  return std::nullopt;
}

// The table is read once per call, before the walk over the subtree, so each entity gets the same
// values. Keys not listed here are ignored.
MaterialOptions ReadMaterialOptions(const LuaRef& t, FiniteGate& gate) {
  MaterialOptions o;
  o.color = VectorOption(t, "color", gate);
  o.emission = VectorOption(t, "emission", gate);
  o.strength = NumberOption(t, "strength", gate);
  o.alpha = NumberOption(t, "alpha", gate);
  o.metallic = NumberOption(t, "metallic", gate);
  o.roughness = NumberOption(t, "roughness", gate);
  o.clearcoat = NumberOption(t, "clearcoat", gate);
  o.clearcoat_roughness = NumberOption(t, "clearcoat_roughness", gate);
  o.sheen = VectorOption(t, "sheen", gate);
  o.sheen_roughness = NumberOption(t, "sheen_roughness", gate);
  o.anisotropy = NumberOption(t, "anisotropy", gate);
  o.anisotropy_rotation = NumberOption(t, "anisotropy_rotation", gate);
  o.subsurface = NumberOption(t, "subsurface", gate);
  o.subsurface_radius = NumberOption(t, "subsurface_radius", gate);
  o.thin = NumberOption(t, "thin", gate);
  o.thin_color = VectorOption(t, "thin_color", gate);
  return o;
}

void SetUnit(const std::optional<float>& value, float& field) {
  if (value) field = std::clamp(*value, 0.0f, 1.0f);
}

// Writes the present options into m; saved is the shared material m was copied from (for alpha).
void WriteOptions(const MaterialOptions& o, Material& m, const Material* saved) {
  // The colour has three channels, so the alpha already in the material is carried over.
  if (o.color) m.base_color = glm::vec4(*o.color, m.base_color.a);
  // Strength alone keeps the present hue: an emissive of (0, 3, 4) has length 5, so strength 10
  // gives (0, 6, 8), and a black one becomes white times the strength. A given emission is not
  // normalised: (2, 0, 0) with strength 3 gives (6, 0, 0), and without a strength it is used as it
  // is.
  if (o.emission || o.strength) {
    const float strength = o.strength.value_or(1.0f);
    glm::vec3 direction(1.0f);
    if (o.emission) {
      direction = *o.emission;
    } else if (const float length = glm::length(m.emissive); length > 0.0f) {
      direction = m.emissive / length;
    }
    m.emissive = direction * strength;
  }
  if (o.alpha) {
    m.base_color.a = std::clamp(*o.alpha, 0.0f, 1.0f);
    // At 0.999 or more the mode comes from the shared material, not from m, because an earlier
    // call may have left m at mode 2. With alpha 0.5 and then 1, the entity ends up with its first
    // mode again.
    m.alpha_mode = *o.alpha < 0.999f ? 2 : (saved ? saved->alpha_mode : 0);
  }
  SetUnit(o.metallic, m.metallic);
  SetUnit(o.roughness, m.roughness);
  SetUnit(o.clearcoat, m.clearcoat);
  SetUnit(o.clearcoat_roughness, m.clearcoat_roughness);
  SetUnit(o.sheen_roughness, m.sheen_roughness);
  SetUnit(o.anisotropy, m.anisotropy_strength);
  SetUnit(o.subsurface, m.subsurface_weight);
  SetUnit(o.thin, m.thin_transmission);
  // Negative channels are raised to 0, but there is no upper limit here, unlike the fields that go
  // through SetUnit.
  if (o.sheen) m.sheen_color = glm::max(*o.sheen, glm::vec3(0.0f));
  if (o.subsurface_radius) m.subsurface_radius = std::max(0.0f, *o.subsurface_radius);
  if (o.anisotropy_rotation) m.anisotropy_rotation = *o.anisotropy_rotation;
  if (o.thin_color) m.thin_transmission_color = *o.thin_color;
}

// Every primitive of the renderer in the override's order: its own, then each level of detail's.
void ForEachPrimitive(MeshRenderer& renderer, const std::function<void(MeshPrimitive&)>& visit) {
  // The order is a contract: saved_materials is matched to primitives by position alone, so
  // primitives or levels reordered between set_material and reset_material would get each other's
  // materials.
  for (MeshPrimitive& primitive : renderer.primitives) visit(primitive);
  for (MeshLod& lod : renderer.lods)
    for (MeshPrimitive& primitive : lod.primitives) visit(primitive);
}

void ApplyMaterialOptions(Registry& registry, Entity e, const MaterialOptions& options) {
  MeshRenderer* renderer = registry.TryGet<MeshRenderer>(e);
  if (!renderer) return;
  // The override marks that private copies exist. A second call must not save again, or it would
  // store the copies and lose the shared records; it writes on top of the earlier changes instead.
  if (!registry.AllOf<MaterialOverride>(e)) {
    MaterialOverride& saved = registry.Emplace<MaterialOverride>(e);
    ForEachPrimitive(*renderer, [&saved](MeshPrimitive& primitive) {
      // A null material is saved too, which keeps the positions in step. Two primitives that
      // shared one record get a copy each.
      saved.saved_materials.push_back(primitive.second);
      if (primitive.second) primitive.second = std::make_shared<Material>(*primitive.second);
    });
  }
  const std::vector<std::shared_ptr<Material>>& saved = registry.Get<MaterialOverride>(e).saved_materials;
  size_t i = 0;
  ForEachPrimitive(*renderer, [&](MeshPrimitive& primitive) {
    // A primitive beyond the saved list has no original, and WriteOptions then falls back to alpha
    // mode 0.
    const Material* original = i < saved.size() ? saved[i].get() : nullptr;
    ++i;
    if (primitive.second) WriteOptions(options, *primitive.second, original);
  });
}

// Puts the shared records back by position and drops the private copies. An entity without an
// override is left untouched.
void RestoreMaterials(Registry& registry, Entity e) {
  MeshRenderer* renderer = registry.TryGet<MeshRenderer>(e);
  const MaterialOverride* saved = registry.TryGet<MaterialOverride>(e);
  if (!renderer || !saved) return;
  size_t i = 0;
  ForEachPrimitive(*renderer, [&](MeshPrimitive& primitive) {
    if (i < saved->saved_materials.size()) primitive.second = saved->saved_materials[i++];
  });
  // Removed only after the loop, which still reads from it. Once it is gone, the next set_material
  // copies the shared records afresh.
  registry.Remove<MaterialOverride>(e);
}

// The table is a snapshot, so writing to it changes no material. Its keys match the options of
// set_material, apart from the added name and the missing emission and strength.
LuaRef MaterialTable(LuaArgs& a, const Material& m) {
  LuaRef t = a.NewTable();
  t.Set("name", m.name);
  t.Set("color", ScriptVec3{m.base_color.r, m.base_color.g, m.base_color.b});
  t.Set("alpha", m.base_color.a);
  t.Set("metallic", m.metallic);
  t.Set("roughness", m.roughness);
  t.Set("clearcoat", m.clearcoat);
  t.Set("clearcoat_roughness", m.clearcoat_roughness);
  t.Set("sheen", FromGlm(m.sheen_color));
  t.Set("sheen_roughness", m.sheen_roughness);
  t.Set("anisotropy", m.anisotropy_strength);
  t.Set("anisotropy_rotation", m.anisotropy_rotation);
  t.Set("subsurface", m.subsurface_weight);
  t.Set("subsurface_radius", m.subsurface_radius);
  t.Set("thin", m.thin_transmission);
  t.Set("thin_color", FromGlm(m.thin_transmission_color));
  return t;
}

// The entity, then its descendants depth first, each child found by scanning the Parent storage
// from its newest entry. Each entity is visited once, so parent links in a cycle end the walk.
void ForEachInSubtree(const Registry& registry, Entity root, const std::function<void(Entity)>& visit) {
  std::vector<Entity> stack{root};
  std::unordered_set<Entity> visited;
  const Storage<Parent>* parents = registry.FindStorage<Parent>();
  while (!stack.empty()) {
    const Entity e = stack.back();
    stack.pop_back();
    // An entity can be on the stack twice before its first visit, so the test is needed here as
    // well as at the push.
    if (!visited.insert(e).second) continue;
    visit(e);
    if (!parents) continue;
    const std::vector<Entity>& stored = parents->Entities();
    // Pushing from the newest entry makes the oldest child come off the stack first. The whole
    // Parent storage is scanned for each visited entity: 10 entities among 1000 parent links cost
    // 10,000 reads.
    for (size_t i = stored.size(); i-- > 0;) {
      if (parents->Get(stored[i]).parent == e && !visited.count(stored[i])) stack.push_back(stored[i]);
    }
  }
}

}  // namespace

void BindMaterialMembers(ScriptSystem::Impl& host) {
  ScriptSystem::Impl* h = &host;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  // Goes through the context at each call, so the members work on whichever scene the context
  // holds then. It does not test the scene itself, so callers check the handle first.
  auto registry = [h]() -> Registry& { return h->context->scene->registry; };
  // The entity's own lamp after the handle test; null for an invalid handle or no lamp.
  auto light = [h, registry](const Ent& e) -> Light* {
    return h->EntValid(Id(e)) ? registry().TryGet<Light>(Id(e)) : nullptr;
  };

  LuaUsertype<Ent>::Of(host.lua->Get())
      .Method("set_material", [h, registry, gate](Ent& e, LuaArgs& a) {
        const MaterialOptions options = ReadMaterialOptions(a.Table(2), *gate);
        if (!h->EntValid(Id(e))) return;
        Registry& reg = registry();
        // Covers the descendants as well, so a script can re-shade a model of many parts through
        // its root.
        ForEachInSubtree(reg, Id(e), [&](Entity at) { ApplyMaterialOptions(reg, at, options); });
      })
      .Method("material", [h, registry](Ent& e, LuaArgs& a) {
        if (!h->EntValid(Id(e))) return a.Return(kLuaNil);
        const Material* found = nullptr;
        Registry& reg = registry();
        ForEachInSubtree(reg, Id(e), [&](Entity at) {
          const MeshRenderer* renderer = reg.TryGet<MeshRenderer>(at);
          // The walk cannot be stopped early, so once a material is found the remaining visits
          // return at once. Only the renderer's own primitives are searched, not its levels of
          // detail.
          if (found || !renderer) return;
          for (const MeshPrimitive& primitive : renderer->primitives) {
            if (primitive.second) {
              found = primitive.second.get();
              break;
            }
          }
        });
        if (!found) return a.Return(kLuaNil);
        return a.Return(MaterialTable(a, *found));
      })
      .Method("reset_material", [h, registry](Ent& e, LuaArgs&) {
        if (!h->EntValid(Id(e))) return;
        Registry& reg = registry();
        // The walk follows the parent links of this moment, so a child detached since set_material
        // keeps its private copies until it is reset itself.
        ForEachInSubtree(reg, Id(e), [&](Entity at) { RestoreMaterials(reg, at); });
      })
      .Property("light_energy",
                [light](const Ent& e) {
                  const Light* l = light(e);
                  return l ? l->intensity : 0.0f;
                },
                [light, gate](Ent& e, float energy) {
                  Light* l = light(e);
                  // A value that is not finite leaves the lamp as it was, and a negative one
                  // becomes 0. The old energy is not saved anywhere, so reset_material does not
                  // bring it back.
                  if (l && gate->Check("light_energy", {energy})) l->intensity = std::max(0.0f, energy);
                })
      .Property("light_color",
                [light](const Ent& e) {
                  const Light* l = light(e);
                  return l ? FromGlm(l->color) : ScriptVec3{};
                },
                [light, gate](Ent& e, ScriptVec3 color) {
                  Light* l = light(e);
                  // Channels are kept from going below 0 but may exceed 1.
                  if (l && gate->Check("light_color", ToGlm(color))) l->color = glm::max(ToGlm(color), glm::vec3(0.0f));
                })
      .Property("light_shadows",
                [light](const Ent& e) {
                  const Light* l = light(e);
                  return l && l->cast_shadows;
                },
                [light](Ent& e, bool on) {
                  if (Light* l = light(e)) l->cast_shadows = on;
                })
      .Property("sun_angle",
                [light](const Ent& e) {
                  const Light* l = light(e);
                  return l ? l->sun_angle * kDegreesPerRadian : 0.0f;
                },
                [light, gate](Ent& e, float degrees) {
                  Light* l = light(e);
                  if (l && gate->Check("sun_angle", {degrees}))
                    l->sun_angle = gate->Clamp("sun_angle", degrees, 0.0, 60.0) * kRadiansPerDegree;
                });
}

}  // namespace qs
