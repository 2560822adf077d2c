// GPU meshes: the shared vertex, index and morph pools every draw reads by offsets, the deforming
// meshes' per-frame uploads, and the renderer's two buffer-growth rules. Main thread only.
#include <algorithm>
#include <cstring>

#include "render/Mesh.h"
#include "vk/MemoryBarrier.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {

// Packs mesh data into pools that grow by appending, and keeps each mesh's offsets in a GpuMesh
// record. MeshFor uploads a mesh on first request and returns the stored record afterwards;
// UploadDeforming later rewrites the ranges of meshes whose revision changed. Growing a pool
// copies its used part to the same offsets, so records made earlier stay valid. The pool counters
// advance only after a successful append, and a replaced buffer is released through the context's
// deferred queue because frames in flight may still use it.
constexpr uint64_t kVertexBytes = sizeof(Vertex);
constexpr uint64_t kMinPoolBytes = 4194304;
constexpr uint64_t kMinStagingBytes = 1048576;
// Pools are written by uploads and are read as the source when they are copied into a larger one.
constexpr VkBufferUsageFlags kPoolCopies = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// The lambda owns a copy of the handles while the caller's buffer is emptied at once, so the
// caller can store a new one in it without releasing the old twice.
void DeferDestroy(vk::Context& c, vk::Buffer& buffer) {
  if (!buffer.buffer && !buffer.allocation) return;
  vk::Context* context = &c;
  vk::Buffer old = buffer;
  c.Defer([context, old]() mutable { context->DestroyBuffer(old); });
  buffer = vk::Buffer{};
}

}  // namespace

// Replaces a buffer that is too small with one half as large again, 4096 bytes at least: asking
// for 10000 gives 15000. Old contents are not copied and no descriptor is written, so callers
// refill the buffer and bind it themselves.
void VkRenderer::Core::EnsureBuffer(vk::Buffer& buffer, uint64_t size, uint32_t usage, bool hostVisible) {
  if (!m_context) return;
  if (buffer.buffer && buffer.size >= size) return;
  DeferDestroy(*m_context, buffer);
  buffer = m_context->CreateBuffer(std::max(size + size / 2, uint64_t(4096)), usage, hostVisible);
}

// Doubles the requested size and, unlike EnsureBuffer, gives up the old buffer only once the new
// one exists. After a failure the buffer is still too small, so callers must check its size before
// relying on it. Contents are not carried over.
void VkRenderer::Core::Grow(vk::Buffer& buffer, uint64_t size, uint32_t binding) {
  if (!m_context || size <= buffer.size) return;
  vk::Buffer grown = m_context->CreateBuffer(
      2 * size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  if (!grown.buffer) return;  // logged by the context; the old buffer stays
  DeferDestroy(*m_context, buffer);
  buffer = grown;
  // All ones means the buffer has no place in set 0, so no wait or descriptor write is needed.
  if (binding == 0xFFFFFFFFu) return;
  // set 0's buffer bindings are not update-after-bind: nothing may be reading the sets we rewrite
  vkDeviceWaitIdle(m_context->device);
  // Only the current slot's sets are rewritten, so a buffer passed with a binding must belong to
  // that slot.
  PerFrame& slot = m_slots[m_context->currentFrame];
  for (VkDescriptorSet set : {slot.setA, slot.setB})
    WriteDescriptor(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer.buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                    VK_IMAGE_LAYOUT_UNDEFINED);
}

void VkRenderer::Core::UploadRecords(vk::Buffer& buffer, const std::vector<vk::GpuLight>& records) {
  if (!m_context) return;
  // An empty list still gets one zeroed record, so there is a real buffer to bind.
  const uint64_t bytes = std::max<uint64_t>(records.size(), 1) * sizeof(vk::GpuLight);
  EnsureBuffer(buffer, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
  if (!buffer.mapped) return;
  if (records.empty())
    std::memset(buffer.mapped, 0, sizeof(vk::GpuLight));
  else
    std::memcpy(buffer.mapped, records.data(), records.size() * sizeof(vk::GpuLight));
  vmaFlushAllocation(m_context->allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
}

bool VkRenderer::Core::GrowPool(vk::Buffer& pool, uint64_t used, uint64_t adding, uint64_t stride, VkBufferUsageFlags usage,
                          bool setZeroBinding) {
  vk::Context& c = *m_context;
  const uint64_t need = (used + adding) * stride;
  if (pool.buffer && pool.size >= need) return true;
  vk::Buffer grown = c.CreateBuffer(std::max(2 * need, kMinPoolBytes), usage | kPoolCopies, false);
  if (!grown.buffer) return false;  // the context logged it; the old pool stays
  // Only the used elements are copied; a first allocation has nothing to carry over.
  if (pool.buffer && used > 0) {
    c.Immediate([&](VkCommandBuffer cmd) {
      VkBufferCopy region{0, 0, used * stride};
      vkCmdCopyBuffer(cmd, pool.buffer, grown.buffer, 1, &region);
    });
  }
  DeferDestroy(c, pool);
  pool = grown;
  if (setZeroBinding) {
    // binding 21 is not update-after-bind and the other slot may be in flight
    vkDeviceWaitIdle(c.device);
    // The pool is shared by the frame slots, so every slot's sets must name the new buffer.
    for (PerFrame& slot : m_slots)
      for (VkDescriptorSet set : {slot.setA, slot.setB})
        WriteDescriptor(set, vk::kBindMorphs, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, pool.buffer, VK_NULL_HANDLE,
                        VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED);
  }
  return true;
}

// Returns the index of the first record, not a byte offset, or -1 when the pool can't grow. With
// 500 records present, adding 120 returns 500, writes at byte 8000 and leaves the count at 620.
int64_t VkRenderer::Core::AppendMorphs(const std::vector<glm::vec4>& records) {
  if (!GrowPool(m_morphs, m_morphCount, records.size(), sizeof(glm::vec4), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true))
    return -1;
  m_context->Upload(m_morphs, records.data(), records.size() * sizeof(glm::vec4), m_morphCount * sizeof(glm::vec4));
  const int64_t first = static_cast<int64_t>(m_morphCount);
  m_morphCount += records.size();
  return first;
}

VkRenderer::Core::GpuMesh* VkRenderer::Core::MeshFor(const std::shared_ptr<Mesh>& mesh) {
  if (!mesh || !m_context) return nullptr;
  auto known = m_meshes.find(mesh.get());
  if (known != m_meshes.end()) return &known->second;

  vk::Context& c = *m_context;
  const Mesh& m = *mesh;
  // Room is reserved for the cluster indices behind the mesh's own, though only the mesh's own are
  // uploaded below.
  const uint64_t indexTotal = m.indices.size() + m.cluster_indices.size();
  // If either pool fails to grow, no counter has moved and no record exists, so a later call
  // starts over at the same offsets.
  if (!GrowPool(m_vertices, m_vertexCount, m.vertices.size(), kVertexBytes,
                VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false) ||
      !GrowPool(m_indices, m_indexCount, indexTotal, sizeof(uint32_t), VK_BUFFER_USAGE_INDEX_BUFFER_BIT, false))
    return nullptr;
  c.Upload(m_vertices, m.vertices.data(), m.vertices.size() * kVertexBytes, m_vertexCount * kVertexBytes);
  c.Upload(m_indices, m.indices.data(), m.indices.size() * sizeof(uint32_t), m_indexCount * sizeof(uint32_t));

  GpuMesh record;
  record.firstIndex = static_cast<uint32_t>(m_indexCount);
  record.indexCount = static_cast<uint32_t>(m.indices.size());
  record.baseVertex = static_cast<int32_t>(m_vertexCount);
  record.mesh = mesh;
  record.revision = m.revision;
  if (m.keep_previous_positions) m_deforming.push_back(mesh.get());
  RegisterClusters(record, m);
  if (m.morph_target_count > 0 && !m.morph_deltas.empty()) {
    int64_t base = AppendMorphs(m.morph_deltas);
    if (base >= 0) record.morphBase = static_cast<uint32_t>(base);
  }
  if (m.keep_previous_positions && !m.vertices.empty()) {
    std::vector<glm::vec4> positions;
    positions.reserve(m.vertices.size());
    for (const Vertex& v : m.vertices) positions.emplace_back(v.position, 1.0f);
    int64_t base = AppendMorphs(positions);
    if (base >= 0) record.prevBase = static_cast<int32_t>(base);
    // Nothing is pending yet: the stored previous positions equal the vertices just uploaded, so
    // the mesh starts without motion.
    m_previous[mesh.get()] = PreviousPositions{std::move(positions), false};
  }
  // Advanced only now, because the uploads and the record above use the old counts as the mesh's
  // starting offsets.
  m_vertexCount += m.vertices.size();
  m_indexCount += indexTotal;
  return &m_meshes.emplace(mesh.get(), std::move(record)).first->second;
}

// Works in two passes: the first adds up the bytes so that the staging buffer can be sized once,
// the second fills it and collects copy regions. Uploading nothing returns before any barrier is
// recorded.
void VkRenderer::Core::UploadDeforming(VkCommandBuffer cmd, PerFrame& slot) {
  if (!m_context || m_deforming.empty()) return;
  vk::Context& c = *m_context;
  uint64_t total = 0;
  for (const Mesh* mesh : m_deforming) {
    auto record = m_meshes.find(mesh);
    if (record == m_meshes.end()) continue;
    const bool changed = record->second.revision != mesh->revision;
    if (changed) total += mesh->vertices.size() * kVertexBytes;
    auto previous = m_previous.find(mesh);
    if (previous != m_previous.end() && (changed || previous->second.pending))
      total += previous->second.positions.size() * sizeof(glm::vec4);
  }
  if (total == 0) return;
  if (slot.deformStaging.size < total) {
    c.DestroyBuffer(slot.deformStaging);  // the slot's earlier work has finished
    slot.deformStaging = c.CreateBuffer(std::max(2 * total, kMinStagingBytes), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    // No revision has been updated yet, so the same changes are found again next frame.
    if (!slot.deformStaging.mapped) return;
  }

  auto* bytes = static_cast<uint8_t*>(slot.deformStaging.mapped);
  uint64_t offset = 0;
  std::vector<VkBufferCopy> toVertices, toMorphs;
  for (const Mesh* mesh : m_deforming) {
    auto found = m_meshes.find(mesh);
    if (found == m_meshes.end()) continue;
    GpuMesh& record = found->second;
    const bool changed = record.revision != mesh->revision;
    auto previous = m_previous.find(mesh);
    // Previous positions go up before they are refreshed. When a mesh moves from A to B, this
    // frame sends A as previous and B as vertices, then stores B as pending. If it stays still,
    // the next frame sends B as previous, which brings its motion to zero, and the frame after
    // sends nothing.
    if (previous != m_previous.end() && record.prevBase >= 0 && (changed || previous->second.pending)) {
      PreviousPositions& p = previous->second;
      const uint64_t size = p.positions.size() * sizeof(glm::vec4);
      std::memcpy(bytes + offset, p.positions.data(), size);
      toMorphs.push_back({offset, uint64_t(record.prevBase) * sizeof(glm::vec4), size});
      offset += size;
      p.pending = changed;
      if (changed && p.positions.size() == mesh->vertices.size()) {
        for (size_t i = 0; i < p.positions.size(); ++i) p.positions[i] = glm::vec4(mesh->vertices[i].position, 1.0f);
      }
    }
    if (changed) {
      const uint64_t size = mesh->vertices.size() * kVertexBytes;
      std::memcpy(bytes + offset, mesh->vertices.data(), size);
      toVertices.push_back({offset, uint64_t(record.baseVertex) * kVertexBytes, size});
      offset += size;
      record.revision = mesh->revision;
    }
  }
  vmaFlushAllocation(c.allocator, slot.deformStaging.allocation, 0, offset);

  // Earlier work may still use these pool ranges, so it must finish before the copies overwrite
  // them.
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
          VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
  // Vulkan doesn't allow a copy with zero regions, so each copy is guarded.
  if (!toVertices.empty())
    vkCmdCopyBuffer(cmd, slot.deformStaging.buffer, m_vertices.buffer, uint32_t(toVertices.size()), toVertices.data());
  if (!toMorphs.empty())
    vkCmdCopyBuffer(cmd, slot.deformStaging.buffer, m_morphs.buffer, uint32_t(toMorphs.size()), toMorphs.data());
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
          VK_ACCESS_2_MEMORY_READ_BIT);
}

}  // namespace qs
