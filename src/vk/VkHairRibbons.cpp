// The GPU hair's ribbons: one compute dispatch per hair turns the simulated points (left on the GPU
// by the soft bodies) into ribbon vertices in the shared vertex pool, so the ribbons draw as an
// ordinary deforming mesh. Main thread only.
#include <cstring>

#include "app/core/Log.h"
#include "physics/SoftBodyComponents.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "vk/MemoryBarrier.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {

// vk_hair_ribbons.comp's push block.
struct RibbonPush {
  glm::mat4 toWorld{1.0f};
  glm::vec4 eye{0.0f};     // position, root width
  glm::vec4 middle{0.0f};  // world middle, tip fraction
  glm::uvec4 counts{0u};   // points, base vertex, previous base or none, 0
};
static_assert(sizeof(RibbonPush) == 112);

}  // namespace

void VkRenderer::Core::RecordHairRibbons(VkCommandBuffer cmd, Scene& scene, int slot, const glm::vec3& eye) {
  if (!m_context || !m_fixed.hairRibbons || !m_vertices.buffer) return;
  vk::Context& c = *m_context;
  bool started = false, stopped = false;
  scene.registry.View<HairRibbonsGpu, MeshRenderer>().Each([&](Entity, HairRibbonsGpu& hair, MeshRenderer& renderer) {
    const uint32_t n = hair.count;
    if (stopped || hair.buffer == 0 || n == 0 || hair.along.size() < n || renderer.primitives.empty()) return;
    const Mesh* mesh = renderer.primitives.front().first.get();
    auto gpu = mesh ? m_meshes.find(mesh) : m_meshes.end();
    if (gpu == m_meshes.end() || mesh->vertices.size() < 2 * size_t(n)) return;  // not drawn yet, or too small

    vk::Buffer& along = m_vg.along[mesh];
    if (!along.buffer) {
      const uint64_t bytes = uint64_t(n) * sizeof(HairRibbonsGpu::Along);
      along = c.CreateBuffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
      if (!along.buffer) return;
      c.Upload(along, hair.along.data(), bytes, 0);
    }
    if (!started) {
      vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_fixed.hairRibbons);
      started = true;
    }
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = m_slots[slot & 1].pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &m_layouts.hairRibbons;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(c.device, &alloc, &set) != VK_SUCCESS) {
      stopped = true;  // the pool is spent for this frame
      return;
    }
    const VkBuffer points = reinterpret_cast<VkBuffer>(hair.buffer);
    const int32_t prevBase = gpu->second.prevBase;
    // without previous positions the program never writes binding 3
    const VkBuffer morphs = prevBase >= 0 && m_morphs.buffer ? m_morphs.buffer : m_vertices.buffer;
    const VkBuffer buffers[4] = {points, along.buffer, m_vertices.buffer, morphs};
    for (uint32_t i = 0; i < 4; ++i)
      WriteDescriptor(set, i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffers[i], VK_NULL_HANDLE, VK_NULL_HANDLE,
                      VK_IMAGE_LAYOUT_UNDEFINED);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_layouts.hairRibbonsPipe, 0, 1, &set, 0, nullptr);
    RibbonPush push;
    push.toWorld = hair.toWorld;
    push.eye = glm::vec4(eye, hair.width);
    push.middle = glm::vec4(hair.centre, hair.tip);
    push.counts = glm::uvec4(n, uint32_t(gpu->second.baseVertex),
                             prevBase >= 0 && m_morphs.buffer ? uint32_t(prevBase) : 0xFFFFFFFFu, 0u);
    vkCmdPushConstants(cmd, m_layouts.hairRibbonsPipe, vk::kPushStages, 0,
                       sizeof push, &push);
    vkCmdDispatch(cmd, (n + 63) / 64, 1, 1);
  });
  if (started)
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
}

}  // namespace qs
