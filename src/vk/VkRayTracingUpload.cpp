// The ray scene's trip to the GPU, at most once a frame: its build, the mesh part (whole when the
// static part changed or the tail outgrew its room, else only the tail), the texture array, the
// slot's per-frame lists and, with ray queries, the acceleration structures.
#include <algorithm>
#include <cstring>

#include "vk/BarrierMasks.h"
#include "vk/MemoryBarrier.h"
#include "vk/VkAccelDevice.h"
#include "vk/VkRayTracing.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;
// Builds the ray scene and brings its data to the GPU for whichever traced pass asks first. The
// mesh buffers are shared by both frame slots, so they are either replaced, with the old ones
// handed to deferred clean-up, or patched by copies recorded between barriers. The per-frame lists
// belong to one slot and are written straight into mapped memory. UploadRtTextures remakes the
// texture array when the number of textures changes. Acceleration structures come last and settle
// whether the frame keeps using ray queries.
constexpr uint32_t kLayerSize = 512;

}  // namespace

// Returns what the build reported, and the same answer to each later caller in the frame, so
// PathTrace can pass it on as its change flag. The copies go into the first caller's command
// buffer, ahead of its dispatch.
bool VkRenderer::Core::UploadRayScene(VkCommandBuffer cmd, Scene& scene) {
  if (!m_rt || !m_context) return false;
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  // 1-2. once a frame, whichever pass asks first
  if (rt.uploadSerial == int64_t(m_history.frame)) return rt.uploadResult;
  // The serial starts at -1, so frame 0 uploads too.
  rt.uploadSerial = int64_t(m_history.frame);
  RayScene& rs = rt.scene;
  rt.uploadResult = rs.Build(scene);
  // 3. the build's counters
  m_stats.rt_cloth_kept = rs.rt_cloth_kept;
  m_stats.rt_hair_tris = rs.rt_hair_tris;
  m_stats.rt_gather_ms = rs.rt_gather_ms;
  m_stats.rt_hair_built = rs.rt_hair_built;
  m_stats.rt_cloth_built = rs.rt_cloth_built;
  m_stats.rt_skinned_built = rs.rt_skinned_built;
  m_stats.rt_morph_built = rs.rt_morph_built;

  // 4. the mesh part
  const int slotIndex = c.currentFrame & 1;
  vk::RtFrame& f = rt.frames[slotIndex];
  const vk::MeshPartCounts counts{rs.staticGeneration, rs.blasNodes.size(), rs.triangles.size(), rs.staticNodeCount,
                                  rs.staticTriangleCount};
  // Has to run before the parts table below, which takes its capacities from rt.mesh.
  const vk::MeshUpload plan = vk::PlanMeshUpload(rt.mesh, counts);
  constexpr VkBufferUsageFlags deviceUse = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  // Count, capacity and first are in elements, and stride turns them into bytes. The tail starts
  // at first, right after the static part.
  struct Part {
    vk::Buffer* buffer;
    const void* data;
    uint64_t count, capacity, stride, first;
  };
  // Triangles and attributes share one capacity and one static count, so the two arrays must keep
  // the same layout.
  const Part parts[3] = {
      {&rt.blasNodes, rs.blasNodes.data(), rs.blasNodes.size(), rt.mesh.nodeCapacity, sizeof(BvhNode), rs.staticNodeCount},
      {&rt.triangles, rs.triangles.data(), rs.triangles.size(), rt.mesh.triangleCapacity, sizeof(RtTri),
       rs.staticTriangleCount},
      {&rt.attributes, rs.attributes.data(), rs.attributes.size(), rt.mesh.triangleCapacity, sizeof(RtTriAttr),
       rs.staticTriangleCount}};
  if (plan == vk::MeshUpload::Full) {
    for (const Part& p : parts) {
      // A frame in flight may still read the old buffer, so it is replaced rather than
      // overwritten. The new one is sized by capacity, not count, which leaves the tail room to
      // grow in place.
      vk::DeferBuffer(c, *p.buffer);
      *p.buffer = c.CreateBuffer(std::max<uint64_t>(64, p.capacity * p.stride), deviceUse, false);
      c.Upload(*p.buffer, p.data, p.count * p.stride);
    }
  } else if (plan == vk::MeshUpload::Tail) {
    uint64_t total = 0;
    // The min stops the unsigned subtraction from wrapping: a count of 150 with first at 120
    // leaves 30 elements, while a count of 100 leaves none.
    for (const Part& p : parts) total += (p.count - std::min(p.first, p.count)) * p.stride;
    // Each frame slot has its own staging buffer, as the other slot's copy may not have run yet.
    EnsureBuffer(f.staging, total, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    if (f.staging.mapped && total > 0) {
      // Earlier dispatches read these same mesh buffers, so their reads must end before the copy
      // overwrites the tail.
      vk::MemoryBarrier(cmd, kCompute, VK_ACCESS_2_SHADER_STORAGE_READ_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                    VK_ACCESS_2_TRANSFER_WRITE_BIT);
      uint64_t at = 0;
      for (const Part& p : parts) {
        const uint64_t bytes = (p.count - std::min(p.first, p.count)) * p.stride;
        if (bytes == 0 || !p.buffer->buffer) continue;
        std::memcpy(static_cast<uint8_t*>(f.staging.mapped) + at,
                    static_cast<const uint8_t*>(p.data) + p.first * p.stride, bytes);
        // Source offsets are packed while destination offsets skip the static part. Tails of 320
        // and 480 bytes sit at 0 and 320 in staging, and the next one starts at 800.
        const VkBufferCopy region{at, p.first * p.stride, bytes};
        vkCmdCopyBuffer(cmd, f.staging.buffer, p.buffer->buffer, 1, &region);
        at += bytes;
      }
      vmaFlushAllocation(c.allocator, f.staging.allocation, 0, VK_WHOLE_SIZE);
      // The traces recorded after this must see the copied tail.
      vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, kCompute,
                    VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
    }
  }

  // 5. the texture array
  if (rt.textureRevision != int64_t(rs.textures.size()) || !rt.textures.image) UploadRtTextures();

  // 6. the slot's lists, one zero record when empty
  const size_t instances = std::min<size_t>(rs.instanceCount, rs.instances.size());
  // Grows the slot's buffer if needed and fills it from the CPU. The record kept for an empty list
  // gives the descriptor something to bind, and a buffer that isn't mapped is skipped.
  auto put = [&](vk::Buffer& buffer, const void* data, size_t count, size_t stride) {
    EnsureBuffer(buffer, std::max<size_t>(1, count) * stride, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    if (!buffer.mapped) return;
    // An empty vector's data may be null, so the copy runs only with elements to copy.
    if (count > 0) std::memcpy(buffer.mapped, data, count * stride);
    else std::memset(buffer.mapped, 0, stride);
    vmaFlushAllocation(c.allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
  };
  put(f.tlasNodes, rs.tlasNodes.data(), rs.tlasNodes.size(), sizeof(BvhNode));
  put(f.tlasIndex, rs.tlasIndex.data(), rs.tlasIndex.size(), sizeof(uint32_t));
  // Uses the smaller of instanceCount and the vector's size, so the copy never reads past the
  // vector.
  put(f.instances, rs.instances.data(), instances, sizeof(RtInstance));
  put(f.materials, rs.materials.data(), rs.materials.size(), sizeof(RtMaterial));
  // binding 0 and 8 fall back to the lamps: a pass that writes none still binds a record
  if (!f.lamps.buffer) put(f.lamps, nullptr, 0, 80);

  // 7-8. the acceleration structures; a top level that can't be made leaves the frame to compute
  if (rt.hardware) {
    vk::VulkanAccelDevice device(c);
    // Clearing the flag here makes the passes that follow pick their compute pipelines;
    // PrepareRayTracing sets it anew next frame.
    if (!vk::BuildAccels(device, cmd, rs, rt.staticAccels, f.accel)) rt.hardware = false;
  }
  m_stats.rt_hardware = rt.hardware;
  return rt.uploadResult;
}

// Remakes the whole array rather than adding layers, since an image's layer count is fixed when it
// is created. When creation fails, the missing image makes UploadRayScene try again next frame.
void VkRenderer::Core::UploadRtTextures() {
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  // 1-2. a new array, a layer per scene texture
  rt.textureRevision = int64_t(rt.scene.textures.size());
  // An image needs at least one layer, so a scene without textures still gets a white one to bind.
  const uint32_t layers = std::max<uint32_t>(1, uint32_t(rt.scene.textures.size()));
  vk::DeferImage(c, rt.textures);
  rt.textures = c.CreateImage(kLayerSize, kLayerSize, VK_FORMAT_R16G16B16A16_SFLOAT,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                              1, layers, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  if (!rt.textures.image) return;
  // 3. each texture's bindless slot; none leaves its layer white
  std::vector<int32_t> slots;
  // Entry i belongs to layer i, so a null texture must still push its -1 to keep the later ones in
  // step.
  for (const std::shared_ptr<Texture>& texture : rt.scene.textures) slots.push_back(texture ? TextureIndex(texture, false) : -1);
  // 4. a pool for the copies
  VkDescriptorPool pool = VK_NULL_HANDLE;
  // One set per layer, each with one sampled source and one storage target.
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, layers},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, layers}};
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  info.maxSets = layers;
  info.poolSizeCount = 2;
  info.pPoolSizes = sizes;
  // Without a pool the clear below still runs, so the array is valid but wholly white.
  if (vkCreateDescriptorPool(c.device, &info, nullptr, &pool) != VK_SUCCESS) pool = VK_NULL_HANDLE;
  // 5. white layers, then each texture resampled into its own
  c.Immediate([&](VkCommandBuffer cmd) {
    vk::ImageBarrier(cmd, rt.textures.image, VK_IMAGE_LAYOUT_UNDEFINED, kGeneral, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkClearColorValue white{};
    for (float& v : white.float32) v = 1.0f;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
    vkCmdClearColorImage(cmd, rt.textures.image, kGeneral, &white, 1, &range);
    // The clear must finish before the copy shader writes. The layout stays general from here on.
    vk::ImageBarrier(cmd, rt.textures.image, kGeneral, kGeneral, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, kCompute,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    if (!rt.pipes.texCopy || !pool) return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rt.pipes.texCopy);
    for (uint32_t layer = 0; layer < slots.size(); ++layer) {
      const VkImageView source = TextureView(slots[layer]);
      if (slots[layer] < 0 || !source) continue;
      VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
      alloc.descriptorPool = pool;
      alloc.descriptorSetCount = 1;
      alloc.pSetLayouts = &rt.copySetLayout;
      VkDescriptorSet set = VK_NULL_HANDLE;
      // When sets run out, the layers not yet reached keep their white.
      if (vkAllocateDescriptorSets(c.device, &alloc, &set) != VK_SUCCESS) break;
      WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, source, m_samplers.texture,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
      // The view covers the whole array; the layer to write comes from the push constants.
      WriteDescriptor(set, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, rt.textures.view, VK_NULL_HANDLE,
                      kGeneral);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rt.copyPipeLayout, 0, 1, &set, 0, nullptr);
      const int32_t push[2] = {int32_t(layer), int32_t(kLayerSize)};
      vkCmdPushConstants(cmd, rt.copyPipeLayout, vk::kPushStages, 0,
                         sizeof push, push);
      // 512 / 8 gives 64 by 64 groups, which cover a layer exactly, so no rounding up is needed.
      vkCmdDispatch(cmd, kLayerSize / 8, kLayerSize / 8, 1);
    }
    // Makes the copied texels visible to the compute passes that sample the array.
    vk::ImageBarrier(cmd, rt.textures.image, kGeneral, kGeneral, kCompute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                     kCompute, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  });
  // 6.
  if (pool) vkDestroyDescriptorPool(c.device, pool, nullptr);
}

}  // namespace qs
