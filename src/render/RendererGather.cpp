// Gathering: the scene's shown entities become draw items, their matrix history and, when the set of
// items changed since the last frame, the instanced batches of static (mesh, material) pairs.
#include "render/Renderer.h"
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

constexpr size_t kGatherChunk = 256;
constexpr uint32_t kFreeEntity = 0xFFFFFFFFu;
constexpr uint64_t kMeshMix = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMaterialMix = 0xC2B2AE3D27D4EB4Full;
constexpr int32_t kStillFrames = 30;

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

uint32_t AtomicAddFetch(uint32_t& counter, uint32_t n) {
  return std::atomic_ref<uint32_t>(counter).fetch_add(n, std::memory_order_seq_cst) + n;
}

Renderer::Renderer() : m_rayScene(std::make_unique<RayScene>()), m_particles(std::make_unique<ParticleGpuState>()) {}

void Renderer::InvalidateRayScene() {
  m_rayScene->Clear();
  ForgetClusters();
  last_signatures.clear();
}

uint32_t Renderer::FindBatchSlot(const Mesh* mesh, const Material* material) const {
  const uint64_t h = (Address(mesh) * kMeshMix) ^ (Address(material) * kMaterialMix);
  const uint64_t mask = batch_table.size() - 1;
  uint64_t slot = (h ^ (h >> 31)) & mask;
  while (batch_table[slot].number != 0 &&
         !(batch_table[slot].mesh == mesh && batch_table[slot].material == material)) {
    slot = (slot + 1) & mask;
  }
  return static_cast<uint32_t>(slot);
}

void Renderer::InsertBatch(const Mesh* mesh, const Material* material) {
  uint32_t slot = FindBatchSlot(mesh, material);
  if (batch_table[slot].number == 0) {
    if (batch_table.size() < 2 * batches.size() + 2) {
      // Doubling keeps every batch's number, so the pairs already listed stay right.
      batch_table.assign(batch_table.size() * 2, BatchSlot{});
      for (size_t b = 0; b < batches.size(); ++b) {
        const uint32_t s = FindBatchSlot(batches[b].mesh, batches[b].material);
        batch_table[s] = {batches[b].mesh, batches[b].material, static_cast<uint32_t>(b + 1)};
      }
      slot = FindBatchSlot(mesh, material);
    }
    batches.push_back({mesh, material, 0, 0});
    batch_table[slot] = {mesh, material, static_cast<uint32_t>(batches.size())};
  }
  const uint64_t item = model_matrices.size() - 1;
  m_pairs.push_back(item | (static_cast<uint64_t>(batch_table[slot].number - 1) << 32));
}

void Renderer::GatherTuples(Scene& scene, const Camera& camera, size_t begin, size_t end, float lodScale) {
  const Registry& registry = scene.registry;
  for (size_t i = begin; i < end; ++i) {
    const GatherTuple& tuple = m_tuples[i];
    const Entity e{tuple.entity};
    const glm::mat4& world = *tuple.world;
    const MeshRenderer& renderer = *tuple.renderer;
    const bool skinned = registry.AllOf<Skin>(e);
    const bool dynamic = skinned || registry.AnyOf<MorphWeights, Deforming>(e);

    MotionRecord& motion = motion_table[EntityIndex(e)];
    const bool firstSeen = motion.entity != tuple.entity;
    if (firstSeen) motion = {tuple.entity, glm::mat4(0.0f), 0, 0, 0};
    // A new record's stamp 0 would pass for "seen last frame" on frame 1.
    const glm::mat4 previous = !firstSeen && motion.stamp + 1 == frame_counter ? motion.last : world;
    motion.stamp = frame_counter;
    if (MatrixChanged(world, motion.last) || dynamic) {
      motion.last = world;
      motion.still_frames = 0;
    } else if (motion.still_frames < kStillFrames && ++motion.still_frames == kStillFrames) {
      motion.still_id = AtomicAddFetch(still_id_counter, 1);
    }
    m_tuplePrevious[i] = previous;
    m_tupleMoving[i] = dynamic || motion.still_frames < 2;

    ItemSignature& signature = signatures[i];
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
    item.has_box = !skinned && hi.x >= lo.x;
    if (item.has_box) {
      const glm::vec3 centre = (lo + hi) * 0.5f;
      const glm::vec3 half = (hi - lo) * 0.5f;
      item.box_centre = glm::vec3(world * glm::vec4(centre, 1.0f));
      for (int k = 0; k < 3; ++k) {
        item.box_half[k] = std::abs(world[0][k]) * half.x + std::abs(world[1][k]) * half.y +
                           std::abs(world[2][k]) * half.z;
      }
    } else {
      item.box_centre = glm::vec3(0.0f);
      item.box_half = glm::vec3(0.0f);
    }
    if (settings.lods && item.has_box && !dynamic && !renderer.lods.empty()) {
      const float radius = glm::length(item.box_half);
      const float distance = glm::length(item.box_centre - camera.position);
      const float screen = radius * lodScale / camera.ViewHeightAt(std::max(0.001f, distance));
      for (size_t k = 0; k < renderer.lods.size() && screen < renderer.lods[k].screen_size; ++k) {
        item.primitives = &renderer.lods[k].primitives;
        item.lod = static_cast<uint8_t>(std::min<size_t>(k + 1, 255));
      }
    }
    uint64_t hash = 0;
    for (const MeshPrimitive& primitive : *item.primitives) {
      const uint64_t z = (Address(primitive.second.get()) * kMaterialMix) ^ (Address(primitive.first.get()) * kMeshMix);
      const uint64_t t = Blended(primitive.second.get()) ? 1 : 0;
      hash = (hash ^ (z >> 31) ^ t ^ z) * 0x100000001B3ull;
    }
    signature = {tuple.entity, item.primitives, hash,
                 static_cast<uint8_t>(1 | (dynamic ? 2 : 0) | (item.transparent ? 4 : 0))};
  }
}

void Renderer::Gather(Scene& scene, const Camera& camera) {
  m_frameScene = &scene;
  draw_items.clear();
  m_tuples.clear();
  uint32_t largest = 0;
  scene.registry.View<WorldTransform, MeshRenderer>().Each([&](Entity e, WorldTransform& wt, MeshRenderer& mr) {
    m_tuples.push_back({static_cast<uint32_t>(e), &wt.world, &mr});
    largest = std::max(largest, EntityIndex(e));
  });
  const size_t n = m_tuples.size();
  if (n > 0 && largest >= motion_table.size())
    motion_table.resize(std::max<size_t>(largest + 1, 2 * motion_table.size()));
  m_candidates.resize(n);
  m_tuplePrevious.resize(n);
  m_tupleMoving.resize(n);
  signatures.resize(n);
  const float lodScale = 2.0f / std::max(0.01f, settings.lod_bias);
  JobPool::Instance().ParallelFor(n, kGatherChunk, [&](size_t begin, size_t end) {
    GatherTuples(scene, camera, begin, end, lodScale);
  });

  items_unchanged = signatures == last_signatures;
  std::swap(signatures, last_signatures);

  if (items_unchanged) {
    dirty_first = UINT64_MAX;
    dirty_end = 0;
    moving.assign(model_matrices.size(), 0);
    for (size_t i = 0; i < n; ++i) {
      if (!m_candidates[i].shown) continue;
      const size_t d = draw_items.size();
      draw_items.push_back(m_candidates[i]);
      if (m_candidates[i].lod > 0) ++m_stats.lod_reduced;
      if (m_tupleMoving[i] && d < model_matrices.size()) {
        model_matrices[d] = *m_candidates[i].world;
        previous_model_matrices[d] = m_tuplePrevious[i];
        moving[d] = 1;
        dirty_first = std::min<uint64_t>(dirty_first, d);
        dirty_end = std::max<uint64_t>(dirty_end, d + 1);
      }
    }
  } else {
    model_matrices.clear();
    previous_model_matrices.clear();
    moving.clear();
    dynamic_items.clear();
    batches.clear();
    m_pairs.clear();
    cluster_instances.clear();
    if (batch_table.empty()) batch_table.resize(256);
    std::fill(batch_table.begin(), batch_table.end(), BatchSlot{});
    for (size_t i = 0; i < n; ++i) {
      const DrawItem& item = m_candidates[i];
      if (!item.shown) continue;
      const auto d = static_cast<uint32_t>(draw_items.size());
      draw_items.push_back(item);
      model_matrices.push_back(*item.world);
      previous_model_matrices.push_back(m_tuplePrevious[i]);
      moving.push_back(m_tupleMoving[i]);
      if (item.lod > 0) ++m_stats.lod_reduced;
      if (item.dynamic) {
        dynamic_items.push_back(d);
        continue;
      }
      for (const MeshPrimitive& primitive : *item.primitives) {
        if (!primitive.first || Blended(primitive.second.get())) continue;
        const Mesh* mesh = primitive.first.get();
        if (settings.virtual_geometry && mesh->HasClusters() && !mesh->keep_previous_positions) {
          cluster_instances.push_back({primitive.first, primitive.second.get(), d});
        } else {
          InsertBatch(mesh, primitive.second.get());
        }
      }
    }
  }

  if (frame_counter % 120 == 0) {
    for (MotionRecord& record : motion_table) {
      if (record.stamp != frame_counter) record = {kFreeEntity, glm::mat4(0.0f), 0, 0, 0};
    }
  }

  if (!items_unchanged) {
    for (Batch& batch : batches) batch.count = 0;
    for (uint64_t pair : m_pairs) ++batches[pair >> 32].count;
    uint32_t start = 0;
    for (Batch& batch : batches) {
      batch.first = start;
      start += batch.count;
      batch.count = 0;
    }
    batch_instances.resize(m_pairs.size());
    for (uint64_t pair : m_pairs) {
      Batch& batch = batches[pair >> 32];
      batch_instances[batch.first + batch.count++] = static_cast<uint32_t>(pair & 0xFFFFFFFFu);
    }
    batch_order.resize(batches.size());
    for (uint32_t b = 0; b < batches.size(); ++b) batch_order[b] = b;
    std::sort(batch_order.begin(), batch_order.end(), [&](uint32_t a, uint32_t b) {
      const uint64_t ma = Address(batches[a].material), mb = Address(batches[b].material);
      if (ma != mb) return ma < mb;
      return Address(batches[a].mesh) < Address(batches[b].mesh);
    });
  }
}

}  // namespace qs
