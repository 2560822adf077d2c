// Shading fewer pixels: the headset lenses' fragment density map (foveation) and the shading-rate
// image picked on the GPU from last frame's picture (variable-rate shading), with the work saved
// read back a frame slot later. Devices without either never get here: the frame asks only when
// the context found the extension.
#include <cmath>
#include <cstring>

#include "app/core/Camera.h"
#include "app/core/Log.h"
#include "scene/WorldSettings.h"
#include "vk/BarrierMasks.h"
#include "vk/PresentMath.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;
// Supplies the scene pass with a shading-rate image or a fragment density map. ShadingRatesStep
// runs before that pass and has PrepareVrs record the compute work that fills the rate image;
// SceneRateAttachment then returns that image, or else the density map, or null. NoteLensCentres
// derives the lens centres that both ways use. The GPU's count of saved shading is read when the
// same frame slot comes round again, so the figure lags behind the picture.
constexpr VkPipelineStageFlags2 kRateStage = VK_PIPELINE_STAGE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR;
constexpr VkAccessFlags2 kRateRead = VK_ACCESS_2_FRAGMENT_SHADING_RATE_ATTACHMENT_READ_BIT_KHR;
// Edge of a tile in pixels. The rate image's size, the dispatch and the texel size given to Vulkan
// all use it, and it must lie in the range the device supports.
constexpr uint32_t kTile = 16;

// Must match the shader's push block byte for byte. The padding fills bytes 20 to 31, so fovea
// starts at 32, on the 16-byte boundary a vec4 needs.
struct RatePush {
  float size[2];
  float exposure;
  float threshold;
  int32_t autoExposure;
  int32_t pad[3];
  float fovea[4];
};
static_assert(sizeof(RatePush) == 48);
}  // namespace

// Finds where each eye's straight-ahead axis meets the picture, then lets the density map follow.
// With one view only the current eye's entry is written and the other keeps its last value.
void VkRenderer::Core::NoteLensCentres(const Camera* cameras, uint32_t views, float aspect) {
  if (!m_output.image) return;
  for (uint32_t k = 0; k < views; ++k) {
    const glm::mat4 p = cameras[k].Projection(aspect);
    // The third column holds the projection's off-centre shift. A symmetric one gives 0.5, 0.5,
    // while p[2][0] = 0.2 moves the centre to x = 0.4.
    m_lensCentre[views == 2 ? k : uint32_t(m_eye & 1)] = {(1.0f - p[2][0]) * 0.5f, (1.0f + p[2][1]) * 0.5f};
  }
  if (m_context->densityMap) UpdateDensity(m_output.extent);
}

// Rebuilds the two-layer density map when its size, the foveation setting or a lens centre
// changes. With foveation off the map is still built, at full density.
void VkRenderer::Core::UpdateDensity(VkExtent2D size) {
  vk::Context& c = *m_context;
  DensityState& d = m_density;
  const VkExtent2D texel = c.densityTexelSize;
  // Rounded up so a partial texel at the edge is covered: 2000 pixels at 32 a texel give 63. The
  // max keeps a zero texel size from dividing by zero.
  const VkExtent2D map{(size.width + texel.width - 1) / std::max(texel.width, 1u),
                       (size.height + texel.height - 1) / std::max(texel.height, 1u)};
  if (!map.width || !map.height) return;
  const bool on = m_settings.foveation;
  // Half a texel of the longer side, about 0.008 for 64 texels. Smaller lens shifts are ignored,
  // since a rebuild stalls the whole device.
  const float slack = 0.5f / float(std::max(map.width, map.height));
  if (d.map.image && d.size.width == map.width && d.size.height == map.height && d.on == on &&
      glm::length(m_lensCentre[0] - d.builtLens[0]) <= slack && glm::length(m_lensCentre[1] - d.builtLens[1]) <= slack)
    return;

  // Frames still in flight may be using the old map and its views.
  vkDeviceWaitIdle(c.device);
  for (VkImageView& v : d.layers) {
    if (v) vkDestroyImageView(c.device, v, nullptr);
    v = VK_NULL_HANDLE;
  }
  c.DestroyImage(d.map);
  d.map = c.CreateImage(map.width, map.height, VK_FORMAT_R8G8_UNORM,
                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                            VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT,
                        1, 2, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  // The map is left null here, so the next call tries again and SceneRateAttachment offers no
  // density map meanwhile.
  if (!d.map.image) return;
  for (uint32_t layer = 0; layer < 2; ++layer)
    d.layers[layer] = c.CreateImageView(d.map.image, VK_FORMAT_R8G8_UNORM, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1);
  d.size = map;
  c.ClearLayers(d.map);
  for (uint32_t eye = 0; eye < 2; ++eye) {
    const std::vector<uint8_t> bytes = vk::DensityMapBytes(map.width, map.height, m_lensCentre[eye], on);
    c.UploadLayer(d.map, eye, bytes.data(), bytes.size());
    d.builtLens[eye] = m_lensCentre[eye];
  }
  c.Immediate([&](VkCommandBuffer cmd) {
    vk::ImageBarrier(cmd, d.map.image, kRead, VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT,
                     VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_DENSITY_PROCESS_BIT_EXT, VK_ACCESS_2_FRAGMENT_DENSITY_MAP_READ_BIT_EXT);
  });
  d.on = on;
  Log("info ", "Vulkan: foveation's density map %ux%u, %s (lens centres %.3f %.3f, %.3f %.3f)", map.width, map.height,
      on ? "on" : "off (all full)", d.builtLens[0].x, d.builtLens[0].y, d.builtLens[1].x, d.builtLens[1].y);
}

// Reads this slot's last count, then records the pass that writes a rate for each tile. False
// means that no rate image may be attached this frame.
bool VkRenderer::Core::PrepareVrs(VkCommandBuffer cmd, VkExtent2D size, const WorldSettings& world) {
  vk::Context& c = *m_context;
  RateState& r = m_rates;
  const int s = c.currentFrame & 1;
  vk::Buffer& counter = r.counters[s];
  // A non-zero tile count marks a dispatch whose result hasn't been read yet. Zeroing it below
  // stops the same count being read twice.
  if (r.tiles[s] != 0 && counter.mapped) {
    vmaInvalidateAllocation(c.allocator, counter.allocation, 0, VK_WHOLE_SIZE);
    uint32_t saved = 0;
    std::memcpy(&saved, counter.mapped, sizeof saved);
    // The counter is in 256ths of a tile: 1,044,480 over 8,160 tiles is 4,080 / 8,160, a saving of
    // 0.5.
    r.saving = float(saved) / 256.0f / float(r.tiles[s]);
    r.tiles[s] = 0;
  }
  // Rounded up, so 1920x1080 gives 120 by 68 tiles, the last row only partly filled.
  const uint32_t across = (size.width + kTile - 1) / kTile, down = (size.height + kTile - 1) / kTile;
  if (r.image.width != across || r.image.height != down) {
    vk::Image old = r.image;
    // The previous frame may still be using the old image, so its destruction is deferred rather
    // than done at once.
    c.Defer([&c, old]() mutable { c.DestroyImage(old); });
    r.image = c.CreateImage(across, down, VK_FORMAT_R8_UINT,
                            VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR);
  }
  if (!counter.buffer)
    counter = c.CreateBuffer(4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  if (!r.image.image || !counter.buffer) return false;

  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = m_slots[s].pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &m_layouts.shadingRates;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(c.device, &alloc, &set) != VK_SUCCESS) return false;
  const Targets& t = m_targets;
  constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  WriteDescriptor(set, 0, kSampled, VK_NULL_HANDLE, t.taaHistory[m_history.taaIndex & 1].view, m_samplers.linearClamp,
                  kRead);
  WriteDescriptor(set, 1, kSampled, VK_NULL_HANDLE, t.normalMotion.view, m_samplers.nearestClamp, kRead);
  WriteDescriptor(set, 2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, r.image.view, VK_NULL_HANDLE,
                  VK_IMAGE_LAYOUT_GENERAL);
  WriteDescriptor(set, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, counter.buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                  VK_IMAGE_LAYOUT_UNDEFINED);
  WriteDescriptor(set, 4, kSampled, VK_NULL_HANDLE, t.exposure[m_history.exposureIndex & 1].view,
                  m_samplers.nearestClamp, kRead);

  // The count must start from zero each time, and the barrier after it keeps the shader from
  // running before the fill is done.
  vkCmdFillBuffer(cmd, counter.buffer, 0, 4, 0);
  VkMemoryBarrier2 fill{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  fill.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
  fill.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  fill.dstStageMask = kCompute;
  fill.dstAccessMask = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &fill;
  vkCmdPipelineBarrier2(cmd, &dep);
  // UNDEFINED throws away the last rates, as the dispatch writes new ones. The source stage makes
  // it wait until earlier passes have finished reading them.
  vk::ImageBarrier(cmd, r.image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, kRateStage, kRateRead,
                   kCompute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);

  RatePush push{};
  push.size[0] = float(size.width);
  push.size[1] = float(size.height);
  push.exposure = world.exposure;
  push.threshold = m_settings.vrs_threshold;
  push.autoExposure = world.auto_exposure ? 1 : 0;
  // Without an output image or with foveation off, fovea stays all zero from the initialiser.
  if (m_output.image && m_settings.foveation) {
    const glm::vec2 lens = m_lensCentre[m_eye & 1];
    push.fovea[0] = lens.x, push.fovea[1] = lens.y, push.fovea[2] = 0.6f, push.fovea[3] = 0.85f;
  }
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_fixed.vrs);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_layouts.shadingRatesPipe, 0, 1, &set, 0, nullptr);
  vkCmdPushConstants(cmd, m_layouts.shadingRatesPipe, vk::kPushStages, 0,
                     sizeof push, &push);
  vkCmdDispatch(cmd, across, down, 1);

  vk::ImageBarrier(cmd, r.image.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR,
                   kCompute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, kRateStage, kRateRead);
  // Makes the shader's count visible to the CPU, which reads it when this slot is used again.
  VkMemoryBarrier2 host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  host.srcStageMask = kCompute;
  host.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
  dep.pMemoryBarriers = &host;
  vkCmdPipelineBarrier2(cmd, &dep);
  // Set only once the dispatch is recorded, so an early return leaves nothing to read back.
  r.tiles[s] = across * down;
  m_stats.vrs_saved = r.saving;
  return true;
}

// Decides whether this frame uses the rate image. PrepareVrs stands last in the chain, so nothing
// is recorded unless the other conditions hold; taaValid matters because it samples the TAA
// history.
void VkRenderer::Core::ShadingRatesStep(VkCommandBuffer cmd, VkExtent2D render, const WorldSettings& world, bool allowed) {
  RateState& r = m_rates;
  r.onThisFrame = allowed && m_settings.vrs && m_fixed.vrs && m_settings.taa && m_history.taaValid &&
                  PrepareVrs(cmd, render, world);
  m_perDrawRate = r.onThisFrame;
  m_stats.vrs = r.onThisFrame;
  m_stats.vrs_supported = m_fixed.vrs != VK_NULL_HANDLE;
  if (m_density.map.image && m_density.on) m_stats.foveation = "density_map";
  else if (r.onThisFrame && m_output.image && m_settings.foveation) m_stats.foveation = "vrs";
}

// Returns the struct to chain into the rendering info, at most one of the two kinds, with the rate
// image first. The pointer leads into m_rates and its contents are overwritten by the next call.
const void* VkRenderer::Core::SceneRateAttachment(bool stereo) {
  RateState& r = m_rates;
  if (r.onThisFrame && r.image.view) {
    r.rateInfo = {VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR};
    r.rateInfo.imageView = r.image.view;
    r.rateInfo.imageLayout = VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR;
    r.rateInfo.shadingRateAttachmentTexelSize = {kTile, kTile};
    return &r.rateInfo;
  }
  if (!m_density.map.image || !m_context->densityMap) return nullptr;
  r.densityInfo = {VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT};
  // Both eyes need the view over two layers; a single eye takes its own layer.
  r.densityInfo.imageView = stereo ? m_density.map.view : m_density.layers[m_eye & 1];
  r.densityInfo.imageLayout = VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT;
  return r.densityInfo.imageView ? &r.densityInfo : nullptr;
}

}  // namespace qs
