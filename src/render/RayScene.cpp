// Gathering the ray-tracing scene from the registry: static instances, deforming sources and the
// kept cloth and hair, the top level, the material and texture tables and the change hash.
#include "render/RayScene.h"

#include "anim/AnimComponents.h"
#include "physics/SoftBodyComponents.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/ChangeStamp.h"
#include "scene/Scene.h"

#include <chrono>
#include <cmath>
#include <cstring>

namespace qs {
namespace {

// Takes the value apart by shifts, low byte first, so the result doesn't depend on the machine's
// byte order.
uint64_t MixBytes(uint64_t state, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    state ^= (value >> (8 * i)) & 0xFF;
    state *= kChangeStampPrime;
  }
  return state;
}

uint64_t MixQuantised(uint64_t state, float x, double scale) {
  return MixBytes(state, static_cast<uint64_t>(std::llround(static_cast<double>(x) * scale)), 8);
}

// StaticBlas and MaterialIndex dereference their argument unchecked, so both the static and the
// deforming path filter primitives through this first.
bool Usable(const MeshPrimitive& primitive) {
  return primitive.first && primitive.second && primitive.first->indices.size() >= 3;
}

// An entity whose morph weights have no effect on its meshes counts as static and uses the cached
// tree instead of one made on each call.
bool MorphsAnything(const MeshRenderer& renderer, const MorphWeights& weights) {
  for (const MeshPrimitive& primitive : renderer.primitives) {
    const Mesh* mesh = primitive.first.get();
    if (!mesh || mesh->morph_target_count < 1 || mesh->morph_deltas.empty()) continue;
    int index[8];
    float weight[8];
    if (weights.Strongest(mesh->morph_target_count, index, weight) >= 1) return true;
  }
  return false;
}

// A groom's points, word by word, into a change stamp of their own.
uint64_t HashPoints(const std::vector<glm::vec3>& points) {
  uint64_t h = kChangeStampStart;
  for (const glm::vec3& point : points)
    for (int k = 0; k < 3; ++k) {
      // Mixes the exact bits, so even a change too small for the quantised hashes counts as moved
      // hair.
      uint32_t word;
      std::memcpy(&word, &point[k], 4);
      h = (h ^ word) * kChangeStampPrime;
    }
  return h;
}

}  // namespace

uint64_t RtHashFloats(uint64_t state, const float* values, size_t count, float scale) {
  for (size_t i = 0; i < count; ++i) state = MixQuantised(state, values[i], static_cast<double>(scale));
  return state;
}

void RayScene::Clear() {
  DeleteGlObjects();
  gl_node_capacity = gl_triangle_capacity = 0;
  m_staticCache.clear();
  m_materialIndex.clear();
  // These maps hold positions in materials and textures, so they must be emptied together with
  // those lists; a surviving entry would point past the end.
  m_textureLayer.clear();
  m_refit.clear();
  m_kept.clear();
  // Generation and kept generation both return to 0 and would match; it is the empty key list that
  // keeps the next Build from reusing trees that are gone.
  m_keptKeys.clear();
  m_keptBlas.clear();
  m_keptNodeEnd = m_keptTriangleEnd = 0;
  m_keptGeneration = 0;
  m_keptStaticNodes = 0;
  blasNodes.clear();
  triangles.clear();
  attributes.clear();
  tlasNodes.clear();
  tlasIndex.clear();
  instances.clear();
  materials.clear();
  textures.clear();
  instanceCount = textureCount = 0;
  staticGeneration = 0;
  staticNodeCount = staticTriangleCount = 0;
  changeHash = 0;
  m_sources.clear();
}

// The layer is the texture's position in the list, which only grows until Clear, so a layer once
// handed out stays valid.
int RayScene::TextureLayer(const std::shared_ptr<Texture>& texture) {
  if (!texture) return -1;
  auto it = m_textureLayer.find(texture.get());
  if (it != m_textureLayer.end()) return it->second;
  const int layer = static_cast<int>(textures.size());
  textures.push_back(texture);  // kept alive, so its address can't be reused meanwhile
  ++textureCount;
  m_textureLayer.emplace(texture.get(), layer);
  return layer;
}

// The index stays the same while the material lives, but the record is rewritten on each call, so
// edits to a material show up at the next Build. The material must not be null.
int RayScene::MaterialIndex(const std::shared_ptr<Material>& material) {
  int index;
  auto it = m_materialIndex.find(material.get());
  if (it != m_materialIndex.end() && !it->second.alive.expired()) {
    index = it->second.value;
  } else {
    // New, or a new material at a freed one's address: a record of its own.
    index = static_cast<int>(materials.size());
    materials.push_back(RtMaterial{});
    m_materialIndex[material.get()] = {material, index};
  }
  const float colourLayer = static_cast<float>(TextureLayer(material->base_color_texture));
  const float roughLayer = static_cast<float>(TextureLayer(material->metallic_roughness_texture));
  const float mode = material->alpha_mode == 0 ? 0.0f : material->alpha_mode == 1 ? 1.0f : 2.0f;
  // Taken after the possible push_back above, which may move the records and would leave an
  // earlier reference dangling.
  RtMaterial& record = materials[index];
  record.baseColor = material->base_color;
  record.emissive = glm::vec4(material->emissive, material->alpha_cutoff);
  record.params = glm::vec4(material->metallic, material->roughness, colourLayer, mode);
  record.flags = glm::vec4(material->double_sided ? 1.0f : 0.0f, roughLayer, material->camera_cutout,
                           material->transmission);
  return index;
}

// Deforming trees are already in world space: with worldSpace set, the matrix passed in is ignored
// and the box is used as it is. Otherwise rays need the inverse to enter the mesh's space.
void RayScene::AddInstance(const glm::mat4& world, const BlasInfo& info, int material, bool worldSpace) {
  RtInstance instance;
  instance.objectToWorld = worldSpace ? glm::mat4(1.0f) : world;
  instance.worldToObject = worldSpace ? glm::mat4(1.0f) : glm::inverse(world);
  instance.blasRoot = info.root;
  instance.material = static_cast<uint32_t>(material);
  instance.firstTri = info.firstTri;
  instance.triCount = info.triCount;
  instances.push_back(instance);
  glm::vec3 lo(1e30f), hi(-1e30f);
  if (worldSpace) {
    lo = info.bmin, hi = info.bmax;
  } else {
    // The bits of c choose the corner: c = 5 takes the maximum x, minimum y and maximum z. The box
    // around the eight moved corners contains the rotated mesh box, though it may be larger than
    // needed.
    for (int c = 0; c < 8; ++c) {
      const glm::vec3 corner((c & 1) ? info.bmax.x : info.bmin.x, (c & 2) ? info.bmax.y : info.bmin.y,
                             (c & 4) ? info.bmax.z : info.bmin.z);
      const glm::vec3 p = glm::vec3(world * glm::vec4(corner, 1.0f));
      lo = glm::min(lo, p), hi = glm::max(hi, p);
    }
  }
  // The padding gives flat geometry, such as a floor quad, a box of some thickness.
  m_instanceMin.push_back(lo - glm::vec3(1e-4f));
  m_instanceMax.push_back(hi + glm::vec3(1e-4f));
}

// Sends each visible entity down one path, tested in the order hair, cloth, skinned, morphed,
// static. Static instances are added at once, while the others are noted as sources for the later
// steps. Sources hold raw pointers to components, so the registry must not change until Build is
// done.
void RayScene::GatherStaticAndSources(Scene& scene) {
  Registry& registry = scene.registry;
  std::unordered_map<Entity, const HairGroom*> groomOf;
  registry.View<HairGroom>().Each([&](Entity, HairGroom& groom) {
    // If two grooms name the same render entity, the one visited last wins.
    if (groom.render_entity != NullEntity) groomOf[groom.render_entity] = &groom;
  });

  registry.View<MeshRenderer, WorldTransform>().Each([&](Entity entity, MeshRenderer& renderer, WorldTransform& wt) {
    if (!renderer.visible || registry.AllOf<Template>(entity)) return;
    if (auto groom = groomOf.find(entity); groom != groomOf.end()) {
      // A groom of fewer than two points is left out altogether: the return below keeps its render
      // mesh from being traced as static geometry.
      if (groom->second->points.size() > 1) {
        Source source;
        source.kind = Source::Hair;
        source.renderer = &renderer;
        source.entity = entity;
        source.groom = groom->second;
        m_sources.push_back(std::move(source));
      }
      return;
    }
    const MorphWeights* morph = registry.TryGet<MorphWeights>(entity);
    const Skin* skin = registry.TryGet<Skin>(entity);
    // Cloth is tested first, so an entity with both cloth and a skin is traced from its mesh
    // vertices and its own transform, without joints.
    if (registry.AllOf<Cloth>(entity)) {
      Source source;
      source.kind = Source::Cloth;
      source.renderer = &renderer;
      source.entity = entity;
      source.transform = wt.world;
      m_sources.push_back(std::move(source));
    } else if (skin && !skin->joints.empty()) {
      Source source;
      source.kind = Source::Skinned;
      source.renderer = &renderer;
      source.entity = entity;
      source.morph = morph;
      for (size_t j = 0; j < skin->joints.size(); ++j) {
        // Joints beyond the list of inverse bind matrices use the identity.
        const glm::mat4 bind = j < skin->inverse_bind_matrices.size() ? skin->inverse_bind_matrices[j] : glm::mat4(1.0f);
        // The product takes a vertex from bind pose straight to world space, which is why the
        // skinned entity's own transform isn't stored.
        source.joints.push_back(scene.WorldMatrix(skin->joints[j]) * bind);
      }
      m_sources.push_back(std::move(source));
    } else if (morph && MorphsAnything(renderer, *morph)) {
      Source source;
      source.kind = Source::Morphed;
      source.renderer = &renderer;
      source.entity = entity;
      source.morph = morph;
      source.transform = wt.world;
      m_sources.push_back(std::move(source));
    } else {
      for (const MeshPrimitive& primitive : renderer.primitives) {
        if (!Usable(primitive)) continue;
        const BlasInfo info = StaticBlas(primitive.first);
        AddInstance(wt.world, info, MaterialIndex(primitive.second), false);
      }
    }
  });
}

// Compares every cloth and hair primitive with its record from the last call and writes the new
// record at the same time. The keys of unchanged ones are collected in item order, which
// AddDynamicInstances relies on.
std::vector<RayScene::DynamicItem> RayScene::ListDynamicItems(std::vector<uint64_t>& keptKeys) {
  std::vector<DynamicItem> items;
  std::unordered_map<uint64_t, KeptEntry> kept;
  m_hairHash = kChangeStampStart;
  for (size_t s = 0; s < m_sources.size(); ++s) {
    const Source& source = m_sources[s];
    for (size_t p = 0; p < source.renderer->primitives.size(); ++p) {
      const MeshPrimitive& primitive = source.renderer->primitives[p];
      if (!Usable(primitive)) continue;
      DynamicItem item;
      item.source = s;
      item.primitive = p;
      // The entity fills the bits above the low 16 and the primitive number those below: entity 5,
      // primitive 2 gives 327682. Keys stay distinct as long as a renderer has at most 65,536
      // primitives.
      item.key = (static_cast<uint64_t>(static_cast<uint32_t>(source.entity)) << 16) | static_cast<uint64_t>(p);
      if (source.kind == Source::Hair || source.kind == Source::Cloth) {
        uint32_t version;
        if (source.kind == Source::Hair) {
          const uint64_t h = HashPoints(source.groom->points);
          version = static_cast<uint32_t>((h >> 32) ^ (h & 0xFFFFFFFFu));
          // Fed here instead of in the tree build, so the hash covers the hair even when its trees
          // are reused.
          m_hairHash = (h ^ m_hairHash) * kChangeStampPrime;
        } else {
          // Cloth is recognised as unchanged by this number, so whoever moves the vertices must
          // change it as well.
          version = primitive.first->revision;
        }
        const glm::mat4 transform = source.kind == Source::Cloth ? source.transform : glm::mat4(1.0f);
        auto old = m_kept.find(item.key);
        // The matrices are compared byte by byte, so 0.0 and -0.0 count as different; that costs a
        // build but can't leave an outdated tree in place.
        item.kept = old != m_kept.end() && old->second.mesh == primitive.first.get() && old->second.version == version &&
                    std::memcmp(&old->second.transform, &transform, sizeof transform) == 0;
        kept[item.key] = KeptEntry{primitive.first.get(), version, transform};
        if (item.kept) keptKeys.push_back(item.key);
      }
      items.push_back(item);
    }
  }
  // Replacing the whole map drops the records of entities that are gone or hidden.
  m_kept = std::move(kept);
  return items;
}

// Lays out the shared arrays as static trees, then kept trees, then the rest. When the kept part
// is the same as last time, its trees stay where they are and just their instances are added
// again.
void RayScene::AddDynamicInstances(const std::vector<DynamicItem>& items, const std::vector<uint64_t>& keptKeys) {
  // The keys must match in order as well as content, since the saved trees are matched by
  // position. The generation check matters because a new static tree cuts off everything behind
  // the static part.
  const bool keptPath = !keptKeys.empty() && keptKeys == m_keptKeys && staticGeneration == m_keptGeneration &&
                        staticNodeCount == m_keptStaticNodes;
  // With 1,000 static nodes and kept trees ending at 1,400, the kept path cuts at 1,400; otherwise
  // the cut is at 1,000 and the kept trees are built again.
  const uint64_t nodeCut = keptPath ? m_keptNodeEnd : staticNodeCount;
  const uint64_t triangleCut = keptPath ? m_keptTriangleEnd : staticTriangleCount;
  blasNodes.resize(nodeCut);
  triangles.resize(triangleCut);
  attributes.resize(triangleCut);
  if (!keptPath) m_keptBlas.clear();

  rt_hair_tris = 0;
  // BuildCachedBlas sets the mark again on the trees it uses, and the sweep at the end removes
  // those still unmarked.
  for (auto& [key, entry] : m_refit) entry.seen = false;
  m_clothHash = kChangeStampStart;
  m_morphHash = kChangeStampStart;

  auto addDynamic = [&](const DynamicItem& item, const BlasInfo& info) {
    const Source& source = m_sources[item.source];
    if (source.kind == Source::Hair) rt_hair_tris += info.triCount;
    AddInstance(glm::mat4(1.0f), info, MaterialIndex(source.renderer->primitives[item.primitive].second), true);
  };
  // Steps through the saved trees in the order they were pushed, which is the item order of the
  // matching key list.
  size_t keptIndex = 0;
  for (const DynamicItem& item : items) {
    if (!item.kept) continue;
    if (keptPath) {
      addDynamic(item, m_keptBlas[keptIndex++]);
    } else {
      const BlasInfo info = BuildDynamicBlas(item);
      m_keptBlas.push_back(info);
      addDynamic(item, info);
    }
  }
  // The ends are noted after the kept trees and before the others, so the next call's cut keeps
  // just the kept ones.
  if (!keptPath) {
    m_keptKeys = keptKeys;
    m_keptNodeEnd = blasNodes.size();
    m_keptTriangleEnd = triangles.size();
    m_keptGeneration = staticGeneration;
    m_keptStaticNodes = staticNodeCount;
  }
  // Changing items go last, so their trees can be cut off next time without disturbing the kept
  // ones.
  for (const DynamicItem& item : items)
    if (!item.kept) addDynamic(item, BuildDynamicBlas(item));
  rt_cloth_kept = keptPath ? static_cast<uint32_t>(keptKeys.size()) : 0;
  std::erase_if(m_refit, [](const auto& entry) { return !entry.second.seen; });
}

// Rounded values make movement below about 0.00005 count as no change. Deforming instances have
// identity matrices, so their motion comes in through the joints and the three deforming hashes.
uint64_t RayScene::ContentHash() const {
  uint64_t hash = kChangeStampStart;
  for (const RtInstance& instance : instances) {
    hash = RtHashFloats(hash, &instance.objectToWorld[0][0], 16, 10000.0f);
    hash = MixBytes(hash, instance.blasRoot, 4);
    hash = MixBytes(hash, instance.material, 4);
  }
  for (const Source& source : m_sources)
    for (const glm::mat4& joint : source.joints) hash = RtHashFloats(hash, &joint[0][0], 16, 10000.0f);
  hash = MixBytes(hash, m_clothHash, 8);
  hash = MixBytes(hash, m_hairHash, 8);
  hash = MixBytes(hash, m_morphHash, 8);
  // Reads the records as one run of floats, 16 each, so three materials give 48; this relies on
  // RtMaterial being 64 bytes without gaps.
  if (!materials.empty()) hash = RtHashFloats(hash, &materials[0].baseColor.x, materials.size() * 16, 10000.0f);
  return hash;
}

// Empties the per-call lists but leaves the tree arrays alone, since static and kept trees live on
// in them. The steps depend on each other: gathering settles the static part and the sources,
// listing marks the kept items, and adding builds behind the static part.
bool RayScene::Build(Scene& scene) {
  const auto start = std::chrono::steady_clock::now();
  instances.clear();
  m_boxMin.clear();
  m_boxMax.clear();
  m_instanceMin.clear();
  m_instanceMax.clear();
  m_sources.clear();

  GatherStaticAndSources(scene);
  std::vector<uint64_t> keptKeys;
  const std::vector<DynamicItem> items = ListDynamicItems(keptKeys);
  AddDynamicInstances(items, keptKeys);

  instanceCount = static_cast<uint32_t>(instances.size());
  // AddInstance pushes one box per instance, so box i belongs to instance i and the top level's
  // indices are instance numbers.
  BuildTlas(m_instanceMin, m_instanceMax);

  // Has to follow the deforming builds, which feed the cloth and morph hashes it reads.
  const uint64_t hash = ContentHash();
  const bool changed = hash != changeHash;
  changeHash = hash;
  rt_gather_ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
  return changed;
}

}  // namespace qs
