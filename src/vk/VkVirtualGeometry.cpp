// Virtual geometry on the renderer: clusters registered with their meshes, uploaded when changed,
// the frame's jobs, the culling dispatches and the two-phase occlusion. The GPU picks the clusters;
// the CPU only tests each instance against each set's view. Main thread only.
#include <algorithm>
#include <cstring>

#include "app/core/Camera.h"
#include "app/core/Log.h"
#include "render/Mesh.h"
#include "vk/MemoryBarrier.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {

constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
constexpr VkBufferUsageFlags kDeviceData = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
constexpr VkBufferUsageFlags kIndirect = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT |
                                         VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;

// Vulkan doesn't allow a buffer of size zero, so empty data is passed over. The second check
// covers a buffer that ensure couldn't make.
void UploadClusterData(vk::Context& c, vk::Buffer& buffer, const void* data, uint64_t bytes,
                       const std::function<void(vk::Buffer&, uint64_t)>& ensure) {
  if (bytes == 0) return;
  ensure(buffer, bytes);
  if (buffer.buffer) c.Upload(buffer, data, bytes, 0);
}

// Words of the commands buffer: runs of every job; with mesh shaders the cluster numbers come
// first and the same clusters' indexed draws after them.
uint64_t CommandWords(uint32_t total, uint32_t runs, bool mesh) {
  return uint64_t(total) * runs * (mesh ? 1 + vk::kVgCommandWords : vk::kVgCommandWords);
}

}  // namespace


// Checks everything before it uploads or appends anything, so a refused mesh leaves no trace in
// the shared arrays and TakeVirtual later turns it down. The record's index range and base vertex
// must be set already, as the clusters are placed by them.
void VkRenderer::Core::RegisterClusters(GpuMesh& record, const Mesh& mesh) {
  if (!m_context || !mesh.HasClusters() || !mesh.clusters || mesh.keep_previous_positions) return;
  // Registering again would append the same clusters a second time.
  if (m_vg.meshes.count(&mesh)) return;
  const std::vector<VgCluster>& list = *mesh.clusters;
  const size_t count = std::min(mesh.cluster_count, list.size());
  for (size_t k = 0; k < count; ++k) {
    // Added in 64 bits because a huge first index could wrap around and pass: 4,294,967,295 + 3 is
    // 2 in 32 bits. The count must be whole triangles.
    const uint64_t end = uint64_t(list[k].info.x) + list[k].info.y;
    if (end > mesh.cluster_indices.size() || list[k].info.y % 3 != 0) {
      Log("warn ", "Virtual geometry: cluster %zu's indices lie outside the mesh's; drawn without clusters", k);
      return;
    }
  }
  for (uint32_t index : mesh.cluster_indices)
    if (index >= mesh.vertices.size()) {
      Log("warn ", "Virtual geometry: a cluster index past the mesh's %zu vertices; drawn without clusters",
          mesh.vertices.size());
      return;
    }
  // the cluster indices follow the mesh's own in the pool, where MeshFor left room for them
  const uint32_t p = record.firstIndex + record.indexCount;
  m_context->Upload(m_indices, mesh.cluster_indices.data(), mesh.cluster_indices.size() * sizeof(uint32_t),
                    uint64_t(p) * sizeof(uint32_t));
  vk::VgMeshEntry entry;
  entry.firstCluster = static_cast<uint32_t>(m_vg.clusters.size());
  entry.clusterCount = static_cast<uint32_t>(count);
  record.firstCluster = entry.firstCluster;
  const bool meshlets = m_config.meshShaderVg;
  for (size_t k = 0; k < count; ++k) {
    VgCluster c = list[k];
    // Mesh shaders need each cluster's own vertex list and its triangles as small numbers into
    // that list, so both are built here from the cluster's plain indices.
    if (meshlets) {
      const uint32_t firstLocal = static_cast<uint32_t>(m_vg.localVertices.size());
      const uint32_t firstTriangle = static_cast<uint32_t>(m_vg.localTriangles.size());
      const uint32_t triangles = c.info.y / 3;
      for (uint32_t t = 0; t < triangles; ++t) {
        uint32_t word = 0;
        for (uint32_t j = 0; j < 3; ++j) {
          const uint32_t absolute = uint32_t(record.baseVertex) + mesh.cluster_indices[c.info.x + 3 * t + j];
          // Fetched again for each corner because push_back may move the array. Starting at
          // firstLocal keeps the search, and so the numbering, within this cluster.
          auto begin = m_vg.localVertices.begin() + firstLocal;
          auto found = std::find(begin, m_vg.localVertices.end(), absolute);
          // When the vertex is new, found is the end, so this is already the place push_back will
          // give it. It must be worked out before the push, which can invalidate found.
          const uint32_t local = static_cast<uint32_t>(found - begin);
          if (found == m_vg.localVertices.end()) m_vg.localVertices.push_back(absolute);
          // Three 8-bit numbers to a word: corners 3, 4 and 7 pack as 3 + 4 * 256 + 7 * 65,536 =
          // 459,779. Numbers above 255 wouldn't fit, but a cluster with that many vertices is over
          // the limit checked below.
          word |= (local & 0xFFu) << (8 * j);
        }
        m_vg.localTriangles.push_back(word);
      }
      const uint32_t vertices = static_cast<uint32_t>(m_vg.localVertices.size()) - firstLocal;
      if (vertices > vk::kVgMeshVertices) {
        Log("warn ", "Virtual geometry: a cluster with %u vertices (mesh shaders take 64)", vertices);
        // One cluster over the limit sends the whole mesh down the indirect path, since the flag
        // belongs to the mesh's entry.
        entry.overLimit = true;  // a mesh shader would write past its outputs: drawn indirectly
      }
      if (triangles > vk::kVgMeshTriangles) entry.overLimit = true;
      // Added for clusters over the limit too: meshlets and clusters share their numbering, and
      // UploadVirtualClusters turns mesh shaders off if the two differ in length.
      m_vg.meshlets.emplace_back(firstLocal, vertices, firstTriangle, triangles);
    }
    // From mesh-relative to a place in the shared index pool: with p = 900, a cluster starting at
    // 30 now starts at 930. This has to come after the meshlet loop, which still reads the mesh's
    // own array by the old value.
    c.info.x += p;
    m_vg.clusters.push_back(c);
  }
  m_vg.meshes[&mesh] = entry;
  m_vg.changed = true;
}

// Returns false when the caller has to draw the mesh the ordinary way. Skinned, morphed and
// otherwise deforming draws are refused, as are stereo, camera cutouts and devices without counted
// draws. Taking a draw just queues it; StartVirtualGeometry turns the queue into jobs.
bool VkRenderer::Core::TakeVirtual(const DrawRecord& d, const Mesh& mesh, const GpuMesh& gpu, bool stereo, bool deforms) {
  if (!m_context || !m_settings.virtual_geometry || stereo || !m_context->countedDraws) return false;
  if (d.jointBase >= 0 || d.morphRecord >= 0 || d.cameraCutout || deforms) return false;
  auto found = m_vg.meshes.find(&mesh);
  if (found == m_vg.meshes.end() || found->second.clusterCount == 0) return false;
  vk::VgDraw v;
  v.firstCluster = found->second.firstCluster;
  v.clusterCount = found->second.clusterCount;
  v.baseVertex = gpu.baseVertex;
  v.object = d.object;
  v.material = d.material;
  v.castsShadows = d.castsShadows;
  v.doubleSided = d.doubleSided;
  v.mirrored = d.mirrored;
  v.centre = d.centre;
  v.radius = d.radius;
  v.entity = d.entity;
  v.staticId = d.staticId;
  v.firstIndex = uint32_t(d.firstIndex);
  v.indexCount = uint32_t(d.indexCount);
  m_vg.draws.push_back(v);
  // Runs in parallel with draws, one flag to each, so anything that removes from one must remove
  // from the other.
  m_vg.drawIndirectOnly.push_back(found->second.overLimit);
  return true;
}

// Sends the whole arrays up again after any registration, not just the new tail, then clears the
// flag. Frames without new meshes cost no upload.
void VkRenderer::Core::UploadVirtualClusters() {
  vk::Context& c = *m_context;
  auto ensure = [&](vk::Buffer& buffer, uint64_t bytes) { EnsureBuffer(buffer, bytes, kDeviceData, false); };
  if (m_vg.changed) {
    UploadClusterData(c, m_vg.clusterBuffer, m_vg.clusters.data(), m_vg.clusters.size() * sizeof(VgCluster), ensure);
    if (m_config.meshShaderVg) {
      UploadClusterData(c, m_vg.meshletBuffer, m_vg.meshlets.data(), m_vg.meshlets.size() * sizeof(glm::uvec4), ensure);
      UploadClusterData(c, m_vg.localVertexBuffer, m_vg.localVertices.data(), m_vg.localVertices.size() * 4, ensure);
      UploadClusterData(c, m_vg.localTriangleBuffer, m_vg.localTriangles.data(), m_vg.localTriangles.size() * 4, ensure);
    }
    m_vg.changed = false;
  }
  // Worked out every frame, so the setting takes effect at once. The sizes must agree because a
  // cluster's number is also its meshlet's.
  m_vg.meshShaders = m_settings.mesh_shaders && m_config.meshShaderVg && !m_vg.clusters.empty() &&
                     m_vg.meshlets.size() == m_vg.clusters.size();
}

float VkRenderer::Core::VirtualThreshold() const { return vk::VgThreshold(m_config.tier.vgError, m_settings.vg_error); }

// Collects this slot's old statistics, uploads new clusters, builds the jobs, settles whether
// occlusion can run and records the first culling. It leaves m_vg.params, the jobs and the
// occlusion flag for OccludeVirtual, which must come later in the same frame.
void VkRenderer::Core::StartVirtualGeometry(VkCommandBuffer cmd, int slot, const Camera& camera, const glm::mat4& viewProj,
                                      const glm::mat4& jittered, VkExtent2D render, bool prepass) {
  if (!m_context) return;
  vk::Context& c = *m_context;
  m_vg.slot = slot & 1;
  vk::VgSlotBuffers& b = m_vg.slots[m_vg.slot];
  // the slot's statistics of two frames ago; its fence has passed
  if (b.statsPending && b.statsReadBack.mapped) {
    // Memory that isn't host-coherent must be invalidated before the CPU can see what the GPU
    // wrote.
    vmaInvalidateAllocation(c.allocator, b.statsReadBack.allocation, 0, VK_WHOLE_SIZE);
    const uint32_t* s = static_cast<const uint32_t*>(b.statsReadBack.mapped);
    m_stats.vg_clusters = s[0];
    m_stats.vg_triangles = s[1];
    m_stats.vg_occluded = s[2];
  }
  // Cleared whether or not it was read; only a copy recorded this frame sets it again, so old
  // numbers aren't taken for new.
  b.statsPending = false;
  m_stats.vg_mesh_supported = m_config.meshShaderVg;

  UploadVirtualClusters();
  m_stats.vg_mesh_shaders = m_vg.meshShaders;

  // jobs
  vk::VgSetViews views;
  views.camera = vk::FrustumPlanes(viewProj);
  // Takes no more cascades than there are planes, and a negative count becomes none: 4 planes with
  // a count of 3 give 3.
  views.cascades.assign(m_cascadePlanes.begin(), m_cascadePlanes.begin() + std::min<size_t>(m_cascadePlanes.size(), size_t(std::max(m_cascadeCount, 0))));
  views.lampTiles = !m_shadowTiles.empty();
  m_vg.jobs = vk::BuildVgJobs(m_vg.draws, views);
  vk::VgJobList& jobs = m_vg.jobs;
  m_stats.vg_instances = static_cast<uint32_t>(jobs.jobs.size());  // every set's
  m_vg.occlusion = m_settings.vg_occlusion && m_fixed.hzb && jobs.cameraJobs > 0 && !m_config.tiers.lean &&
                   !m_config.tiers.singleTarget && c.msaaSamples <= 1 && prepass;
  if (m_vg.occlusion) EnsureHzb(render);
  // Checked again after EnsureHzb, as either pyramid may have failed to allocate. Both are needed:
  // one holds last frame's depth while the other is built.
  m_vg.occlusion = m_vg.occlusion && m_hzb.image[0].image && m_hzb.image[1].image;
  // A frame without occlusion builds no pyramid, so the one held would be out of date when
  // occlusion comes back.
  if (!m_vg.occlusion) m_hzb.complete = false;
  m_hzb.occlusion = m_vg.occlusion;
  m_stats.vg_occlusion = m_vg.occlusion;
  if (jobs.jobs.empty()) return;

  vk::VgView v;
  v.position = camera.position;
  v.forward = camera.Forward();
  v.nearPlane = camera.near_plane;
  v.ortho = camera.ortho;
  v.renderHeight = float(render.height);
  v.viewHeightAtOne = camera.ortho ? camera.ortho_size : camera.ViewHeightAt(1.0f);
  v.threshold = VirtualThreshold();
  v.meshShaders = m_vg.meshShaders;
  v.camera = views.camera;
  v.cascades = views.cascades;
  v.viewProj = jittered;
  // Last frame's pyramid must be read with the matrix it was made with. Without a complete one the
  // current matrix fills the place, and the 0 in pyramid.w below marks the pyramid as not usable.
  v.lastViewProj = m_hzb.complete ? m_hzb.viewProj : jittered;
  if (m_vg.occlusion) {
    const vk::Image& last = m_hzb.image[m_hzb.index];
    v.pyramid = glm::vec4(float(last.width), float(last.height), float(last.mipLevels), m_hzb.complete ? 1.0f : 0.0f);
  }
  // With mesh shaders the cluster numbers fill the front of the commands buffer, so the indexed
  // draws start further in.
  v.indirectBase = m_vg.meshShaders ? vk::VgIndirectBase(jobs.commands, m_vg.occlusion) : 0;
  m_vg.params = vk::MakeVgParams(v);
  // With occlusion this is phase 1, tested against last frame's pyramid; without it a single phase
  // does all the work. The index names last frame's pyramid, and index ^ 1 the one this frame will
  // build.
  CullVirtual(cmd, m_vg.occlusion ? vk::kVgPhaseFirst : vk::kVgPhaseAll, m_vg.params, m_slots[m_vg.slot].objects.buffer,
              m_vg.occlusion ? m_hzb.image[m_hzb.index].view : VK_NULL_HANDLE,
              m_vg.occlusion ? m_hzb.image[m_hzb.index ^ 1].view : VK_NULL_HANDLE);
}

// Records one culling phase. The first or single phase sizes, fills and clears the slot's buffers;
// phase 2 reuses them untouched, because phase 1's commands and counts are still in use. Ends with
// a barrier that lets the draws and the statistics copy read the results.
void VkRenderer::Core::CullVirtual(VkCommandBuffer cmd, uint32_t phase, const vk::VgParams& params, VkBuffer objects,
                             VkImageView lastPyramid, VkImageView pyramid) {
  vk::Context& c = *m_context;
  const vk::VgJobList& jobs = m_vg.jobs;
  const uint32_t jobCount = static_cast<uint32_t>(jobs.jobs.size());
  if (!m_fixed.vgCull || jobCount == 0 || !m_vg.clusterBuffer.buffer || !objects) return;
  vk::VgSlotBuffers& b = m_vg.slots[m_vg.slot];
  const bool mesh = params.misc.z > 0.5f;
  // Phase 1 reserves room for both runs, since growing the buffers at phase 2 would lose the first
  // run.
  const uint32_t runs = phase == vk::kVgPhaseAll ? 1 : 2;
  // Each job has one 4-byte count a run, or three with mesh shaders: 10 jobs over two runs take 80
  // bytes, or 240.
  const uint64_t countBytes = uint64_t(jobCount) * runs * (mesh ? 3 : 1) * 4;
  if (phase != vk::kVgPhaseSecond) {
    // At least 20 bytes, the size of one indexed indirect command, so the buffer is never asked
    // for with size zero.
    EnsureBuffer(b.commands, std::max<uint64_t>(CommandWords(jobs.commands, runs, mesh) * 4, 20), kIndirect, false);
    EnsureBuffer(b.counts, countBytes, kIndirect, false);
    EnsureBuffer(b.stats, 16, kDeviceData | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
    EnsureBuffer(b.statsReadBack, 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    EnsureBuffer(b.jobs, uint64_t(jobCount) * sizeof(vk::VgJob), kStorage, true);
    EnsureBuffer(b.params, sizeof(vk::VgParams), kStorage, true);
    if (!b.commands.buffer || !b.counts.buffer || !b.stats.buffer || !b.jobs.mapped || !b.params.mapped) return;
    std::memcpy(b.jobs.mapped, jobs.jobs.data(), jobs.jobs.size() * sizeof(vk::VgJob));
    std::memcpy(b.params.mapped, &params, sizeof params);
    // The CPU's writes reach the GPU only after a flush where the memory isn't host-coherent.
    vmaFlushAllocation(c.allocator, b.jobs.allocation, 0, VK_WHOLE_SIZE);
    vmaFlushAllocation(c.allocator, b.params.allocation, 0, VK_WHOLE_SIZE);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
            VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // Zeroed once a frame, here and not in phase 2, so what phase 1 wrote is still there when the
    // statistics are copied.
    vkCmdFillBuffer(cmd, b.counts.buffer, 0, countBytes, 0);
    vkCmdFillBuffer(cmd, b.stats.buffer, 0, 16, 0);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
            VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  } else {
    // Phase 2 reads what phase 1 wrote and samples the pyramid just built, so all earlier work has
    // to finish and become visible first.
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
            VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  }

  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = m_slots[m_vg.slot].pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &m_layouts.vgCull;
  // Each phase gets a set of its own: phase 1's is already bound in the recorded commands and
  // can't be rewritten.
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(c.device, &alloc, &set) != VK_SUCCESS) {
    Log("warn ", "Vulkan: no descriptor set for the virtual-geometry culling");
    return;
  }
  // The order is the binding order, 0 to 6; the two pyramids follow at 7 and 8.
  const VkBuffer buffers[7] = {m_vg.clusterBuffer.buffer, b.jobs.buffer, objects, b.commands.buffer,
                               b.counts.buffer, b.params.buffer, b.stats.buffer};
  for (uint32_t i = 0; i < 7; ++i)
    WriteDescriptor(set, i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffers[i], VK_NULL_HANDLE, VK_NULL_HANDLE,
                    VK_IMAGE_LAYOUT_UNDEFINED);
  // without occlusion the program never samples: any sampled image will do
  const VkImageView images[2] = {lastPyramid, pyramid};
  for (uint32_t i = 0; i < 2; ++i) {
    // The layout given must be the one the image is really in: shader-read for the lightmap
    // standing in, general for the pyramids.
    const bool placeholder = images[i] == VK_NULL_HANDLE;
    WriteDescriptor(set, 7 + i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                    placeholder ? m_lightmap.view : images[i], m_samplers.nearestClamp,
                    placeholder ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_GENERAL);
  }
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_fixed.vgCull);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_layouts.vgCullPipe, 0, 1, &set, 0, nullptr);
  const bool second = phase == vk::kVgPhaseSecond;
  // Phase 2 handles just the camera's jobs and takes them as the first cameraJobs rows, so the
  // list must keep them at the front.
  const uint32_t rows = second ? jobs.cameraJobs : jobCount;
  const uint32_t widest = second ? jobs.widestCamera : jobs.widest;
  for (const vk::VgBatch& batch : vk::VgBatches(rows)) {
    const vk::VgCullPush push{batch.offset, phase, jobs.commands, jobCount};
    vkCmdPushConstants(cmd, m_layouts.vgCullPipe, vk::kPushStages, 0,
                       sizeof push, &push);
    // Each row is a job and each group covers 64 of its clusters, so the width is set by the
    // longest job: 130 clusters need 3 groups. Shorter jobs get the same width.
    vkCmdDispatch(cmd, std::max(1u, (widest + 63) / 64), batch.rows, 1);
  }
  VkAccessFlags2 reads = VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT;
  VkPipelineStageFlags2 stages = VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT;
  if (mesh && c.meshShader) {  // the stage exists only where the feature is on
    reads |= VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
    stages |= VK_PIPELINE_STAGE_2_MESH_SHADER_BIT_EXT;
  }
  // The copy stage is included because the statistics are copied next, either here or by
  // OccludeVirtual when no pyramid could be built.
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
          stages | VK_PIPELINE_STAGE_2_COPY_BIT, reads | VK_ACCESS_2_TRANSFER_READ_BIT);
  if (phase == vk::kVgPhaseFirst) return;  // the statistics wait for phase 2
  VkBufferCopy region{0, 0, 16};
  vkCmdCopyBuffer(cmd, b.stats.buffer, b.statsReadBack.buffer, 1, &region);
  b.statsPending = true;
}

// Expects phase 1's clusters already in the depth image, in its attachment layout. Builds this
// frame's pyramid from that depth, culls again against it and draws the clusters this brings back
// into the same depth. The early returns come before any barrier, so the image's layout is
// unchanged by them.
void VkRenderer::Core::OccludeVirtual(VkCommandBuffer cmd, VkExtent2D render) {
  if (!m_context || !m_vg.occlusion || m_vg.jobs.cameraJobs == 0) return;
  vk::Image& depth = m_targets.sceneDepth;
  if (!depth.image) return;
  constexpr VkPipelineStageFlags2 kDepthStages =
      VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
  vk::ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                   kDepthStages, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
  const bool built = BuildHzb(cmd, render);
  const int last = m_hzb.index, current = m_hzb.index ^ 1;
  if (built) {
    CullVirtual(cmd, vk::kVgPhaseSecond, m_vg.params, m_slots[m_vg.slot].objects.buffer, m_hzb.image[last].view,
                m_hzb.image[current].view);
    // Saved with the pyramid it belongs to, for next frame's lastViewProj. Flipping the index
    // makes the pyramid just built next frame's old one.
    m_hzb.viewProj = m_vg.params.viewProj;
    m_hzb.complete = true;
    m_hzb.index = current;
  } else {
    // phase 1 drew what last frame's pyramid showed; nothing hidden is counted this frame
    vk::VgSlotBuffers& b = m_vg.slots[m_vg.slot];
    VkBufferCopy region{0, 0, 16};
    // Phase 1 ended without copying its statistics, so the copy is made here; the barrier at the
    // end of CullVirtual already covers it.
    vkCmdCopyBuffer(cmd, b.stats.buffer, b.statsReadBack.buffer, 1, &region);
    b.statsPending = true;
    m_hzb.complete = false;
  }
  // Comes before the return below, so later passes find the depth as an attachment whether or not
  // the pyramid was built.
  vk::ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kDepthStages,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT);
  if (!built) return;
  // the second runs into the depth too, so the scene pass's equal tests find them
  VkRenderingAttachmentInfo d{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  d.imageView = depth.view;
  d.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  // Loading keeps phase 1's depth, which a clear would wipe out.
  d.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  d.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, render};
  info.layerCount = 1;
  info.pDepthAttachment = &d;
  vkCmdBeginRendering(cmd, &info);
  VkViewport viewport{0.0f, float(render.height), float(render.width), -float(render.height), 0.0f, 1.0f};
  VkRect2D scissor{{0, 0}, render};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  BindPipeline(cmd, m_scene.depthPrepass);
  DrawVirtual(cmd, 0, 0, false, 2);
  vkCmdEndRendering(cmd);
}

// Forgets every registered mesh and its cluster data, so meshes must be registered again before
// TakeVirtual accepts them. With all set, the per-frame slot buffers go as well. Nothing is
// deferred, so the GPU must be done with these buffers.
void VkRenderer::Core::ClearVirtualGeometry(bool all) {
  if (!m_context) return;
  vk::Context& c = *m_context;
  for (vk::Buffer* b : {&m_vg.clusterBuffer, &m_vg.meshletBuffer, &m_vg.localVertexBuffer, &m_vg.localTriangleBuffer})
    c.DestroyBuffer(*b);
  // Destroyed before the map is cleared, which would otherwise lose the handles.
  for (auto& [mesh, buffer] : m_vg.along) c.DestroyBuffer(buffer);
  m_vg.along.clear();
  m_vg.clusters.clear();
  m_vg.meshlets.clear();
  m_vg.localVertices.clear();
  m_vg.localTriangles.clear();
  m_vg.meshes.clear();
  m_vg.draws.clear();
  m_vg.drawIndirectOnly.clear();
  m_vg.jobs = vk::VgJobList{};
  m_vg.changed = false;
  if (!all) return;
  for (vk::VgSlotBuffers& s : m_vg.slots) {
    for (vk::Buffer* b : {&s.jobs, &s.params, &s.commands, &s.counts, &s.stats, &s.statsReadBack}) c.DestroyBuffer(*b);
    // The read-back buffer is gone, so no statistics are left to collect from it.
    s.statsPending = false;
  }
}

}  // namespace qs
