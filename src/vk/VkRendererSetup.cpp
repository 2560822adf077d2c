// The renderer's set-up in its fixed order and its tear-down: samplers, layouts and pools, the
// tiered configuration, shadow, environment and placeholder images, shared buffers, the frame
// slots, the default textures, material and sprite quad, the formats and the pipelines.
#include <climits>
#include <cstring>

#include "app/core/Log.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Texture.h"
#include "vk/FrameRecords.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {

// Creates the long-lived GPU objects of the renderer and releases them again. Init records how
// many shaders had failed before it started and runs InitObjects, whose steps build on each other:
// samplers and layouts first, then the tier, which sizes the shadow images, then the frame slots,
// whose descriptor sets the default textures are written into, and the formats before the
// pipelines. MakeBuffer and MakeImage share the flag m_madeAll, which one empty object turns
// false. Shutdown waits for the device, lets DestroyGpuObjects release the handles and then puts
// the members back to their empty state.
constexpr uint32_t kSharedLampListBytes = 884736;  // 16 x 9 x 24 clusters of 64 entries
constexpr uint32_t kParticleBytes = 196608;        // 4096 particles of 48 bytes
constexpr uint32_t kParticleOrderBytes = 8192;
constexpr uint32_t kMorphBytes = 65536;

// Gives back a null handle when creation fails, so CreateSamplers can make all of its samplers
// first and test the handles together at the end.
VkSampler MakeSampler(VkDevice device, const VkSamplerCreateInfo& info) {
  VkSampler sampler = VK_NULL_HANDLE;
  if (!vk::CheckResult(vkCreateSampler(device, &info, nullptr, &sampler), "creating a sampler")) return VK_NULL_HANDLE;
  return sampler;
}

// The mip filter follows the texel filter, and the lowest level stays 0 because the rest of the
// struct is zeroed. A maxLod of 1000 lies above any real mip chain and so leaves all levels open,
// while 0 pins sampling to level 0.
VkSamplerCreateInfo Sampler(VkFilter filter, VkSamplerAddressMode mode, float maxLod) {
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = filter;
  info.minFilter = filter;
  info.mipmapMode = filter == VK_FILTER_LINEAR ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = mode;
  info.addressModeV = mode;
  info.addressModeW = mode;
  info.maxLod = maxLod;
  return info;
}

// Builds a quad of side 1 centred on the origin and facing +Z. V runs against Y: the lower corners
// at y = -0.5 get v = 1, so the top row of a picture lands on the upper edge. The two triangles
// share the diagonal from corner 0 to corner 2 and both wind counter-clockwise seen from +Z.
std::shared_ptr<Mesh> MakeSpriteQuad() {
  std::vector<Vertex> vertices(4);
  const glm::vec3 corners[4] = {{-0.5f, -0.5f, 0.0f}, {0.5f, -0.5f, 0.0f}, {0.5f, 0.5f, 0.0f}, {-0.5f, 0.5f, 0.0f}};
  const glm::vec2 uvs[4] = {{0.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 0.0f}, {0.0f, 0.0f}};
  for (int i = 0; i < 4; ++i) {
    vertices[i].position = corners[i];
    vertices[i].normal = {0.0f, 0.0f, 1.0f};
    vertices[i].uv = uvs[i];
    vertices[i].tangent = {1.0f, 0.0f, 0.0f, 1.0f};
    vertices[i].lightmap_uv = {-1.0f, -1.0f};
  }
  return std::make_shared<Mesh>(std::move(vertices), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});
}

}  // namespace

VkRenderer::Core::Core() = default;

// A run that ends on a start-up failure never calls Shutdown: the renderer goes before the context.
VkRenderer::Core::~Core() { Shutdown(); }

// Hands back the buffer even when it is empty and notes the failure in m_madeAll. Nothing here
// sets the flag to true again, so a caller may make several buffers in a row and check once
// afterwards.
vk::Buffer VkRenderer::Core::MakeBuffer(uint64_t size, VkBufferUsageFlags usage, bool hostVisible) {
  vk::Buffer buffer = m_context->CreateBuffer(size, usage, hostVisible);
  if (!buffer.buffer) m_madeAll = false;
  return buffer;
}

// Keeps the same bargain as MakeBuffer: an empty image clears m_madeAll, and the caller decides
// whether to stop at once or later.
vk::Image VkRenderer::Core::MakeImage(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                                uint32_t mips, uint32_t layers, VkImageViewType viewType) {
  vk::Image image = m_context->CreateImage(width, height, format, usage, mips, layers, viewType);
  if (!image.image) m_madeAll = false;
  return image;
}

bool VkRenderer::Core::CreateSamplers() {
  VkDevice d = m_context->device;
  VkSamplerCreateInfo texture = Sampler(VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, 1000.0f);
  // Anisotropy is capped at 8 and switched off where the device offers no more than 1. A device
  // limit of 16 gives 8 with the feature on; a limit of 1 gives VK_FALSE and a maximum of 1.
  float anisotropy = std::min(m_context->maxAnisotropy, 8.0f);
  texture.anisotropyEnable = anisotropy > 1.0f ? VK_TRUE : VK_FALSE;
  texture.maxAnisotropy = std::max(anisotropy, 1.0f);
  m_samplers.texture = MakeSampler(d, texture);
  VkSamplerCreateInfo environment = Sampler(VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 1000.0f);
  // The environment map wraps around horizontally, so U repeats and filtering crosses the seam
  // between the last and the first column. V keeps the clamp, which stops the top row from
  // blending with the bottom row.
  environment.addressModeU = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  m_samplers.environment = MakeSampler(d, environment);
  m_samplers.linearClamp = MakeSampler(d, Sampler(VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 1000.0f));
  m_samplers.nearestClamp = MakeSampler(d, Sampler(VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 1000.0f));
  m_samplers.pixel = MakeSampler(d, Sampler(VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0.0f));
  VkSamplerCreateInfo compare = Sampler(VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0.0f);
  // With comparison on, a lookup returns the result of testing the reference depth against the
  // stored one, and the linear filter blends the neighbouring results. LESS_OR_EQUAL passes when
  // the reference is no farther away than the stored depth.
  compare.compareEnable = VK_TRUE;
  compare.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
  m_samplers.shadowCompare = MakeSampler(d, compare);
  const Samplers& s = m_samplers;
  // One null handle fails the step. The samplers that did get made stay in m_samplers, where
  // DestroyGpuObjects finds them.
  return s.texture && s.environment && s.linearClamp && s.nearestClamp && s.pixel && s.shadowCompare;
}

// Makes the images, then records one batch of commands that brings them into the layout the frame
// code expects. It returns m_madeAll rather than true, so a layer view that failed in the loop
// still fails the step although all three images exist.
bool VkRenderer::Core::CreateShadowAndEnvironment() {
  vk::Context& c = *m_context;
  const uint32_t size = static_cast<uint32_t>(m_config.tier.shadowSize);
  constexpr VkImageUsageFlags depthUse = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  // four layers whatever the cascade count: the layout and the shaders index them fixed
  m_sunShadow = MakeImage(size, size, VK_FORMAT_D32_SFLOAT, depthUse, 1, 4, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  // The image handle is part of the loop condition, so no view is asked for on an image that was
  // not created. Each view covers a single layer, which lets one layer be used as a depth target
  // by itself.
  for (uint32_t layer = 0; layer < 4 && m_sunShadow.image; ++layer) {
    m_sunShadowLayers[layer] =
        c.CreateImageView(m_sunShadow.image, VK_FORMAT_D32_SFLOAT, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1);
    if (!m_sunShadowLayers[layer]) m_madeAll = false;
  }
  m_lampAtlas = MakeImage(4096, 4096, VK_FORMAT_D32_SFLOAT, depthUse, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  // Ten levels are the full chain for 512 x 256: the width halves from 512 to 1 in nine steps, and
  // the height stays at 1 once it gets there. The usage flags cover what UpdateEnvironment does
  // with the map: drawing into level 0, blitting between levels, copying in and out, and sampling.
  m_environment = MakeImage(512, 256, VK_FORMAT_R16G16B16A16_SFLOAT,
                            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                            10, 1, VK_IMAGE_VIEW_TYPE_2D);
  if (!m_sunShadow.image || !m_lampAtlas.image || !m_environment.image) return false;

  // New images start in an undefined layout. Moving them to the shader-read layout here lets later
  // code name that as the old layout from the first frame on; UpdateEnvironment does so without
  // asking whether the map was ever filled.
  c.Immediate([&](VkCommandBuffer cmd) {
    for (VkImage depth : {m_sunShadow.image, m_lampAtlas.image}) {
      vk::ImageBarrier(cmd, depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                       VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    }
    vk::ImageBarrier(cmd, m_environment.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkClearColorValue zero{};
    VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    // Clears all ten levels to black, so sampling the map before the first sky has been made reads
    // defined values.
    vkCmdClearColorImage(cmd, m_environment.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &all);
    vk::ImageBarrier(cmd, m_environment.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  });
  return m_madeAll;
}

bool VkRenderer::Core::CreatePlaceholders() {
  vk::Context& c = *m_context;
  constexpr VkImageUsageFlags use = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  m_lightmap = MakeImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, use, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  m_probeGrid = MakeImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, use, 1, 1, VK_IMAGE_VIEW_TYPE_3D);
  m_cellLightmaps = MakeImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, use, 1, 1, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  m_cellProbes = MakeImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, use, 1, 1, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  m_cellSlots = MakeImage(1, 1, VK_FORMAT_R32G32_SFLOAT, use, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  if (!m_lightmap.image || !m_probeGrid.image || !m_cellLightmaps.image || !m_cellProbes.image || !m_cellSlots.image)
    return false;
  // Four 16-bit zeros make 8 bytes, exactly one RGBA texel of half floats, so the same array
  // serves both uploads.
  const uint16_t zeros[4] = {0, 0, 0, 0};
  c.UploadImage(m_lightmap, {zeros}, {sizeof(zeros)}, false);
  c.UploadImage(m_probeGrid, {zeros}, {sizeof(zeros)}, false);
  c.ClearLayers(m_cellLightmaps);
  c.ClearLayers(m_cellProbes);
  const float none[2] = {-1.0f, -1.0f};  // no cell has a lightmap or probe layer
  c.UploadImage(m_cellSlots, {none}, {sizeof(none)}, false);
  return true;
}

bool VkRenderer::Core::CreateSharedBuffers() {
  constexpr VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  // The size is 16 x 9 x 24 = 3456 clusters, times 64 entries = 221184, times 4 bytes = 884736. A
  // change to the cluster grid or to the entries per cluster has to change the constant too.
  m_lampLists = MakeBuffer(kSharedLampListBytes, storage | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
  m_particles = MakeBuffer(kParticleBytes, storage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
  m_particleOrder = MakeBuffer(kParticleOrderBytes, storage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
  m_morphs = MakeBuffer(kMorphBytes, storage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
  // The slot count has to agree with kParticleBytes: 196608 bytes at 48 bytes a particle hold
  // 4096. A larger count here would hand out slots beyond the end of the buffer.
  m_particleSlots.Reset(4096);
  const VkPhysicalDeviceLimits& limits = m_context->properties.limits;
  // The budget gets the device's own limits on work groups and storage buffer range, and is told
  // whether the device is a software implementation running on the CPU.
  m_particleBudget.SetLimits(limits.maxComputeWorkGroupCount[0], limits.maxStorageBufferRange,
                             m_context->properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU);
  return m_lampLists.buffer && m_particles.buffer && m_particleOrder.buffer && m_morphs.buffer;
}

// Fills the first positions of the bindless table. The order of the loop fixes the positions,
// white at 0 and flat at 1. The frame slots must exist before this runs, because the descriptors
// are written into both of them.
bool VkRenderer::Core::CreateDefaultTextures() {
  vk::Context& c = *m_context;
  constexpr VkImageUsageFlags use = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  const uint8_t white[4] = {255, 255, 255, 255};
  // Read as a normal map, 128 decodes to 128 / 255 x 2 - 1, about 0.004, and 255 decodes to 1, so
  // the normal points almost exactly straight out of the surface.
  const uint8_t flat[4] = {128, 128, 255, 255};
  for (const uint8_t* texel : {white, flat}) {
    vk::Image image = MakeImage(1, 1, VK_FORMAT_R8G8B8A8_UNORM, use, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
    if (!image.image) return false;
    c.UploadImage(image, {texel}, {4}, false);
    // The image enters the table together with its ownership flag. If the second image then fails,
    // the first is already listed and DestroyGpuObjects releases it.
    m_textures.push_back(image);
    m_textureOwned.push_back(true);
  }
  m_textures.resize(vk::kBuiltInTextures);
  // The added positions are marked as not owned. Some of them borrow the view of the white texture
  // just below, and releasing them as images of their own would destroy that view more than once.
  m_textureOwned.resize(vk::kBuiltInTextures, false);
  m_slotBytes.assign(m_textures.size(), 0);
  // 6, 7 and 8 show white until the lamp ray tracing and the virtual shadow maps write theirs
  for (int32_t position : {vk::kTexRtLampShadow, vk::kTexVsmPool, vk::kTexVsmPageTable})
    m_textures[position].view = m_textures[vk::kTexWhite].view;
  for (int slot = 0; slot < 2; ++slot) {
    // Only positions that have a view are written. Positions 2 to 5 are still empty here, so their
    // descriptors are left alone.
    for (int32_t position : {0, 1, 6, 7, 8}) {
      WriteFrameDescriptor(slot, vk::kBindTextures, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                           m_textures[position].view, m_samplers.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                           static_cast<uint32_t>(position));
    }
  }
  return true;
}

// The list of failed shaders belongs to the context and may hold entries from earlier, so only
// those added during this run go into the message: with 2 before and 5 after, the last 3 are
// described. A failure releases nothing here; that is left to Shutdown, which the destructor
// calls.
bool VkRenderer::Core::Init(vk::Context& context) {
  const size_t failedBefore = context.failedShaders.size();
  m_initFailure.clear();
  if (InitObjects(context)) return true;
  const std::vector<std::string> failed(context.failedShaders.begin() + std::ptrdiff_t(failedBefore),
                                        context.failedShaders.end());
  m_initFailure = DescribeInitFailure(failed);
  return false;
}

// Stops at the first step that fails and leaves the objects made so far in their members. The
// context pointer is set before anything is created, because Shutdown does nothing without it and
// could not clean up a half-finished start.
bool VkRenderer::Core::InitObjects(vk::Context& context) {
  // 1. the context and the samplers
  m_context = &context;
  // The device limit is unsigned, so it is capped at INT32_MAX before the cast; a larger value
  // would turn negative.
  Texture::max_size = int32_t(std::min<uint32_t>(context.properties.limits.maxImageDimension2D, INT32_MAX));
  // MakeBuffer and MakeImage can only clear this flag, so it has to be set again before each run.
  m_madeAll = true;
  if (!CreateSamplers()) return false;
  // 2-3. set 0, the other layouts, the global pool and the pipeline layouts
  if (!CreateSetZeroLayout()) return false;
  if (!CreateOtherLayouts() || !CreateGlobalPool()) return false;
  // 4. the tiered configuration
  m_config.tiers = {context.leanShading, context.singleTarget, std::max(context.msaaSamples, 1u)};
  // The tier must be known before the images are made, since CreateShadowAndEnvironment takes the
  // size of the sun shadow map from it. ChooseFormats and the choice about the virtual shadow maps
  // read the tiers too.
  m_config.tier = ChooseTierConfig(m_config.tiers, EnvironmentSwitch);
  m_config.switches = ReadFrameSwitches(EnvironmentSwitch);
  if (context.leanShading && context.shaderHalf)
    Log("info ", "Vulkan: lean shaders' colour maths in half precision (shaderFloat16)");
  // 5-7. images, placeholders and shared buffers
  if (!CreateShadowAndEnvironment() || !CreatePlaceholders() || !CreateSharedBuffers()) return false;
  // 8. the frame slots
  for (PerFrame& slot : m_slots) {
    // The flag is tested along with the return value, so an object that came back empty stops the
    // start here instead of at the last line.
    if (!CreateFrameSlot(slot) || !m_madeAll) return false;
  }
  // 9-10. default textures, material and sprite quad
  if (!CreateDefaultTextures()) return false;
  auto material = std::make_shared<Material>();
  // The default material takes id 0. The id map is keyed by raw pointer, and the shared pointer
  // kept in m_materials is what keeps that key valid.
  m_materials.assign(1, material);
  m_materialIds = {{material.get(), 0}};
  m_spriteQuad = MakeSpriteQuad();
  // 11-12. formats and pipelines
  ChooseFormats();
  if (!BuildPipelines()) return false;
  // 13. read-back buffers
  for (int i = 0; i < 2; ++i) {
    m_readBack[i] = MakeBuffer(16384, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    m_readBackSmall[i] = MakeBuffer(8, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  }
  // 14. ray tracing, and the virtual shadow maps where the tier allows them
  InitRayTracing();
  // The results of these two optional parts are not tested here. They can fail the start only by
  // way of m_madeAll, which is returned next.
  if (!m_config.tiers.lean && !m_config.tiers.singleTarget) InitVsm();
  return m_madeAll;
}

// Asks the device what two candidate formats can do and leaves the decision to the choosers, which
// also see the tiers and the environment switches. It has to run before BuildPipelines, because a
// pipeline is created for fixed attachment formats.
void VkRenderer::Core::ChooseFormats() {
  VkFormatProperties small{};
  vkGetPhysicalDeviceFormatProperties(m_context->physicalDevice, VK_FORMAT_B10G11R11_UFLOAT_PACK32, &small);
  constexpr VkFormatFeatureFlags want = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT |
                                        VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
  VkFormatProperties depth16{};
  vkGetPhysicalDeviceFormatProperties(m_context->physicalDevice, VK_FORMAT_D16_UNORM, &depth16);
  FormatSupport support;
  // All three wanted features must be present, hence the comparison with the whole mask. A device
  // that can sample and render the format but not blend it gives false.
  support.smallHdrUsable = (small.optimalTilingFeatures & want) == want;
  support.depth16Usable = (depth16.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0;
  m_config.sceneColorFormat = static_cast<VkFormat>(ChooseSceneColorFormat(m_config.tiers, support, EnvironmentSwitch));
  m_config.depthFormat = static_cast<VkFormat>(ChooseDepthFormat(m_config.tiers, support, EnvironmentSwitch));
}

// Runs on request and again from the destructor. The second call returns at once because the first
// one ends by setting m_context to null.
void VkRenderer::Core::Shutdown() {
  if (!m_context) return;
  // without a device the context went first and took everything made on it along
  if (m_context->device) {
    // Objects may not be destroyed while submitted work still uses them, so the device is drained
    // first. The narrower tear-downs follow while the shared pools, layouts and samplers still
    // exist, and DestroyGpuObjects takes those last.
    vkDeviceWaitIdle(m_context->device);
    ShutdownVendor();
    NewLevel();
    DestroyVsm();
    ClearVirtualGeometry(true);
    DestroyGpuObjects();
  }
  // From here on only members are reset, and this part also runs when the device is already gone.
  // It leaves no old handle or count behind for a later Init to pick up.
  m_fixed = FixedPipelines{};
  m_scene = ScenePipelines{};
  for (GradedEntry& graded : m_graded) graded = GradedEntry{};
  m_multiview = ScenePipelines{};
  m_multiviewOn = m_multiviewFailed = false;
  m_graphs.clear();
  m_targets = Targets{};
  m_hzb = DepthPyramids{};
  for (vk::Buffer& b : m_skyReadBack) b = vk::Buffer{};
  for (PerFrame& slot : m_slots) slot = PerFrame{};
  m_globalPool = VK_NULL_HANDLE;
  for (int i = 0; i < 2; ++i) m_readBack[i] = m_readBackSmall[i] = vk::Buffer{};
  m_lampLists = m_particles = m_particleOrder = m_morphs = m_vertices = m_indices = vk::Buffer{};
  m_fluidState = m_fluidGrid = vk::Buffer{};
  m_emitterSlots.clear();
  m_meshes.clear();
  m_deforming.clear();
  m_previous.clear();
  m_vertexCount = m_indexCount = m_morphCount = 0;
  m_textureBytes = 0;
  m_streams.clear();
  m_textures.clear();
  m_textureOwned.clear();
  m_textureIds.clear();
  m_clamped.clear();
  m_slotBytes.clear();
  for (VkImageView& view : m_sunShadowLayers) view = VK_NULL_HANDLE;
  m_sunShadow = m_lampAtlas = m_environment = m_lightmap = m_probeGrid = vk::Image{};
  m_cellLightmaps = m_cellProbes = m_cellSlots = vk::Image{};
  m_layouts = Layouts{};
  m_samplers = Samplers{};
  m_materials.clear();
  m_materialIds.clear();
  m_spriteQuad.reset();
  m_preparing = -1;
  m_lastReadBack = ReadBackCopy{};
  // Cleared last, because the steps above reach the device through it.
  m_context = nullptr;
}

// Works through the members and skips null pools, views, layouts and samplers, so it also serves a
// start that stopped halfway. Users go before what they use: pipelines before pipeline layouts,
// and those before the set layouts.
void VkRenderer::Core::DestroyGpuObjects() {
  vk::Context& c = *m_context;
  VkDevice d = c.device;
  vkDeviceWaitIdle(d);
  DestroyRayTracing();
  DestroyFrameObjects();
  DestroyPipelines();
  for (PerFrame& slot : m_slots) {
    for (vk::Buffer* b :
         {&slot.frame,       &slot.objects,    &slot.prevObjects,  &slot.materials, &slot.lights, &slot.deformStaging, &slot.lampSpheres,
          &slot.joints,      &slot.prevJoints, &slot.lampMatrices, &slot.curves,    &slot.instanceIds,
          &slot.decals,      &slot.decalLists, &slot.oceanWaves,   &slot.emitters,  &slot.fluids,
          &slot.fluidShapes, &slot.sortJobs,   &slot.liveCounts,   &slot.counters,  &slot.countersReadBack})
      c.DestroyBuffer(*b);
    // Destroying a pool frees the descriptor sets allocated from it, so the sets need no release
    // of their own.
    if (slot.pool) vkDestroyDescriptorPool(d, slot.pool, nullptr);
  }
  if (m_globalPool) vkDestroyDescriptorPool(d, m_globalPool, nullptr);
  for (int i = 0; i < 2; ++i) {
    c.DestroyBuffer(m_readBack[i]);
    c.DestroyBuffer(m_readBackSmall[i]);
  }
  for (vk::Buffer* b : {&m_lampLists, &m_particles, &m_particleOrder, &m_morphs, &m_vertices, &m_indices, &m_fluidState,
                        &m_fluidGrid})
    c.DestroyBuffer(*b);
  DestroyFluidTargets();
  for (size_t i = 0; i < m_textures.size(); ++i) {
    // Entries that only borrow a view are passed over. The size test covers a table whose
    // ownership list is shorter than the list of images.
    if (i < m_textureOwned.size() && m_textureOwned[i]) c.DestroyImage(m_textures[i]);
  }
  for (VkImageView view : m_sunShadowLayers) {
    // The layer views were created separately from the image, so they are released separately, and
    // before the image they look into.
    if (view) vkDestroyImageView(d, view, nullptr);
  }
  for (vk::Image* image : {&m_sunShadow, &m_lampAtlas, &m_environment, &m_lightmap, &m_probeGrid, &m_cellLightmaps,
                           &m_cellProbes, &m_cellSlots, &m_levelLightmap, &m_levelProbes, &m_cellLightmapArray,
                           &m_cellProbeArray, &m_cellSlotTable})
    c.DestroyImage(*image);
  // Both paths and the generation return to their initial values, since the images they described
  // have just been destroyed and must not be taken for loaded ones.
  m_lightmapPath = m_probePath = "?";
  m_cellGeneration = 0xFFFFFFFFu;
  const Layouts& l = m_layouts;
  for (VkPipelineLayout layout :
       {l.scene, l.post, l.particleComputePipe, l.vgCullPipe, l.hairRibbonsPipe, l.depthPyramidPipe, l.reflDenoisePipe,
        l.shadingRatesPipe, l.atmosphere, l.lampCullPipe, l.vgMeshPipe}) {
    if (layout) vkDestroyPipelineLayout(d, layout, nullptr);
  }
  for (VkDescriptorSetLayout layout : {l.setZero, l.postInputs, l.particleCompute, l.vgCull, l.depthPyramid, l.vgMesh,
                                       l.hairRibbons, l.reflDenoise, l.shadingRates, l.lampCull}) {
    if (layout) vkDestroyDescriptorSetLayout(d, layout, nullptr);
  }
  const Samplers& s = m_samplers;
  for (VkSampler sampler : {s.texture, s.environment, s.linearClamp, s.nearestClamp, s.pixel, s.shadowCompare}) {
    if (sampler) vkDestroySampler(d, sampler, nullptr);
  }
}

}  // namespace qs
