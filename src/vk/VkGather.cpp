// Scene gathering: each frame turns the level's mesh renderers, mirrors and sprites into the frame
// lists (matrices, draw records, shape-key records, sprites, GPU materials), culled by the views,
// reduced by levels of detail and CPU occlusion and sorted for instancing. Main thread, except the
// occlusion test jobs, which only write their own records' flags and one atomic counter.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "anim/AnimComponents.h"
#include "app/core/Camera.h"
#include "app/core/JobPool.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/OcclusionBuffer.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "vk/FrameBlock.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {

// Stands in for a skinned draw's radius, so sphere tests against the planes pass wherever the
// joints have carried the mesh; its rest-pose box can't tell that.
constexpr float kSkinnedRadius = 1000000000.0f;
constexpr int kStillFrames = 30;
constexpr size_t kMaxOccluders = 48;
// At three indices per triangle this is 4096 triangles; OcclusionTest passes over any larger mesh.
constexpr size_t kMaxOccluderIndices = 12288;

// Exact comparison without a tolerance: the smallest drift counts as movement, and a matrix
// holding a NaN doesn't even equal itself.
bool SameMatrix(const glm::mat4& a, const glm::mat4& b) {
  for (int c = 0; c < 4; ++c)
    if (a[c] != b[c]) return false;
  return true;
}

// The box round every primitive's mesh (null meshes skipped); empty (min above max) without any.
void PrimitivesBox(const std::vector<MeshPrimitive>& primitives, glm::vec3& lo, glm::vec3& hi) {
  lo = glm::vec3(1e30f);
  hi = glm::vec3(-1e30f);
  for (const MeshPrimitive& p : primitives) {
    if (!p.first) continue;
    lo = glm::min(lo, p.first->bounds_min);
    hi = glm::max(hi, p.first->bounds_max);
  }
}

// Views is 1 or 2, since there are only two sets of planes to index.
bool InEitherEye(const vk::Planes planes[2], uint32_t views, const glm::vec3& c, float r) {
  for (uint32_t v = 0; v < views; ++v)
    if (vk::SphereInPlanes(planes[v], 6, c, r)) return true;
  return false;
}

// Scales of 1, 2 and 3 along the axes give 2; only lengths count, so a mirrored axis adds as much
// as a plain one.
float MeanAxisLength(const glm::mat4& m) {
  return (glm::length(glm::vec3(m[0])) + glm::length(glm::vec3(m[1])) + glm::length(glm::vec3(m[2]))) / 3.0f;
}

}  // namespace

// Gives each material one lasting index into m_materials, appended on first sight. The map's raw
// pointer keys hold because m_materials shares ownership, so a listed material can't be freed and
// its address reused. Null isn't listed but shares index 0, which lets BuildMaterialRecords
// dereference every entry.
int32_t VkRenderer::Core::MaterialIndex(const std::shared_ptr<Material>& material) {
  if (!material) return 0;
  auto known = m_materialIds.find(material.get());
  if (known != m_materialIds.end()) return known->second;
  const int32_t index = static_cast<int32_t>(m_materials.size());
  m_materials.push_back(material);
  m_materialIds.emplace(material.get(), index);
  return index;
}

// What the whole gathering shares: the view, the planes, the component storages and the counts.
struct VkRenderer::Core::GatherPass {
  Scene& scene;
  const GatherView& view;
  const Camera& camera;
  vk::Planes planes[2];
  bool stereo = false, cull = false;
  float renderHeight = 1.0f, heightPerMetre = 1.0f;
  uint64_t frame = 0;
  Storage<Template>* templates = nullptr;
  Storage<Skin>* skins = nullptr;
  Storage<MorphWeights>* morphWeights = nullptr;
  Storage<Deforming>* deformings = nullptr;
  uint32_t culled = 0, skipped = 0, lodReduced = 0;
  std::vector<float> thresholds;

  // the camera's view height grows linearly with distance (or is the orthographic size)
  float ViewHeightAt(float d) const { return camera.ortho ? camera.ortho_size : heightPerMetre * d; }
};

// One drawn entity, as each of its primitives reads it.
struct VkRenderer::Core::EntityPart {
  uint32_t id = 0;
  glm::mat4 world{1.0f};
  const Skin* skin = nullptr;
  const MorphWeights* weights = nullptr;
  bool deforming = false, skinned = false, castsShadows = false, jointsMoved = false;
  int32_t object = 0, jointBase = -1, staticId = 0;
};

// Clears the lists, prepares the shared GatherPass, then sends each entity through GatherEntity
// and its primitives through GatherPrimitive. Sorting and the occlusion test wait until all
// records exist. The lists are cleared before the camera check, so a view without a camera leaves
// them empty rather than holding the last frame's draws.
void VkRenderer::Core::GatherMeshes(Scene& scene, const GatherView& view) {
  FrameLists& lists = m_lists;
  for (auto* list : {&lists.objects, &lists.prevObjects, &lists.joints, &lists.prevJoints}) list->clear();
  lists.morphs.clear();
  lists.opaque.clear();
  lists.blended.clear();
  lists.virtualWhole.clear();
  lists.sprites.clear();
  lists.occluders.clear();
  lists.mirror = false;
  lists.mirrorMaterials.clear();
  m_vg.draws.clear(), m_vg.drawIndirectOnly.clear();
  if (!view.camera) return;
  const Camera& camera = *view.camera;
  Registry& registry = scene.registry;
  // OcclusionTest reads the scene from here to find the occluders' renderers again.
  m_gatherScene = &scene;
  // Numbers the gatherings, so GatherEntity can tell whether an entity also got through the
  // previous one.
  m_visibility += 1;
  GatherPass g{scene, view, camera, {}};
  g.frame = m_history.frame;
  g.stereo = view.views == 2;
  g.planes[0] = vk::FrustumPlanes(view.viewProj[0]);
  // With a single view the second set repeats the first, so both are filled in either case.
  g.planes[1] = vk::FrustumPlanes(view.viewProj[g.stereo ? 1 : 0]);
  bool anyMirror = false;
  registry.View<Mirror>().Each([&](Entity, Mirror&) { anyMirror = true; });
  // A mirror may show things outside the view, so culling stops while one could be in use. The
  // exceptions match ChooseMirror, which picks no mirror without ssr and taa, with an orthographic
  // camera or in stereo. Any Mirror component counts, even a hidden one, because the choice is
  // made only later.
  g.cull = m_settings.skip_unseen && (!(m_settings.ssr && m_settings.taa) || camera.ortho || g.stereo || !anyMirror);
  g.renderHeight = std::max(view.renderHeight, 1.0f);
  // The height at one metre is the slope that ViewHeightAt multiplies by distance.
  g.heightPerMetre = camera.ViewHeightAt(1.0f);

  // the storages looked up once; a type no entity has is not asked about per entity
  auto storage = [&](auto* type) {
    using T = std::remove_pointer_t<decltype(type)>;
    Storage<T>* found = registry.FindStorage<T>();
    return found && found->Size() > 0 ? found : nullptr;
  };
  g.templates = storage((Template*)nullptr);
  g.skins = storage((Skin*)nullptr);
  g.morphWeights = storage((MorphWeights*)nullptr);
  g.deformings = storage((Deforming*)nullptr);

  registry.View<MeshRenderer, WorldTransform>().Each(
      [&](Entity e, MeshRenderer& renderer, WorldTransform& wt) { GatherEntity(g, e, renderer, wt); });

  // Sorting comes before the occlusion test, which flags the records where they lie. Occluder
  // candidates name an object index and not a place in this list, so the new order doesn't upset
  // them.
  m_opaqueSorter.Sort(lists.opaque);
  vk::SortBlended(lists.blended);
  m_stats.culled += g.culled + g.skipped;
  m_stats.lod_reduced += g.lodReduced;
  if (m_settings.occlusion && !lists.occluders.empty()) OcclusionTest(view, g.planes[0]);
}

// Takes one entity from bounds and culling through level of detail, static id and matrices to its
// primitives. Whatever returns early adds no object, so the object index is taken only after
// culling, and the still-frame count doesn't advance for a culled entity.
void VkRenderer::Core::GatherEntity(GatherPass& g, Entity e, MeshRenderer& renderer, WorldTransform& wt) {
  if (!renderer.visible || (g.templates && g.templates->Contains(e))) return;
  FrameLists& lists = m_lists;
  const GatherView& view = g.view;
  const Camera& camera = g.camera;
  const vk::Planes* planes = g.planes;
  EntityPart part;
  part.skin = g.skins ? g.skins->TryGet(e) : nullptr;
  part.weights = g.morphWeights ? g.morphWeights->TryGet(e) : nullptr;
  part.deforming = g.deformings && g.deformings->Contains(e);
  part.skinned = part.skin && !part.skin->joints.empty();
  part.castsShadows = renderer.cast_shadows;
  const Skin* skin = part.skin;
  const glm::mat4& world = wt.world;
  part.world = world;
  const uint32_t id = static_cast<uint32_t>(e);
  part.id = id;

  // the entity's world sphere, from the cache while matrix and primitive list stay
  const uint32_t slot = EntityIndex(e);
  if (slot >= m_bounds.size()) m_bounds.resize(slot + 1);
  if (slot >= m_static.size()) m_static.resize(slot + 1);  // each eye keeps its own in per-eye mode
  BoundsEntry& entry = m_bounds[slot];
  // Slots are reused, so the full entity id is compared along with the matrix and the list's
  // address and length.
  if (entry.entity != id || entry.list != renderer.primitives.data() || entry.length != renderer.primitives.size() ||
      !SameMatrix(entry.world, world)) {
    glm::vec3 lo, hi;
    PrimitivesBox(renderer.primitives, lo, hi);
    // A new owner of the slot mustn't inherit the draw history of the old one; an entity that only
    // moved keeps its own.
    if (entry.entity != id) entry.lastDrawn = 0;
    entry.entity = id;
    entry.world = world;
    entry.list = renderer.primitives.data();
    entry.length = renderer.primitives.size();
    entry.bounds = vk::TransformBox(lo, hi, world);
    // The primitives' cached boxes are in world space, so a new matrix makes them stale; null
    // forces the reset further down.
    entry.primitiveList = nullptr;  // the primitives' boxes follow
  }
  const vk::WorldBounds bounds = entry.bounds;
  bool newlyDrawn = false;
  // Skinned entities skip this test, since their joints can carry them far from the box of the
  // resting mesh.
  if (g.cull && !skin) {
    // Outside every view an entity is still kept if its shadow might be seen: its sphere must
    // touch a cascade, tested against four planes only, or reach a shadowed lamp's sphere. A
    // radius of 2 and a lamp radius of 10 keep it up to 12 from the lamp.
    if (!InEitherEye(planes, view.views, bounds.centre, bounds.radius)) {
      bool casts = false;
      if (renderer.cast_shadows) {
        for (const vk::Planes& cascade : view.cascades)
          casts = casts || vk::SphereInPlanes(cascade, 4, bounds.centre, bounds.radius);
        for (const vk::LampSphere& lamp : view.shadowedLamps)
          casts = casts || glm::distance(lamp.position, bounds.centre) <= bounds.radius + lamp.radius;
      }
      if (!casts) {
        // Counts primitives and not entities, to agree with SelectVisible, which counts single
        // records.
        g.culled += static_cast<uint32_t>(renderer.primitives.size());
        return;
      }
    }
    // True if the previous gathering didn't keep this entity: last drawn in 7 and now in 9, 8
    // differs from 9. Its stored previous matrix is then out of date and would show as a false
    // jump, so the current one is used below.
    newlyDrawn = entry.lastDrawn + 1 != m_visibility;
    entry.lastDrawn = m_visibility;
  }

  const std::vector<MeshPrimitive>* primitives = &renderer.primitives;
  if (m_settings.lods && !renderer.lods.empty() && !skin) {
    const float d = glm::distance(camera.position, bounds.centre);
    // The sphere's diameter as a share of the view height at its distance: radius 1 where the view
    // is 10 high gives 0.2. The lower limit on distance avoids dividing by zero when the camera
    // sits at the centre.
    const float fraction = 2.0f * bounds.radius / g.ViewHeightAt(std::max(0.001f, d));
    g.thresholds.clear();
    for (const MeshLod& lod : renderer.lods) g.thresholds.push_back(lod.screen_size);
    const int level = vk::ChooseLod(g.thresholds, fraction);
    // A negative level keeps the renderer's own primitives. Thresholds are pushed in the order of
    // the lods, so the level indexes both.
    if (level >= 0) {
      primitives = &renderer.lods[level].primitives;
      // Entities kept only for their shadows, or seen by the second eye alone, don't enter this
      // count.
      if (vk::SphereInPlanes(planes[0], 6, bounds.centre, bounds.radius)) ++g.lodReduced;
    }
  }

  // static ids: a matrix unchanged for 30 frames earns one
  StaticEntry& still = m_static[slot];
  if (still.entity != id) {
    still = StaticEntry{};
    still.entity = id;
    still.matrix = world;
  }
  // GatherSprites clears entries whose stamp has fallen behind, so every gathered entity has to
  // renew it.
  still.stamp = g.frame;
  // A skin, morph weights or deformation change the shape while the matrix rests, so these
  // entities never count as still.
  if (!SameMatrix(still.matrix, world) || skin || part.weights || part.deforming) {
    still.matrix = world;
    still.stillFrames = 0;
  } else if (still.stillFrames < kStillFrames) {
    // The id is drawn from the counter at the moment the count is reached. An entity that moves
    // and comes to rest again therefore gets a new number, and nothing keyed by the old id can be
    // mistaken for its new place.
    if (++still.stillFrames == kStillFrames) still.id = ++m_staticCounter;
  }
  part.staticId = still.stillFrames == kStillFrames ? still.id : 0;

  part.object = static_cast<int32_t>(lists.objects.size());
  if (part.skinned) {
    part.jointBase = static_cast<int32_t>(lists.joints.size());
    for (size_t k = 0; k < skin->joints.size(); ++k) {
      // A missing inverse bind matrix or a joint entity that no longer exists falls back to
      // identity, so the joint count stays that of the skin and the indices keep their meaning.
      const glm::mat4 bind = k < skin->inverse_bind_matrices.size() ? skin->inverse_bind_matrices[k] : glm::mat4(1.0f);
      const glm::mat4 joint =
          g.scene.registry.Valid(skin->joints[k]) ? g.scene.WorldMatrix(skin->joints[k]) : glm::mat4(1.0f);
      lists.joints.push_back(joint * bind);
    }
    std::vector<glm::mat4>& stored = m_prevJoints[id];
    const size_t count = skin->joints.size();
    // With another joint count the stored matrices can't be paired with the new ones. The current
    // joints then serve as previous, giving no motion, while jointsMoved still reports a change.
    const bool same = stored.size() == count;
    part.jointsMoved = !same;
    for (size_t k = 0; k < count; ++k) {
      const glm::mat4& now = lists.joints[size_t(part.jointBase) + k];
      if (same && !SameMatrix(stored[k], now)) part.jointsMoved = true;
      lists.prevJoints.push_back(same ? stored[k] : now);
    }
    // Must follow the comparison, which needs the old matrices. This skin's joints were appended
    // last, so they run from jointBase to the end.
    stored.assign(lists.joints.begin() + part.jointBase, lists.joints.end());
    // The joint matrices already lead into world space, so the object matrix must be identity or
    // the placement would be applied twice. Both object lists grow together, as one index serves
    // the two.
    lists.objects.emplace_back(1.0f);
    lists.prevObjects.emplace_back(1.0f);
  } else {
    lists.objects.push_back(world);
    lists.prevObjects.push_back(!still.hasPrevious || newlyDrawn ? world : still.previous);
    still.previous = world;
    still.hasPrevious = true;
  }

  const float cameraDistance = glm::distance(camera.position, bounds.centre);
  if (m_settings.occlusion && !part.weights && !g.stereo && !part.skinned && bounds.radius > 0.0f &&
      vk::SphereInPlanes(planes[0], 6, bounds.centre, bounds.radius)) {
    // Measured to the sphere's nearest point, so large things close by qualify: radius 2 at
    // distance 10, with a view height of 1 per metre, gives 4 / 8 = 0.5, well above 0.15. From
    // inside the sphere the distance is held at 0.1.
    const float fraction = 2.0f * bounds.radius / g.ViewHeightAt(std::max(0.1f, cameraDistance - bounds.radius));
    if (fraction > 0.15f) lists.occluders.push_back({fraction, id, part.object});
  }

  // the primitives' places and boxes, from the entry while the list, its items and the matrix stay
  if (entry.primitiveList != primitives->data() || entry.primitives.size() != primitives->size()) {
    entry.primitiveList = primitives->data();
    entry.primitives.assign(primitives->size(), PrimitiveCache{});
  }
  for (size_t p = 0; p < primitives->size(); ++p) GatherPrimitive(g, part, (*primitives)[p], entry.primitives[p]);
}

// Turns one primitive into a DrawRecord, using the entity's cache for GPU mesh, world box and
// material index, then files it as blended, virtual or opaque. Joint matrices must already be in
// the lists, since a skinned primitive's bounds are computed from them.
void VkRenderer::Core::GatherPrimitive(GatherPass& g, const EntityPart& part, const MeshPrimitive& primitive,
                                       PrimitiveCache& cached) {
  FrameLists& lists = m_lists;
  const Camera& camera = g.camera;
  const std::shared_ptr<Mesh>& mesh = primitive.first;
  if (!mesh || mesh->indices.empty() || mesh->vertices.empty()) {
    ++g.skipped;
    return;
  }
  // A mesh that has no GPU copy yet leaves gpu null, so it is asked for again at each gathering
  // until one exists.
  if (cached.mesh != mesh.get() || !cached.gpu) {
    cached.gpu = MeshFor(mesh);
    cached.mesh = mesh.get();
    cached.bounds = vk::TransformBox(mesh->bounds_min, mesh->bounds_max, part.world);
    cached.material = nullptr;
  }
  const GpuMesh* gpu = cached.gpu;
  if (!gpu) {
    ++g.skipped;
    return;
  }
  const Material* material = primitive.second.get();
  // A cached null can mean either not looked up yet or no material, so null goes through
  // MaterialIndex every time.
  if (cached.material != material || !material) {
    cached.materialIndex = MaterialIndex(primitive.second);
    cached.material = material;
  }
  DrawRecord d;
  d.object = part.object;
  d.material = cached.materialIndex;
  d.firstIndex = static_cast<int32_t>(gpu->firstIndex);
  d.indexCount = static_cast<int32_t>(gpu->indexCount);
  d.baseVertex = gpu->baseVertex;
  d.jointBase = part.jointBase;
  d.entity = part.id;
  d.staticId = part.staticId;
  d.castsShadows = part.castsShadows;
  // A negative determinant reverses the triangles' winding: scale (-1, 1, 1) is mirrored, while
  // (-1, -1, 1) turns it twice and is not.
  d.mirrored = glm::determinant(glm::mat3(part.world)) < 0.0f;
  if (material) {
    d.doubleSided = material->double_sided;
    d.cameraCutout = material->camera_cutout > 0.0f;
    // From 100000 on the cutout hides the draw from the camera altogether. The record stays in the
    // lists, and SelectVisible leaves it out of the visible ones.
    d.hiddenFromCamera = material->camera_cutout >= 100000.0f;
    d.alphaTested = d.cameraCutout || material->alpha_mode == 1;
    d.transmissive = material->transmission > 0.0f;
  }

  int chosen[8] = {};
  float chosenWeights[8] = {};
  const MorphWeights* weights = part.weights;
  const int picked = weights && mesh->morph_target_count > 0 && !mesh->morph_deltas.empty()
                         ? weights->Strongest(mesh->morph_target_count, chosen, chosenWeights)
                         : 0;
  // Active morph targets come first; only without them does a deforming mesh use the record. That
  // one holds the marker kDeformingMorph in place of a count and prevBase in place of the morph
  // data's start.
  if (picked > 0) {
    vk::MorphRecord m;
    m.morphCount = static_cast<uint32_t>(picked);
    m.morphBase = gpu->morphBase;
    m.vertexCount = static_cast<uint32_t>(mesh->vertices.size());
    m.baseVertex = gpu->baseVertex;
    for (int k = 0; k < picked; ++k) {
      m.morphIndex[k] = chosen[k];
      m.morphWeight[k] = chosenWeights[k];
    }
    d.morphRecord = static_cast<int32_t>(lists.morphs.size());
    lists.morphs.push_back(m);
  } else if (part.deforming && gpu->prevBase >= 0) {
    vk::MorphRecord m;
    m.morphCount = vk::kDeformingMorph;
    m.morphBase = static_cast<uint32_t>(gpu->prevBase);
    m.vertexCount = static_cast<uint32_t>(mesh->vertices.size());
    m.baseVertex = gpu->baseVertex;
    d.morphRecord = static_cast<int32_t>(lists.morphs.size());
    lists.morphs.push_back(m);
  }

  const vk::WorldBounds& b = cached.bounds;
  d.centre = b.centre;
  d.radius = part.skinned ? kSkinnedRadius : b.radius;
  d.halfExtents = b.halfExtents;
  // A sphere round the posed mesh: the box centre is moved by each joint, and half the spread of
  // those points is added to the box's half diagonal times the longest joint axis. A box 2 wide
  // each way, unscaled, with joints spread over 3 gives 1.73 + 1.5 = 3.23.
  if (part.skinned) {
    const glm::vec3 boxCentre = (mesh->bounds_min + mesh->bounds_max) * 0.5f;
    glm::vec3 lo(1e30f), hi(-1e30f);
    float scale = 0.0f;
    for (size_t k = 0; k < part.skin->joints.size(); ++k) {
      const glm::mat4& m = lists.joints[size_t(part.jointBase) + k];
      const glm::vec3 p = glm::vec3(m * glm::vec4(boxCentre, 1.0f));
      lo = glm::min(lo, p);
      hi = glm::max(hi, p);
      for (int axis = 0; axis < 3; ++axis) scale = std::max(scale, glm::length(glm::vec3(m[axis])));
    }
    d.jointCentre = (lo + hi) * 0.5f;
    d.jointRadius = glm::length((mesh->bounds_max - mesh->bounds_min) * 0.5f) * scale + glm::length(hi - lo) * 0.5f;
    d.jointsMoved = part.jointsMoved;
  }
  d.distance = glm::distance(camera.position, d.centre);

  // Things kept only for their shadows don't ask for texture detail.
  if (material && m_settings.texture_streaming && InEitherEye(g.planes, g.view.views, d.centre, d.radius)) {
    const float u = part.skinned ? 0.0f : UvDensity(*mesh);
    // This extreme value is what a surface right at the camera would approach; it stays for
    // skinned meshes and for meshes whose density is zero, where no estimate can be made.
    float demand = 1e9f;
    if (u > 0.0f) {
      // World size of one pixel at the sphere's nearest point: a view 10 high over 1000 rows gives
      // 0.01. With a mean axis length of 2 and a density of 0.5 the demand is 2 * 0.5 / 0.01 =
      // 100.
      const float pixel = g.ViewHeightAt(std::max(0.05f, d.distance - d.radius)) / g.renderHeight;
      demand = MeanAxisLength(part.world) * u / std::max(pixel, 1e-9f);
    }
    NoteTextureUse(*material, demand);
  }

  // Blended and transmissive draws are taken out first, so TakeVirtual is offered only the others;
  // those it accepts go to virtualWhole instead of opaque.
  if (material && (material->alpha_mode == 2 || d.transmissive))
    lists.blended.push_back(d);
  else if (!TakeVirtual(d, *mesh, *gpu, g.stereo, part.deforming))
    lists.opaque.push_back(d);
  else
    lists.virtualWhole.push_back(d);
}

// Draws the largest candidates into a CPU depth buffer from the first view, then flags opaque and
// clustered draws hidden behind them. Flagged records stay in their list; SelectVisible is what
// drops the opaque ones from the camera's draws.
void VkRenderer::Core::OcclusionTest(const GatherView& view, const vk::Planes& planes) {
  const auto start = std::chrono::steady_clock::now();
  FrameLists& lists = m_lists;
  std::vector<Occluder>& candidates = lists.occluders;
  // Largest first, so that cutting the list to kMaxOccluders drops the least useful ones.
  std::sort(candidates.begin(), candidates.end(),
            [](const Occluder& a, const Occluder& b) { return a.fraction > b.fraction; });
  if (candidates.size() > kMaxOccluders) candidates.resize(kMaxOccluders);
  static OcclusionBuffer buffer;  // main thread only; kept to reuse its levels
  buffer.Begin(view.viewProj[0]);
  uint32_t drew = 0;
  Scene* scene = m_gatherScene;
  for (const Occluder& candidate : candidates) {
    if (!scene) break;
    const Entity e = static_cast<Entity>(candidate.entity);
    const MeshRenderer* renderer = scene->registry.TryGet<MeshRenderer>(e);
    if (!renderer) continue;
    const std::vector<MeshPrimitive>& primitives =
        renderer->lods.empty() ? renderer->primitives : renderer->lods.back().primitives;
    bool any = false;
    for (const MeshPrimitive& p : primitives) {
      if (!p.first || p.first->indices.size() > kMaxOccluderIndices) continue;
      const Material* m = p.second.get();
      // Cut-out, blended and transmissive surfaces can be seen through, so they must not hide
      // anything. A primitive without a material counts as solid.
      if (m && (m->alpha_mode != 0 || m->transmission > 0.0f)) continue;
      buffer.RasterizeMesh(*p.first, lists.objects[size_t(candidate.object)]);
      any = true;
    }
    drew += any ? 1 : 0;
  }
  m_stats.occluders = drew;
  if (drew > 0) {
    buffer.BuildLevels();
    std::atomic<uint32_t> hidden{0};
    std::vector<DrawRecord>& opaque = lists.opaque;
    JobPool::Instance().ParallelFor(opaque.size(), 256, [&](size_t begin, size_t end) {
      uint32_t count = 0;
      for (size_t i = begin; i < end; ++i) {
        DrawRecord& d = opaque[i];
        // Skinned and morphed draws don't stay within their resting box, so a test of it could
        // hide something visible.
        if (d.jointBase >= 0 || d.morphRecord >= 0) continue;
        bool inside = true;  // the whole sphere inside all six planes
        // A sphere 3 inside a plane with radius 2 passes; at 1 inside it crosses the edge, is not
        // tested and stays visible.
        for (const glm::vec4& p : planes) inside = inside && glm::dot(glm::vec3(p), d.centre) + p.w >= d.radius;
        if (!inside) continue;
        if (!buffer.TestBox(d.centre, d.halfExtents)) {
          d.occluded = true;
          ++count;
        }
      }
      // Each batch adds its own sum once, instead of contending for the counter at every record.
      // Relaxed order is enough, as only the total matters.
      hidden.fetch_add(count, std::memory_order_relaxed);
    });
    // clustered instances: their sphere's box, few enough to test here
    uint32_t clustered = 0;
    for (vk::VgDraw& v : m_vg.draws) {
      if (!vk::SphereInPlanes(planes, 6, v.centre, v.radius) || buffer.TestBox(v.centre, glm::vec3(v.radius))) continue;
      v.occluded = true;
      ++clustered;
    }
    m_stats.occluded = hidden.load() + clustered;
  }
  m_stats.occlusion_ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Picks the nearest visible mirror whose sphere is in view and records its plane, entity and
// material indices. It runs before BuildMaterialRecords, because MaterialIndex may still append
// materials here.
void VkRenderer::Core::ChooseMirror(Scene& scene, const GatherView& view) {
  FrameLists& lists = m_lists;
  lists.mirror = false;
  lists.mirrorMaterials.clear();
  if (!view.camera || !m_settings.ssr || !m_settings.taa || view.camera->ortho || view.views == 2) return;
  const Camera& camera = *view.camera;
  const vk::Planes planes = vk::FrustumPlanes(view.viewProj[0]);
  float nearest = 0.0f;
  Registry& registry = scene.registry;
  registry.View<Mirror, MeshRenderer, WorldTransform>().Each(
      [&](Entity e, Mirror& mirror, MeshRenderer& renderer, WorldTransform& wt) {
        if (!renderer.visible || renderer.primitives.empty()) return;
        glm::vec3 lo, hi;
        PrimitivesBox(renderer.primitives, lo, hi);
        const vk::WorldBounds b = vk::TransformBox(lo, hi, wt.world);
        if (!vk::SphereInPlanes(planes, 6, b.centre, b.radius)) return;
        // The zero fourth component keeps the entity's translation out of the direction.
        glm::vec3 n = glm::normalize(glm::vec3(wt.world * glm::vec4(mirror.normal, 0.0f)));
        // Turned towards the camera, so the camera lies on the plane's positive side whichever way
        // the mirror was modelled.
        if (glm::dot(camera.position - b.centre, n) < 0.0f) n = -n;
        const float d = glm::distance(camera.position, b.centre);
        if (lists.mirror && d >= nearest) return;
        lists.mirror = true;
        nearest = d;
        lists.mirrorEntity = static_cast<uint32_t>(e);
        // Dotting the plane with a point gives its signed distance: normal (0, 1, 0) through
        // height 2 is (0, 1, 0, -2), and a point at height 5 yields 3.
        lists.mirrorPlane = glm::vec4(n, -glm::dot(n, b.centre));
        lists.mirrorMaterials.clear();
        for (const MeshPrimitive& p : renderer.primitives) lists.mirrorMaterials.push_back(MaterialIndex(p.second));
      });
}

// Collects the visible sprites, sorts them into drawing order and only then appends their
// matrices, so they follow the meshes' objects. The records point at the Sprite components
// themselves, so sprites must not be added or removed before BuildMaterialRecords has read them.
void VkRenderer::Core::GatherSprites(Scene& scene, const GatherView& view) {
  FrameLists& lists = m_lists;
  lists.sprites.clear();
  if (!view.camera) return;
  const Camera& camera = *view.camera;
  const uint64_t frame = m_history.frame;
  const bool stereo = view.views == 2;
  const vk::Planes planes[2] = {vk::FrustumPlanes(view.viewProj[0]),
                                vk::FrustumPlanes(view.viewProj[stereo ? 1 : 0])};
  const glm::vec3 forward = camera.Forward();
  Registry& registry = scene.registry;
  registry.View<Sprite, WorldTransform>().Each([&](Entity e, Sprite& sprite, WorldTransform& wt) {
    if (!sprite.visible || registry.AllOf<Template>(e) || sprite.color.a <= 0.0f) return;
    glm::mat4 local(1.0f);
    local[0] = glm::vec4(sprite.axis_u * sprite.size.x, 0.0f);
    local[1] = glm::vec4(sprite.axis_v * sprite.size.y, 0.0f);
    local[2] = glm::vec4(glm::normalize(glm::cross(sprite.axis_u, sprite.axis_v)), 0.0f);
    local[3] = glm::vec4(sprite.center, 1.0f);
    const glm::mat4 model = wt.world * local;
    const glm::vec3 centre(model[3]);
    // Half the diagonal of the box round the quad: sides of 2 and 1 give about 1.118. The small
    // addition keeps a flat or tiny sprite from having no radius.
    const float radius = glm::length(glm::abs(glm::vec3(model[0])) + glm::abs(glm::vec3(model[1]))) / 2.0f + 0.001f;
    if (!InEitherEye(planes, view.views, centre, radius)) return;
    const uint32_t id = static_cast<uint32_t>(e);
    StoredSprite& stored = m_prevSprites[id];
    vk::SpriteRecord r;
    r.sprite = &sprite;
    r.entity = id;
    r.model = model;
    // Only a matrix from the frame just before is a true previous one; after a gap the current one
    // is used, so a returning sprite shows no false motion.
    r.prevModel = stored.frame + 1 == frame ? stored.matrix : model;
    stored = {model, frame};
    r.depth = glm::dot(centre - camera.position, forward);
    lists.sprites.push_back(r);
  });
  // Layer and order decide first. Within them cutouts precede blended sprites and are grouped by
  // texture; the rest goes from far to near, as blending needs. A stable sort keeps full ties in
  // gathering order, so they don't flicker.
  std::stable_sort(lists.sprites.begin(), lists.sprites.end(), [](const vk::SpriteRecord& a, const vk::SpriteRecord& b) {
    const Sprite &x = *a.sprite, &y = *b.sprite;
    if (x.layer != y.layer) return x.layer < y.layer;
    if (x.order != y.order) return x.order < y.order;
    if (bool(x.cutout) != bool(y.cutout)) return bool(x.cutout);
    if (x.cutout && x.texture.get() != y.texture.get()) return x.texture.get() < y.texture.get();
    return a.depth > b.depth;
  });
  for (vk::SpriteRecord& r : lists.sprites) {
    r.object = static_cast<int32_t>(lists.objects.size());
    lists.objects.push_back(r.model);
    lists.prevObjects.push_back(r.prevModel);
  }
  m_stats.sprites = static_cast<uint32_t>(lists.sprites.size());
  if (!lists.sprites.empty()) MeshFor(m_spriteQuad);
  // Limits the pruning to once per frame number if sprites are gathered more than once in a frame.
  const bool pruneNow = m_lastPrune != frame;
  m_lastPrune = frame;
  if (pruneNow && m_history.frame % 600 == 0) {
    // Entries are reset in place, since the vector is indexed by entity slot. At frame 600 this
    // clears those last stamped at 597 or earlier.
    for (StaticEntry& still : m_static)
      if (still.stamp + 2 < frame) still = StaticEntry{};
  }
  if (pruneNow && m_history.frame % 120 == 0) {
    for (auto it = m_prevSprites.begin(); it != m_prevSprites.end();)
      it = it->second.frame != frame ? m_prevSprites.erase(it) : std::next(it);
  }
}

// Rebuilds all GPU material records: one per known material at its own index, then the mirror's
// copies, then one per sprite. The extras flags and graph indices run parallel to the first two
// groups. Any material must have its index before this, as the count is read once at the start.
void VkRenderer::Core::BuildMaterialRecords() {
  FrameLists& lists = m_lists;
  const size_t count = m_materials.size();
  lists.materials.assign(count, vk::GpuMaterial{});
  m_extrasMaterial.assign(count, false);
  m_graphIndex.assign(count, -1);
  const bool lean = m_context && m_context->leanShading;
  for (size_t k = 0; k < count; ++k) {
    const Material& m = *m_materials[k];
    vk::GpuMaterial& g = lists.materials[k];
    g.baseColor = m.base_color;
    g.emissive = glm::vec4(m.emissive, m.normal_scale);
    g.params = {m.metallic, m.roughness, m.alpha_cutoff, float(m.alpha_mode)};
    g.tex = {TextureIndex(m.base_color_texture, true), TextureIndex(m.metallic_roughness_texture, true),
             TextureIndex(m.normal_texture, true), TextureIndex(m.emissive_texture, true)};
    g.params2 = {float(TextureIndex(m.occlusion_texture, true)), m.camera_cutout, std::clamp(m.transmission, 0.0f, 1.0f),
                 m.ior};
    glm::vec4 extras[4];
    m.PackExtras(extras);
    g.extras0 = extras[0];
    g.extras1 = extras[1];
    g.extras2 = extras[2];
    g.extras3 = extras[3];
    if (m.height_image && m.height_scale > 0.0f)
      g.height = {float(TextureIndex(m.height_image, true)), m.height_scale, m.height_midlevel, 0.0f};
    if (m.splat_map) {
      for (int i = 0; i < 4; ++i) {
        g.splatColor[i] = TextureIndex(m.splat_colors[i], false);
        g.splatNormal[i] = TextureIndex(m.splat_normals[i], false);
      }
      g.splatScale = m.splat_scales;
      g.splatRect = m.splat_rect;
      g.splatParams = {float(TextureIndex(m.splat_map, false)), m.splat_side_height, m.splat_sharpness, 0.0f};
    }
    g.motion = m.motion;
    m_extrasMaterial[k] = m_settings.material_extras && (m.HasExtras() || (lean && (m.splat_map || m.motion.x == 1.0f)));
    if (m_settings.material_extras && !m.graph.empty()) m_graphIndex[k] = GraphIndex(m.graph);
  }

  // the mirror's draws get their own copies of their records, so a shared material shows the
  // mirror picture only on the mirror
  if (lists.mirror) {
    std::unordered_map<int32_t, int32_t> copies;
    for (int32_t index : lists.mirrorMaterials) {
      // Several primitives of the mirror may share a material, which needs only one copy.
      if (copies.count(index) || size_t(index) >= lists.materials.size()) continue;
      // Copied out by value first, because push_back may move the vector's storage.
      vk::GpuMaterial copy = lists.materials[size_t(index)];
      copy.params3.z = 1.0f;
      copies[index] = static_cast<int32_t>(lists.materials.size());
      lists.materials.push_back(copy);
      m_extrasMaterial.push_back(m_extrasMaterial[size_t(index)]);
      m_graphIndex.push_back(m_graphIndex[size_t(index)]);
    }
    bool changed = false;
    for (std::vector<DrawRecord>* list : {&lists.opaque, &lists.blended}) {
      for (DrawRecord& d : *list) {
        if (d.entity != lists.mirrorEntity) continue;
        auto copy = copies.find(d.material);
        if (copy != copies.end()) {
          d.material = copy->second;
          changed = true;
        }
      }
    }
    // The new material numbers can break the order the opaque list was sorted into, so it is
    // sorted again.
    if (changed) vk::SortOpaque(lists.opaque);
  }

  // one record per sprite, in sprite order, after the materials
  lists.firstSpriteMaterial = static_cast<int32_t>(lists.materials.size());
  for (const vk::SpriteRecord& r : lists.sprites) {
    const Sprite& s = *r.sprite;
    vk::GpuMaterial g;
    g.baseColor = s.color;
    g.emissive = {0.0f, 0.0f, 0.0f, 1.0f};
    g.params = {0.0f, 0.9f, 0.5f, s.cutout ? 1.0f : 2.0f};
    int32_t image = TextureIndex(s.texture, false);
    if (s.pixelated) image = ClampedIndex(image);
    g.tex = {image, -1, -1, -1};
    g.params2 = {-1.0f, 0.0f, 0.0f, 0.0f};
    const int32_t c = std::max(1, s.grid.x), rows = std::max(1, s.grid.y);
    // The frame is held within the grid. With 4 columns and 2 rows, frame 5 is column 1 of row 1,
    // giving an offset of (0.25, 0.5) and a scale of (0.25, 0.5); frame 9 would show the last
    // cell, 7.
    const int32_t f = std::clamp(s.current_frame, 0, c * rows - 1);
    const float x0 = float(f % c) / float(c), y0 = float(f / c) / float(rows);
    g.uvTransform = {1.0f / float(c), 1.0f / float(rows), x0, y0};
    // A flip runs the cell backwards from its far edge: a cell from 0.25 to 0.5 gets scale -0.25
    // and offset 0.5, so it stays within the same cell.
    if (s.flip_x) {
      g.uvTransform.x = -g.uvTransform.x;
      g.uvTransform.z += 1.0f / float(c);
    }
    if (s.flip_y) {
      g.uvTransform.y = -g.uvTransform.y;
      g.uvTransform.w += 1.0f / float(rows);
    }
    // Half a texel of inset keeps filtering from drawing in the neighbouring cell: 0.5 / 64 for an
    // image 64 wide. Pixelated sprites go without it.
    const glm::vec2 texel = s.pixelated ? glm::vec2(0.0f)
                                        : glm::vec2(0.5f / float(std::max(s.image_size.x, 1)),
                                                    0.5f / float(std::max(s.image_size.y, 1)));
    g.uvClamp = {x0 + texel.x, y0 + texel.y, x0 + 1.0f / float(c) - texel.x, y0 + 1.0f / float(rows) - texel.y};
    // Zero marks a lit sprite, so an unlit one with no brightness still gets a tiny value to stay
    // distinct.
    g.params3 = {s.lit ? 0.0f : std::max(0.0001f, s.brightness), 1.0f, 0.0f, 0.0f};
    lists.materials.push_back(g);
  }
}

void VkRenderer::Core::UploadList(vk::Buffer& buffer, const void* data, uint64_t bytes, uint32_t binding) {
  Grow(buffer, bytes, binding);
  if (!buffer.mapped || bytes == 0) return;
  std::memcpy(buffer.mapped, data, std::min(bytes, buffer.size));  // a buffer that couldn't grow keeps its size
  // Memory that isn't host coherent needs the flush before the GPU can see the write.
  vmaFlushAllocation(m_context->allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
}

void VkRenderer::Core::UploadLists(PerFrame& slot) {
  const FrameLists& lists = m_lists;
  auto put = [this](vk::Buffer& buffer, const void* data, uint64_t bytes, uint32_t binding) {
    UploadList(buffer, data, bytes, binding);
  };
  put(slot.objects, lists.objects.data(), lists.objects.size() * sizeof(glm::mat4), vk::kBindObjects);
  put(slot.prevObjects, lists.prevObjects.data(), lists.prevObjects.size() * sizeof(glm::mat4), vk::kBindPrevObjects);
  put(slot.materials, lists.materials.data(), lists.materials.size() * sizeof(vk::GpuMaterial), vk::kBindMaterials);
  put(slot.joints, lists.joints.data(), lists.joints.size() * sizeof(glm::mat4), vk::kBindJoints);
  put(slot.prevJoints, lists.prevJoints.data(), lists.prevJoints.size() * sizeof(glm::mat4), vk::kBindPrevJoints);
  SizeInstanceIds(slot, 0);
}

// The pointer and capacity are read after Grow, which may have replaced the buffer. Capacity
// counts four-byte ids, so 4096 bytes hold 1024. Resetting the counter gives up ids already handed
// out, so this must come before any are written.
void VkRenderer::Core::SizeInstanceIds(PerFrame& slot, uint64_t vsmPageDraws) {
  const FrameLists& lists = m_lists;
  const uint64_t ids = vk::InstanceIdBytes(lists.blended.size() + lists.sprites.size(), lists.opaque.size(),
                                           m_shadowTiles.size(), vsmPageDraws);
  Grow(slot.instanceIds, ids, vk::kBindInstanceIds);
  m_instanceIds = static_cast<uint32_t*>(slot.instanceIds.mapped);
  m_instanceCapacity = static_cast<uint32_t>(slot.instanceIds.size / 4);
  m_instanceCounter = 0;
}

// The order matters. GatherMeshes clears the lists the others add to, the mirror and sprites must
// be known before the material records, SelectVisible copies draws that must already carry the
// mirror's material indices, and the upload comes last, when the lists are complete.
void VkRenderer::Core::GatherFrame(Scene& scene, const GatherView& view) {
  GatherMeshes(scene, view);
  ChooseMirror(scene, view);
  GatherSprites(scene, view);
  BuildMaterialRecords();
  SelectVisible(view);
  UploadLists(m_slots[m_context->currentFrame]);
}

// Copies the camera's draws out of the full lists in their sorted order. The full lists keep what
// the camera doesn't see, such as casters outside the view. A draw out of view counts as culled
// here, while an occluded one was already counted by OcclusionTest.
void VkRenderer::Core::SelectVisible(const GatherView& view) {
  const bool stereo = view.views == 2;
  const vk::Planes planes[2] = {vk::FrustumPlanes(view.viewProj[0]), vk::FrustumPlanes(view.viewProj[stereo ? 1 : 0])};
  auto inView = [&](const DrawRecord& d) {
    return vk::SphereInPlanes(planes[0], 6, d.centre, d.radius) ||
           (stereo && vk::SphereInPlanes(planes[1], 6, d.centre, d.radius));
  };
  m_visible.clear();
  m_visibleBlended.clear();
  for (const DrawRecord& d : m_lists.opaque) {
    if (d.hiddenFromCamera) continue;
    if (!inView(d)) {
      m_stats.culled += 1;
      continue;
    }
    if (!d.occluded) m_visible.push_back(d);
  }
  for (const DrawRecord& d : m_lists.blended)
    if (!d.hiddenFromCamera && inView(d)) m_visibleBlended.push_back(d);
}

}  // namespace qs
