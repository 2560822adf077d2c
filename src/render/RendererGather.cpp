// Gathering: the scene's shown entities become draw items, their matrix history and, when the set of
// items changed since the last frame, the instanced batches of static (mesh, material) pairs.
#include "render/RendererCore.h"
#include "render/ParticleState.h"

#include "anim/AnimComponents.h"
#include "app/core/Camera.h"
#include "app/core/JobPool.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/RayScene.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <glm/geometric.hpp>

namespace qs {
namespace {

// Turns the entities that have a world transform and a mesh renderer into draw items. Gather
// collects them as tuples, and GatherTuples works on ranges of these in parallel, writing
// candidates, motion history and one signature per tuple. If the signatures equal those of the
// last frame, only moving matrices are rewritten and the batches are kept. Otherwise matrices,
// batches, cluster instances and their order are rebuilt in one thread. An item's place in
// m_drawItems is also its place in the matrix arrays, so both paths must add shown items in the
// same order.
constexpr size_t kGatherChunk = 256;
// Marks a motion record that belongs to no entity, so the next entity to use that index starts
// afresh.
constexpr uint32_t kFreeEntity = 0xFFFFFFFFu;
constexpr uint64_t kMeshMix = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMaterialMix = 0xC2B2AE3D27D4EB4Full;
// Unchanged frames before an item gets a still_id. RendererLights.cpp has a constant of the same
// name that must agree: the count stops here, so a higher limit there would never be reached.
constexpr int32_t kStillFrames = 30;

// Such primitives stay out of the batches and cluster instances. A missing material counts as
// opaque.
bool Blended(const Material* material) {
  return material != nullptr && (material->alpha_mode == 2 || material->transmission > 0.0f);
}

uint64_t Address(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// Any element differing, a NaN included, is a change.
bool MatrixChanged(const glm::mat4& a, const glm::mat4& b) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      if (!(a[c][r] == b[c][r])) return true;
    }
  }
  return false;
}

}  // namespace

// Returns the value after adding, so callers on different threads each get their own number.
uint32_t AtomicAddFetch(uint32_t& counter, uint32_t n) {
  return std::atomic_ref<uint32_t>(counter).fetch_add(n, std::memory_order_seq_cst) + n;
}

Renderer::Core::Core() : m_particles(std::make_unique<ParticleGpuState>()), m_rayScene(std::make_unique<RayScene>()) {}

// Emptying the signatures makes the next Gather rebuild its batches and cluster instances.
// Comparing alone would not do, since signatures hold addresses and a new mesh may get the address
// of a deleted one.
void Renderer::Core::InvalidateRayScene() {
  m_rayScene->Clear();
  ForgetClusters();
  m_lastSignatures.clear();
}

// Open addressing with linear probing: returns the slot that holds this key or the free one where
// it belongs. The search ends because InsertBatch keeps at least half the slots free. The mask
// needs a power-of-two size, and with 256 slots the search wraps from 255 to 0.
uint32_t Renderer::Core::FindBatchSlot(const Mesh* mesh, const Material* material, bool mirrored) const {
  const uint64_t h = (Address(mesh) * kMeshMix) ^ (Address(material) * kMaterialMix) ^ uint64_t(mirrored);
  const uint64_t mask = m_batchTable.size() - 1;
  uint64_t slot = (h ^ (h >> 31)) & mask;
  while (m_batchTable[slot].number != 0 &&
         !(m_batchTable[slot].mesh == mesh && m_batchTable[slot].material == material &&
           m_batchTable[slot].mirrored == mirrored)) {
    slot = (slot + 1) & mask;
  }
  return static_cast<uint32_t>(slot);
}

// Adds the newest item to the batch for this mesh, material and mirroring, creating the batch if
// needed. The item's matrix must already be the last one in m_modelMatrices, because its number is
// taken from there.
void Renderer::Core::InsertBatch(const Mesh* mesh, const Material* material, bool mirrored) {
  uint32_t slot = FindBatchSlot(mesh, material, mirrored);
  if (m_batchTable[slot].number == 0) {
    // Keeps the table at most half full: 256 slots take 128 batches, and the 129th doubles the
    // table first.
    if (m_batchTable.size() < 2 * m_batches.size() + 2) {
      // Doubling keeps every batch's number, so the pairs already listed stay right.
      m_batchTable.assign(m_batchTable.size() * 2, BatchSlot{});
      for (size_t b = 0; b < m_batches.size(); ++b) {
        const Batch& batch = m_batches[b];
        const uint32_t s = FindBatchSlot(batch.mesh, batch.material, batch.mirrored);
        m_batchTable[s] = {batch.mesh, batch.material, batch.mirrored, static_cast<uint32_t>(b + 1)};
      }
      // The mask has changed with the size, so the slot found earlier no longer applies.
      slot = FindBatchSlot(mesh, material, mirrored);
    }
    m_batches.push_back({mesh, material, mirrored, 0, 0});
    m_batchTable[slot] = {mesh, material, mirrored, static_cast<uint32_t>(m_batches.size())};
  }
  const uint64_t item = m_modelMatrices.size() - 1;
  // Batch index in the high 32 bits, item in the low 32. Slots store the index plus one because 0
  // means free, so number 4 here becomes batch 3.
  m_pairs.push_back(item | (static_cast<uint64_t>(m_batchTable[slot].number - 1) << 32));
}

// Runs on several threads at once. Each call writes only the entries of its own tuples and the
// motion records of their entities; the shared still_id counter goes through AtomicAddFetch.
void Renderer::Core::GatherTuples(Scene& scene, const Camera& camera, size_t begin, size_t end, float lodScale) {
  const Registry& registry = scene.registry;
  for (size_t i = begin; i < end; ++i) {
    const GatherTuple& tuple = m_tuples[i];
    const Entity e{tuple.entity};
    const glm::mat4& world = *tuple.world;
    const MeshRenderer& renderer = *tuple.renderer;
    const bool skinned = registry.AllOf<Skin>(e);
    const bool dynamic = skinned || registry.AnyOf<MorphWeights, Deforming>(e);

    MotionRecord& motion = m_motionTable[EntityIndex(e)];
    // Indices are reused, so the record keeps the whole entity id, and a different id means the
    // history belongs to another entity.
    const bool firstSeen = motion.entity != tuple.entity;
    if (firstSeen) motion = {tuple.entity, glm::mat4(0.0f), 0, 0, 0};
    // A new record's stamp 0 would pass for "seen last frame" on frame 1.
    const glm::mat4 previous = !firstSeen && motion.stamp + 1 == m_frameCounter ? motion.last : world;
    // Hidden entities are stamped as well, since this comes before the shown test, and so keep
    // their history while invisible.
    motion.stamp = m_frameCounter;
    if (MatrixChanged(world, motion.last) || dynamic) {
      motion.last = world;
      motion.still_frames = 0;
    } else if (motion.still_frames < kStillFrames && ++motion.still_frames == kStillFrames) {
      // Given once per rest, on the 30th unchanged frame. An item that moves and settles again
      // gets a new number, which changes the hash of the shadow faces it lies in.
      motion.still_id = AtomicAddFetch(m_stillIdCounter, 1);
    }
    m_tuplePrevious[i] = previous;
    // Stays set for one frame after a stop. If an item last moves in frame 10, frame 11 must still
    // overwrite its previous matrix with the resting one; from frame 12 both are equal.
    m_tupleMoving[i] = dynamic || motion.still_frames < 2;

    ItemSignature& signature = m_signatures[i];
    // A hidden item keeps this form with flags 0, while a shown one has at least bit 0, so hiding
    // or showing an entity changes the signature.
    signature = {tuple.entity, nullptr, 0, 0};
    DrawItem& item = m_candidates[i];
    item.shown = renderer.visible && !registry.AllOf<Template>(e);
    if (!item.shown) continue;

    item.entity = tuple.entity;
    item.world = tuple.world;
    item.mesh_renderer = tuple.renderer;
    item.primitives = &renderer.primitives;
    item.lod = 0;
    item.visibility = 0;
    item.dynamic = dynamic;
    item.casts_shadows = renderer.cast_shadows;
    const glm::vec3 origin(world[3]);
    const glm::vec3 toOrigin = origin - camera.position;
    item.camera_distance_squared = glm::dot(toOrigin, toOrigin);
    item.transparent = 0;
    item.camera_cutout = 0;
    // Starts inside out, so an item without a mesh ends with hi below lo and gets no box.
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (const MeshPrimitive& primitive : renderer.primitives) {
      const Material* material = primitive.second.get();
      if (Blended(material)) item.transparent = 1;
      if (material != nullptr && material->camera_cutout > 0.0f) item.camera_cutout = 1;
      if (primitive.first) {
        lo = glm::min(lo, primitive.first->bounds_min);
        hi = glm::max(hi, primitive.first->bounds_max);
      }
    }
    // Skinned items get no box, and CacheShadowFaces counts an item without one as inside every
    // face.
    item.has_box = !skinned && hi.x >= lo.x;
    if (item.has_box) {
      const glm::vec3 centre = (lo + hi) * 0.5f;
      const glm::vec3 half = (hi - lo) * 0.5f;
      item.box_centre = glm::vec3(world * glm::vec4(centre, 1.0f));
      for (int k = 0; k < 3; ++k) {
        // Absolute matrix entries give the axis-aligned box around the turned one: half sizes (2,
        // 1, 1) turned 90 degrees about z become (1, 2, 1).
        item.box_half[k] = std::abs(world[0][k]) * half.x + std::abs(world[1][k]) * half.y +
                           std::abs(world[2][k]) * half.z;
      }
    } else {
      item.box_centre = glm::vec3(0.0f);
      item.box_half = glm::vec3(0.0f);
    }
    if (m_settings.lods && item.has_box && !dynamic && !renderer.lods.empty()) {
      const float radius = glm::length(item.box_half);
      const float distance = glm::length(item.box_centre - camera.position);
      const float screen = radius * lodScale / camera.ViewHeightAt(std::max(0.001f, distance));
      // Levels must be listed from large to small screen_size, since the loop stops at the first
      // that is not larger than the item. A size of 0.2 against 0.5, 0.3 and 0.1 selects level 2.
      for (size_t k = 0; k < renderer.lods.size() && screen < renderer.lods[k].screen_size; ++k) {
        item.primitives = &renderer.lods[k].primitives;
        item.lod = static_cast<uint8_t>(std::min<size_t>(k + 1, 255));
      }
    }
    uint64_t hash = 0;
    for (const MeshPrimitive& primitive : *item.primitives) {
      const uint64_t z = (Address(primitive.second.get()) * kMaterialMix) ^ (Address(primitive.first.get()) * kMeshMix);
      // A material can switch to blending without changing its address, and that moves the
      // primitive out of its batch, so the state is hashed too.
      const uint64_t t = Blended(primitive.second.get()) ? 1 : 0;
      hash = (hash ^ (z >> 31) ^ t ^ z) * 0x100000001B3ull;
    }
    signature = {tuple.entity, item.primitives, hash,
                 static_cast<uint8_t>(1 | (dynamic ? 2 : 0) | (item.transparent ? 4 : 0))};
  }
}

// Must run after ScheduleShadowFaces has advanced m_frameCounter, because the motion stamps depend
// on one step per frame.
void Renderer::Core::Gather(Scene& scene, const Camera& camera) {
  m_frameScene = &scene;
  m_drawItems.clear();
  m_tuples.clear();
  uint32_t largest = 0;
  scene.registry.View<WorldTransform, MeshRenderer>().Each([&](Entity e, WorldTransform& wt, MeshRenderer& mr) {
    // These raw pointers pass on into the draw items, so the components must stay in place until
    // the frame is done.
    m_tuples.push_back({static_cast<uint32_t>(e), &wt.world, &mr});
    largest = std::max(largest, EntityIndex(e));
  });
  const size_t n = m_tuples.size();
  // The table has to grow before the jobs start, as they hold references into it.
  if (n > 0 && largest >= m_motionTable.size())
    m_motionTable.resize(std::max<size_t>(largest + 1, 2 * m_motionTable.size()));
  m_candidates.resize(n);
  m_tuplePrevious.resize(n);
  m_tupleMoving.resize(n);
  m_signatures.resize(n);
  // The 2 turns a radius into a diameter. A higher bias makes items count as smaller and drop
  // detail sooner, and the floor of 0.01 prevents a division by zero.
  const float lodScale = 2.0f / std::max(0.01f, m_settings.lod_bias);
  JobPool::Instance().ParallelFor(n, kGatherChunk, [&](size_t begin, size_t end) {
    GatherTuples(scene, camera, begin, end, lodScale);
  });

  m_itemsUnchanged = m_signatures == m_lastSignatures;
  // Keeps this frame's signatures for the next comparison and reuses the old storage.
  std::swap(m_signatures, m_lastSignatures);

  if (m_itemsUnchanged) {
    // An empty range, with first above end. Moving items 3 and 9 widen it to 3 up to but not
    // including 10.
    m_dirtyFirst = UINT64_MAX;
    m_dirtyEnd = 0;
    m_moving.assign(m_modelMatrices.size(), 0);
    for (size_t i = 0; i < n; ++i) {
      if (!m_candidates[i].shown) continue;
      const size_t d = m_drawItems.size();
      m_drawItems.push_back(m_candidates[i]);
      if (m_candidates[i].lod > 0) ++m_stats.lod_reduced;
      if (m_tupleMoving[i] && d < m_modelMatrices.size()) {
        m_modelMatrices[d] = *m_candidates[i].world;
        m_previousModelMatrices[d] = m_tuplePrevious[i];
        m_moving[d] = 1;
        m_dirtyFirst = std::min<uint64_t>(m_dirtyFirst, d);
        m_dirtyEnd = std::max<uint64_t>(m_dirtyEnd, d + 1);
      }
    }
  } else {
    m_modelMatrices.clear();
    m_previousModelMatrices.clear();
    m_moving.clear();
    m_dynamicItems.clear();
    m_batches.clear();
    m_pairs.clear();
    m_clusterInstances.clear();
    if (m_batchTable.empty()) m_batchTable.resize(256);
    std::fill(m_batchTable.begin(), m_batchTable.end(), BatchSlot{});
    for (size_t i = 0; i < n; ++i) {
      const DrawItem& item = m_candidates[i];
      if (!item.shown) continue;
      const auto d = static_cast<uint32_t>(m_drawItems.size());
      m_drawItems.push_back(item);
      m_modelMatrices.push_back(*item.world);
      m_previousModelMatrices.push_back(m_tuplePrevious[i]);
      m_moving.push_back(m_tupleMoving[i]);
      if (item.lod > 0) ++m_stats.lod_reduced;
      // Dynamic items keep their matrix slot but are listed singly and not batched.
      if (item.dynamic) {
        m_dynamicItems.push_back(d);
        continue;
      }
      for (const MeshPrimitive& primitive : *item.primitives) {
        if (!primitive.first || Blended(primitive.second.get())) continue;
        const Mesh* mesh = primitive.first.get();
        if (m_settings.virtual_geometry && mesh->HasClusters() && !mesh->keep_previous_positions) {
          m_clusterInstances.push_back({primitive.first, primitive.second.get(), d});
        } else {
          InsertBatch(mesh, primitive.second.get(), Mirrored(*item.world));
        }
      }
    }
  }

  if (m_frameCounter % 120 == 0) {
    for (MotionRecord& record : m_motionTable) {
      // Frees records of entities not seen this frame. One that returns loses only its count of
      // still frames, since its old matrix would be too old to use anyway.
      if (record.stamp != m_frameCounter) record = {kFreeEntity, glm::mat4(0.0f), 0, 0, 0};
    }
  }

  // A counting sort that gives each batch one contiguous run of items. Counts of 2, 3 and 1 give
  // first values of 0, 2 and 5.
  if (!m_itemsUnchanged) {
    for (Batch& batch : m_batches) batch.count = 0;
    for (uint64_t pair : m_pairs) ++m_batches[pair >> 32].count;
    uint32_t start = 0;
    for (Batch& batch : m_batches) {
      batch.first = start;
      start += batch.count;
      // Reset to serve as the write position in the loop below, which brings it back to the full
      // count.
      batch.count = 0;
    }
    m_batchInstances.resize(m_pairs.size());
    for (uint64_t pair : m_pairs) {
      Batch& batch = m_batches[pair >> 32];
      m_batchInstances[batch.first + batch.count++] = static_cast<uint32_t>(pair & 0xFFFFFFFFu);
    }
    m_batchOrder.resize(m_batches.size());
    for (uint32_t b = 0; b < m_batches.size(); ++b) m_batchOrder[b] = b;
    // Sorts indices and leaves the batches in place, because the pairs and the table refer to them
    // by number. Batches with the same material, then the same mesh, end up side by side.
    std::sort(m_batchOrder.begin(), m_batchOrder.end(), [&](uint32_t a, uint32_t b) {
      const uint64_t ma = Address(m_batches[a].material), mb = Address(m_batches[b].material);
      if (ma != mb) return ma < mb;
      if (m_batches[a].mesh != m_batches[b].mesh) return Address(m_batches[a].mesh) < Address(m_batches[b].mesh);
      return m_batches[a].mirrored < m_batches[b].mirrored;
    });
  }
}

}  // namespace qs
