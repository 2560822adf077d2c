// Ray tracing's set-up and tear-down in the Vulkan renderer: the set layouts, the pipelines with
// their ray-query variants, the placeholder image, the per-slot buffers, one pass's set, and what a
// new level drops.
#include <cstdlib>
#include <cstring>

#include "app/core/Log.h"
#include "vk/BarrierMasks.h"
#include "vk/VkAccelDevice.h"
#include "vk/VkRayTracing.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;
// Builds, binds and frees the Vulkan objects that the ray-traced passes share. InitRayTracing
// fills the RtState behind m_rt and has to run before a pass asks WriteRtSet for its descriptor
// set. That set follows one shared layout, so optional inputs a pass leaves null are filled with
// the placeholder image or a per-slot buffer. HasHardwareRt tells whether the full group of
// ray-query variants was built. NewLevelRayTracing drops level data but keeps layouts and
// pipelines; DestroyRayTracing frees the state and resets m_rt, which the null checks elsewhere
// rely on.
constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
// Handed over with the shader's name when a ray-query variant is built. GLSL wants #extension
// lines ahead of ordinary code, so this text has to precede the shader's own declarations.
constexpr const char* kHardwarePreamble = "#extension GL_EXT_ray_query : require\n#define RT_HARDWARE 1\n";
// InitRayTracing pairs this list with its variants array by index: entry 2, rt_shadows.comp, fills
// sunShadowsHw. Reordering or adding a name needs the same change there, and in the loop bound of
// 5.
constexpr const char* kHardwareShaders[] = {"pathtrace.comp", "ddgi_trace.comp", "rt_shadows.comp",
                                            "rt_reflections.comp", "rt_lamp_shadows.comp"};

}  // namespace

// One variant that failed to build makes the answer false for the whole group. InitRayTracing
// calls this after filling the variants, to pick its log line.
bool VkRenderer::Core::HasHardwareRt() const {
  if (!m_context || !m_context->device || !m_context->rayQuery || !m_rt) return false;
  const vk::RtPipelines& p = m_rt->pipes;
  return p.pathTraceHw && p.giTraceHw && p.sunShadowsHw && p.reflectionsHw && p.lampShadowsHw;
}

// Handles are overwritten without being freed, so a second call needs DestroyRayTracing first.
// Failures don't abort: the handle stays null and the later steps that depend on it are skipped.
void VkRenderer::Core::InitRayTracing() {
  vk::Context& c = *m_context;
  if (!m_rt) m_rt = std::make_shared<vk::RtState>();
  vk::RtState& rt = *m_rt;

  // 1. the ray-tracing set: 18 only with ray queries
  uint32_t types[vk::kRtBindingCount];
  vk::RtBindingTypes(types);
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (uint32_t b = 0; b < vk::kRtBindingCount; ++b) {
    // The acceleration structure descriptor type exists only with its extension, so a device
    // without ray queries gets a layout with a gap at this binding.
    if (b == vk::kRtBindTlas && !c.rayQuery) continue;
    bindings.push_back({b, static_cast<VkDescriptorType>(types[b]), 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
  }
  // Kept so that WriteRtSet doesn't write a binding the layout lacks.
  rt.tlasBinding = c.rayQuery;
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = uint32_t(bindings.size());
  info.pBindings = bindings.data();
  if (vkCreateDescriptorSetLayout(c.device, &info, nullptr, &rt.setLayout) != VK_SUCCESS) rt.setLayout = VK_NULL_HANDLE;
  if (rt.setLayout) rt.pipeLayout = c.CreatePipelineLayout({rt.setLayout}, 0);
  // 2. the texture copy
  const VkDescriptorSetLayoutBinding copy[2] = {
      {0, kSampled, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  // The create info is reused: only the bindings change, and the first layout has already been
  // made from the old ones.
  info.bindingCount = 2;
  info.pBindings = copy;
  if (vkCreateDescriptorSetLayout(c.device, &info, nullptr, &rt.copySetLayout) != VK_SUCCESS)
    rt.copySetLayout = VK_NULL_HANDLE;
  if (rt.copySetLayout) rt.copyPipeLayout = c.CreatePipelineLayout({rt.copySetLayout}, 8);
  VkSamplerCreateInfo sky{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sky.magFilter = sky.minFilter = VK_FILTER_LINEAR;
  sky.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  // U wraps, so filtering at the right edge blends with the first column and leaves no seam; V
  // clamps, so the top row never blends with the bottom one.
  sky.addressModeU = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  sky.addressModeV = sky.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  // High enough to leave the whole mip chain reachable; the default of 0 would pin sampling to the
  // base level.
  sky.maxLod = 1000.0f;
  if (vkCreateSampler(c.device, &sky, nullptr, &rt.skySampler) != VK_SUCCESS) rt.skySampler = VK_NULL_HANDLE;

  // 3-4. the pipelines; a failed one stays null (the builder said why)
  vk::RtPipelines& p = rt.pipes;
  // Both layouts are required, so if either failed, all nine pipelines stay null, including those
  // that use the other layout.
  if (rt.pipeLayout && rt.copyPipeLayout) {
    auto build = [&](const char* name, VkPipelineLayout layout) {
      return CreateComputePipeline(name, false, layout);
    };
    p.pathTrace = build("pathtrace.comp", rt.pipeLayout);
    p.giTrace = build("ddgi_trace.comp", rt.pipeLayout);
    p.giIrradiance = build("ddgi_irradiance.comp", rt.pipeLayout);
    p.giDistance = build("ddgi_distance.comp", rt.pipeLayout);
    p.giRelocate = build("ddgi_relocate.comp", rt.pipeLayout);
    p.texCopy = build("vk_tex_to_layer.comp", rt.copyPipeLayout);
    p.sunShadows = build("rt_shadows.comp", rt.pipeLayout);
    p.reflections = build("rt_reflections.comp", rt.pipeLayout);
    p.lampShadows = build("rt_lamp_shadows.comp", rt.pipeLayout);
  }
  if (!p.pathTrace) Log("error", "Vulkan: path tracing isn't available (its shader didn't compile)");
  if (!p.giTrace || !p.giIrradiance || !p.giDistance || !p.giRelocate)
    Log("error", "Vulkan: GI isn't available (its shaders didn't compile)");

  // 5-6. the ray-query variants, or only their check
  // glslang defines VULKAN itself, which selects the shaders' Vulkan bindings
  const std::string hardware = kHardwarePreamble;
  if (c.rayQuery && rt.pipeLayout) {
    VkPipeline* variants[] = {&p.pathTraceHw, &p.giTraceHw, &p.sunShadowsHw, &p.reflectionsHw, &p.lampShadowsHw};
    for (size_t i = 0; i < 5; ++i) *variants[i] = CreateComputePipeline(kHardwareShaders[i], false, rt.pipeLayout, hardware);
    if (HasHardwareRt())
      Log("info ", "Vulkan: hardware ray tracing (ray queries) on %s", c.deviceName.c_str());
    else
      Log("warn ", "Vulkan: the hardware ray tracing shaders didn't compile; the compute ray tracer traces instead");
  } else if (m_config.switches.rtShaderCheck) {
    for (const char* name : kHardwareShaders) {
      VkShaderModule module = c.CreateShaderModule(name, false, hardware);
      Log("info ", "Hardware ray tracing shader %s: %s", name, module ? "compiles" : "FAILED");
      if (module) vkDestroyShaderModule(c.device, module, nullptr);
    }
  }

  // 7. the placeholder, cleared to zero in general layout
  rt.placeholder = c.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT,
                                 VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
  if (rt.placeholder.image) {
    c.Immediate([&](VkCommandBuffer cmd) {
      // UNDEFINED as the old layout discards the contents, which is fine just ahead of a clear.
      // The image then stays in general layout, valid for the clear, for sampling and for storage
      // access alike, so no pass has to transition it.
      vk::ImageBarrier(cmd, rt.placeholder.image, VK_IMAGE_LAYOUT_UNDEFINED, kGeneral, VK_PIPELINE_STAGE_2_NONE, 0,
                       VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
      const VkClearColorValue zero{};
      const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdClearColorImage(cmd, rt.placeholder.image, kGeneral, &zero, 1, &range);
      // The layout doesn't change here; the barrier only makes the cleared texels visible to later
      // shader reads.
      vk::ImageBarrier(cmd, rt.placeholder.image, kGeneral, kGeneral, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
    });
  }

  // 8. each slot's parameter slots and GI counters; the scene set's GI bindings see the placeholder
  for (int s = 0; s < 2; ++s) {
    vk::RtFrame& f = rt.frames[s];
    f.params = c.CreateBuffer(vk::kRtParamsBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
    f.giCounters = c.CreateBuffer(16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    // With no placeholder there's nothing to bind, but the loop goes on so that the other slot
    // still gets its buffers.
    if (!rt.placeholder.view) continue;
    WriteFrameDescriptor(s, vk::kBindDdgiIrradiance, kSampled, VK_NULL_HANDLE, rt.placeholder.view,
                         m_samplers.linearClamp, kGeneral);
    WriteFrameDescriptor(s, vk::kBindDdgiDistance, kSampled, VK_NULL_HANDLE, rt.placeholder.view,
                         m_samplers.linearClamp, kGeneral);
    // Nearest filtering returns a texel as stored, so neighbouring offsets aren't blended
    // together.
    WriteFrameDescriptor(s, vk::kBindDdgiOffsets, kSampled, VK_NULL_HANDLE, rt.placeholder.view,
                         m_samplers.nearestClamp, kGeneral);
  }
}

// Allocates a fresh set from the slot's pool on every call, so sets already recorded for earlier
// passes aren't touched. Nothing here frees it; it lives as long as the pool's allocations do.
// Returns null without state, layout or pool, or when allocation fails, so callers must check
// before binding.
VkDescriptorSet VkRenderer::Core::WriteRtSet(PerFrame& slot, const RtBindings& b) {
  if (!m_rt || !m_rt->setLayout || !m_context) return VK_NULL_HANDLE;
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  // The slot's index is found by address: the second element of m_slots gives frame 1, anything
  // else frame 0.
  vk::RtFrame& f = rt.frames[&slot == &m_slots[1] ? 1 : 0];
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = slot.pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &rt.setLayout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (!slot.pool || vkAllocateDescriptorSets(c.device, &alloc, &set) != VK_SUCCESS) return VK_NULL_HANDLE;

  const VkBuffer lamps = b.lamps ? b.lamps : f.lamps.buffer;
  // The order is the binding number, 0 to 8. A pass without probe rays still needs a valid buffer
  // at 8, so the slot's lamp buffer fills it.
  const VkBuffer buffers[9] = {lamps,          f.tlasNodes.buffer,  f.tlasIndex.buffer,
                               f.instances.buffer, rt.blasNodes.buffer, rt.triangles.buffer,
                               rt.attributes.buffer, f.materials.buffer, b.probeRays ? b.probeRays : f.lamps.buffer};
  VkDescriptorBufferInfo bufferInfo[11] = {};
  for (int i = 0; i < 9; ++i) bufferInfo[i] = {buffers[i], 0, VK_WHOLE_SIZE};
  bufferInfo[9] = {b.counters ? b.counters : f.giCounters.buffer, 0, VK_WHOLE_SIZE};
  // Passes of one frame share the parameter buffer, each seeing its own slice: paramsSlot 2 starts
  // at twice the stride. The stride has to meet the device's uniform offset alignment, and the
  // slice has to end within kRtParamsBytes.
  bufferInfo[10] = {f.params.buffer, b.paramsSlot * vk::kRtParamsStride, sizeof(vk::RtParams)};
  const VkImageView place = rt.placeholder.view;
  const VkSampler linear = m_samplers.linearClamp, nearest = m_samplers.nearestClamp;
  // A descriptor must name the layout the image is really in, so view and layout switch together:
  // the placeholder is in general layout, unlike real depth, normals or specular inputs.
  auto orPlace = [&](VkImageView view, VkImageLayout layout, VkImageLayout& out) {
    out = view ? layout : kGeneral;
    return view ? view : place;
  };
  VkImageLayout depthLayout, normalsLayout, specLayout;
  const VkImageView depth = orPlace(b.depth, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, depthLayout);
  const VkImageView normals = orPlace(b.normals, kRead, normalsLayout);
  const VkImageView spec = orPlace(b.specular, kRead, specLayout);
  const VkDescriptorImageInfo images[10] = {
      {linear, b.irradiance ? b.irradiance : place, kGeneral},      // 9
      {m_samplers.texture, rt.textures.view, kGeneral},             // 10
      {rt.skySampler, m_environment.view, kRead},                   // 11
      {nearest, b.offsets ? b.offsets : place, kGeneral},           // 13
      {linear, b.distance ? b.distance : place, kGeneral},          // 15
      {VK_NULL_HANDLE, b.out0 ? b.out0 : place, kGeneral},          // 16
      {VK_NULL_HANDLE, b.out1 ? b.out1 : place, kGeneral},          // 17
      {nearest, depth, depthLayout},                                // 19
      {nearest, normals, normalsLayout},                            // 20
      {nearest, spec, specLayout}};                                 // 21
  // Runs parallel to images: entry 5 is binding 16, the first output. The gaps at 12, 14 and 18
  // are filled by the separate writes.
  const uint32_t imageBindings[10] = {9, 10, 11, 13, 15, 16, 17, 19, 20, 21};

  std::vector<VkWriteDescriptorSet> writes;
  // The returned reference is good only until the next call, since push_back may move the vector;
  // callers set their pointer in the same statement. A full set makes 21 writes, or 22 with the
  // acceleration structure.
  auto write = [&](uint32_t binding, VkDescriptorType type) -> VkWriteDescriptorSet& {
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    writes.push_back(w);
    return writes.back();
  };
  for (uint32_t i = 0; i < 9; ++i) write(i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER).pBufferInfo = &bufferInfo[i];
  write(vk::kRtBindCounters, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER).pBufferInfo = &bufferInfo[9];
  write(vk::kRtBindParams, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER).pBufferInfo = &bufferInfo[10];
  for (int i = 0; i < 10; ++i) {
    const uint32_t binding = imageBindings[i];
    const bool storage = binding == vk::kRtBindOut0 || binding == vk::kRtBindOut1;
    write(binding, storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : kSampled).pImageInfo = &images[i];
  }
  // Declared outside the branch because pNext points at it until vkUpdateDescriptorSets has run.
  VkWriteDescriptorSetAccelerationStructureKHR tlas{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
  // If any condition fails the binding stays unwritten, and a ray-query pipeline must not be
  // dispatched with this set.
  if (rt.tlasBinding && rt.hardware && f.accel.top.handle) {
    tlas.accelerationStructureCount = 1;
    tlas.pAccelerationStructures = &f.accel.top.handle;
    write(vk::kRtBindTlas, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR).pNext = &tlas;
  }
  vkUpdateDescriptorSets(c.device, uint32_t(writes.size()), writes.data(), 0, nullptr);
  return set;
}

void VkRenderer::Core::NewLevelRayTracing() {
  if (!m_rt || !m_context) return;
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  rt.scene.Clear();
  for (auto& entry : rt.staticAccels) {
    vk::Accel accel = entry.second;
    // Frames still in flight may be tracing these, so destruction is deferred. The handle is
    // captured by value because the map is cleared below, and the lambda makes its own device
    // object as a local one would be gone. The renderer core must outlive the deferred work.
    c.Defer([this, accel]() mutable {
      vk::VulkanAccelDevice device(*m_context);
      device.DestroyAccel(accel);
    });
  }
  rt.staticAccels.clear();
  // Only the markers are reset to -1; this method leaves the mesh buffers and texture image
  // allocated.
  rt.mesh.generation = -1;
  rt.textureRevision = -1;
  rt.uploadSerial = -1;
}

// Destroys at once instead of deferring, so the GPU must have finished all work that uses these
// objects. It copes with a partly failed InitRayTracing, as null pipelines, layouts and sampler
// are skipped.
void VkRenderer::Core::DestroyRayTracing() {
  if (!m_rt || !m_context || !m_context->device) return;
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  vk::VulkanAccelDevice device(c);
  for (vk::RtFrame& f : rt.frames) {
    for (vk::Buffer* b : {&f.tlasNodes, &f.tlasIndex, &f.instances, &f.materials, &f.lamps, &f.params, &f.giCounters,
                          &f.staging})
      c.DestroyBuffer(*b);
    vk::DestroyAccelFrame(device, f.accel);
  }
  // Structures handed to Defer by NewLevelRayTracing have already left this map, so they aren't
  // destroyed twice.
  for (auto& entry : rt.staticAccels) device.DestroyAccel(entry.second);
  rt.staticAccels.clear();
  for (vk::Buffer* b : {&rt.blasNodes, &rt.triangles, &rt.attributes, &rt.gi.rays}) c.DestroyBuffer(*b);
  for (vk::Image* image : {&rt.textures, &rt.placeholder, &rt.accumulation, &rt.output, &rt.lampImage,
                           &rt.gi.irradiance, &rt.gi.distance, &rt.gi.probeData})
    c.DestroyImage(*image);
  const vk::RtPipelines& p = rt.pipes;
  for (VkPipeline pipeline : {p.pathTrace, p.giTrace, p.giIrradiance, p.giDistance, p.giRelocate, p.texCopy,
                              p.sunShadows, p.reflections, p.lampShadows, p.pathTraceHw, p.giTraceHw, p.sunShadowsHw,
                              p.reflectionsHw, p.lampShadowsHw})
    if (pipeline) vkDestroyPipeline(c.device, pipeline, nullptr);
  for (VkPipelineLayout layout : {rt.pipeLayout, rt.copyPipeLayout})
    if (layout) vkDestroyPipelineLayout(c.device, layout, nullptr);
  for (VkDescriptorSetLayout layout : {rt.setLayout, rt.copySetLayout})
    if (layout) vkDestroyDescriptorSetLayout(c.device, layout, nullptr);
  if (rt.skySampler) vkDestroySampler(c.device, rt.skySampler, nullptr);
  rt.scene.Clear();
  // Drops only this reference; another shared_ptr to the state would keep it alive with dead
  // handles.
  m_rt.reset();
}

}  // namespace qs
