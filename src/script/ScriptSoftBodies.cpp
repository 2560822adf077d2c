// The `Entity` cloth and hair members: cloth and cloth_wind over the entity's Cloth, hair,
// hair_gpu, hair_visible and hair_points over its HairGroom. They read what the soft bodies wrote
// and set what those read at their next update; an entity without the component gives nil or
// (0, 0, 0).
#include "app/core/GameContext.h"
#include "physics/SoftBodyComponents.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "script/ScriptFrame.h"
#include "script/ScriptFinite.h"
#include "script/ScriptSystemImpl.h"

#include <algorithm>
#include <vector>

namespace qs {

namespace {

// Per-axis extremes and the sum of script-frame points.
struct PointSpread {
  long long count = 0;
  glm::vec3 min{0.0f}, max{0.0f}, sum{0.0f};

  void Add(const glm::vec3& p) {
    min = count == 0 ? p : glm::min(min, p);
    max = count == 0 ? p : glm::max(max, p);
    sum += p;
    ++count;
  }
};

// The mesh of the first primitive of the groom's hair entity, when the groom is built and has one.
const Mesh* RibbonMesh(const Registry& registry, const HairGroom& groom, bool& built) {
  const MeshRenderer* renderer = groom.render_entity != NullEntity && registry.Valid(groom.render_entity)
                                     ? registry.TryGet<MeshRenderer>(groom.render_entity)
                                     : nullptr;
  built = renderer != nullptr;
  return renderer && !renderer->primitives.empty() ? renderer->primitives.front().first.get() : nullptr;
}

// The hair table of a groom.
LuaRef HairTable(const Registry& registry, const HairGroom& groom, LuaArgs& a) {
  LuaRef table = a.NewTable();
  bool built = false;
  const Mesh* mesh = RibbonMesh(registry, groom, built);
  table.Set("built", built);
  table.Set("gpu", built && groom.gpu_in_use);
  if (!built || !mesh) return table;

  // Two vertices per point; six indices per segment, the first on its first point and the second
  // on the next. A broken list (a partial segment, an index past the vertices) is not walked, so
  // it can read nothing out of bounds.
  const size_t vertices = mesh->vertices.size();
  const size_t n = vertices / 2;
  std::vector<uint8_t> starts(n, 0), ends(n, 0);
  if (mesh->indices.size() % 6 == 0) {
    for (size_t i = 0; i + 5 < mesh->indices.size(); i += 6) {
      const uint32_t first = mesh->indices[i], second = mesh->indices[i + 1];
      if (first / 2 >= n || second / 2 >= n) continue;
      starts[first / 2] = 1;
      ends[second / 2] = 1;
    }
  }
  PointSpread all;
  glm::vec3 rootSum(0.0f), tipSum(0.0f);
  long long roots = 0;
  for (size_t i = 0; i < n; ++i) {
    const glm::vec3 engine = i < groom.points.size()
                                 ? groom.points[i]
                                 : 0.5f * (mesh->vertices[2 * i].position + mesh->vertices[2 * i + 1].position);
    const glm::vec3 p = YUpToZUp(engine);
    all.Add(p);
    if (starts[i] && !ends[i]) {
      ++roots;
      rootSum += p;
    } else if (ends[i] && !starts[i]) {
      tipSum += p;
    }
  }
  table.Set("strands", roots);
  table.Set("points", static_cast<long long>(n));
  table.Set("swing", static_cast<double>(groom.swing));
  if (roots > 0) {
    table.Set("roots", FromGlm(rootSum / float(roots)));
    table.Set("tips", FromGlm(tipSum / float(roots)));
    table.Set("min", FromGlm(all.min));
    table.Set("max", FromGlm(all.max));
  }
  return table;
}

}  // namespace

void ScriptSystem::Impl::BindSoftBodyMembers() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  auto registry = [host]() -> Registry& { return host->context->scene->registry; };
  auto clothOf = [host, registry](const Ent& e) {
    return host->EntValid(Id(e)) ? registry().TryGet<Cloth>(Id(e)) : nullptr;
  };
  auto groomOf = [host, registry](const Ent& e) {
    return host->EntValid(Id(e)) ? registry().TryGet<HairGroom>(Id(e)) : nullptr;
  };

  LuaUsertype<Ent>::Of(lua->Get())
      .ReadOnly("cloth",
                [host, registry, clothOf](Ent& e, LuaArgs& a) {
                  const Cloth* cloth = clothOf(e);
                  if (!cloth) return a.Return(kLuaNil);
                  LuaRef table = a.NewTable();
                  table.Set("built", cloth->built != 0 && registry().AllOf<Deforming>(Id(e)));
                  // When built, the mesh is the deforming one the cloth writes back each frame.
                  const glm::mat4 world = host->context->scene->WorldMatrix(Id(e));
                  PointSpread spread;
                  if (const MeshRenderer* renderer = registry().TryGet<MeshRenderer>(Id(e))) {
                    for (const MeshPrimitive& primitive : renderer->primitives) {
                      if (!primitive.first) continue;
                      for (const Vertex& v : primitive.first->vertices)
                        spread.Add(YUpToZUp(glm::vec3(world * glm::vec4(v.position, 1.0f))));
                    }
                  }
                  table.Set("vertices", spread.count);
                  if (spread.count > 0) {
                    table.Set("min", FromGlm(spread.min));
                    table.Set("max", FromGlm(spread.max));
                    table.Set("middle", FromGlm(spread.sum / float(spread.count)));
                  }
                  return a.Return(table);
                })
      .Property(
          "cloth_wind",
          [clothOf](const Ent& e) {
            const Cloth* cloth = clothOf(e);
            return cloth ? FromGlm(YUpToZUp(cloth->wind)) : ScriptVec3{};
          },
          [clothOf, gate](Ent& e, ScriptVec3 wind) {
            Cloth* cloth = clothOf(e);
            if (cloth && gate->Check("cloth_wind", ToGlm(wind))) cloth->wind = ZUpToYUp(ToGlm(wind));
          })
      .ReadOnly("hair",
                [registry, groomOf](Ent& e, LuaArgs& a) {
                  const HairGroom* groom = groomOf(e);
                  return groom ? a.Return(HairTable(registry(), *groom, a)) : a.Return(kLuaNil);
                })
      .Property(
          "hair_gpu",
          [groomOf](Ent& e, LuaArgs& a) {
            const HairGroom* groom = groomOf(e);
            return groom ? a.Return(groom->gpu) : a.Return(kLuaNil);
          },
          [groomOf](Ent& e, bool on) {
            if (HairGroom* groom = groomOf(e)) groom->gpu = on;
          })
      .Property(
          "hair_visible",
          [groomOf](Ent& e, LuaArgs& a) {
            const HairGroom* groom = groomOf(e);
            return groom ? a.Return(groom->visible) : a.Return(kLuaNil);
          },
          [groomOf](Ent& e, bool on) {
            if (HairGroom* groom = groomOf(e)) groom->visible = on;
          })
      .Method("hair_points", [groomOf](Ent& e, LuaArgs& a) {
        const HairGroom* groom = groomOf(e);
        if (!groom) return a.Return(kLuaNil);
        const bool local = a.IsBool(2) && a.Bool(2);
        LuaRef list = a.NewTable();
        long long index = 1;
        for (const glm::vec3& p : local ? groom->sim_points : groom->points) list.RawSet(index++, FromGlm(YUpToZUp(p)));
        return a.Return(list);
      });
}

}  // namespace qs
