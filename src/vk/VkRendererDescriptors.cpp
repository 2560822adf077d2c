// Set 0 and the other descriptor-set layouts, the pipeline layouts, the global and per-slot pools,
// the frame slots' buffers and sets, and descriptor writes with their queue for slots in flight.
#include "app/core/Log.h"
#include "vk/FrameRecords.h"
#include "vk/MirrorSlot.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {

// One binding of a set layout. It has no count because MakeLayout gives each binding a single
// descriptor; the texture array is built separately in CreateSetZeroLayout.
struct BindingSpec {
  uint32_t binding;
  VkDescriptorType type;
};

constexpr VkDescriptorType kUniform = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
constexpr VkDescriptorType kStorage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
// WriteDescriptor passes image info for this type and kImage, and buffer info for the others, so a
// new image type must be added to its test too.
constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
constexpr VkDescriptorType kImage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;

// Set 0's type for each binding.
VkDescriptorType SetZeroType(uint32_t binding) {
  using namespace vk;
  // A binding that isn't listed becomes a storage buffer. A new sampled binding must be added
  // here, or its layout type won't match the type its writes use.
  switch (binding) {
    case kBindFrame:
      return kUniform;
    case kBindShadow:
    case kBindEnv:
    case kBindAo:
    case kBindLampShadow:
    case kBindSceneDepth:
    case kBindLightmap:
    case kBindProbes:
    case kBindLampDepth:
    case kBindShadowDepth:
    case kBindDdgiIrradiance:
    case kBindDdgiDistance:
    case kBindDdgiOffsets:
    case kBindCellLightmaps:
    case kBindCellProbes:
    case kBindCellSlots:
    case kBindTextures:
      return kSampled;
    default:
      return kStorage;
  }
}

// Builds a layout of single descriptors that share the same stages. When flags are given there
// must be one per spec, in the same order. Returns a null handle on failure, which
// CreateOtherLayouts tests for.
VkDescriptorSetLayout MakeLayout(VkDevice device, const std::vector<BindingSpec>& specs, VkShaderStageFlags stages,
                                 const std::vector<VkDescriptorBindingFlags>* flags = nullptr,
                                 VkDescriptorSetLayoutCreateFlags layoutFlags = 0) {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (const BindingSpec& spec : specs) bindings.push_back({spec.binding, spec.type, 1, stages, nullptr});
  // Declared outside the branch below because info.pNext may point to it until the create call has
  // returned.
  VkDescriptorSetLayoutBindingFlagsCreateInfo flagInfo{
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.flags = layoutFlags;
  info.bindingCount = static_cast<uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  if (flags) {
    flagInfo.bindingCount = static_cast<uint32_t>(flags->size());
    flagInfo.pBindingFlags = flags->data();
    info.pNext = &flagInfo;
  }
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (!vk::CheckResult(vkCreateDescriptorSetLayout(device, &info, nullptr, &layout), "creating a set layout"))
    return VK_NULL_HANDLE;
  return layout;
}

// Both ends are included: Range(0, 3, kSampled) gives the four bindings 0, 1, 2 and 3.
std::vector<BindingSpec> Range(uint32_t first, uint32_t last, VkDescriptorType type) {
  std::vector<BindingSpec> specs;
  for (uint32_t b = first; b <= last; ++b) specs.push_back({b, type});
  return specs;
}

// Takes the first list by value so it can be extended and returned without touching the caller's.
std::vector<BindingSpec> Join(std::vector<BindingSpec> a, const std::vector<BindingSpec>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// The one source for the length of the texture array. The set-0 layout, the initial fill in
// WriteSlotBindings and the bounds check in WriteDescriptor all use it, so they agree. Without
// descriptor indexing it is the context's fixed count, or kMaxFixedTextures while that count is 0.
uint32_t VkRenderer::Core::TextureArrayLength() const {
  if (!m_context) return 0;
  bool indexing = m_context->groups[static_cast<int>(vk::FeatureGroup::DescriptorIndexing)];
  if (indexing) return vk::kMaxTextures;
  return m_context->fixedTextures > 0 ? m_context->fixedTextures : vk::kMaxFixedTextures;
}

// Builds the layout shared by the scene, post and mesh pipelines. Binding numbers run from 0
// without gaps, and SetZeroType gives each its type, so a raised kSetZeroBindingCount adds storage
// buffers unless that switch is extended as well.
bool VkRenderer::Core::CreateSetZeroLayout() {
  vk::Context& c = *m_context;
  bool indexing = c.groups[static_cast<int>(vk::FeatureGroup::DescriptorIndexing)];
  VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  // The mesh stage bit may only be named when the device feature is enabled.
  if (c.meshShader) stages |= VK_SHADER_STAGE_MESH_BIT_EXT;

  std::vector<VkDescriptorSetLayoutBinding> bindings;
  std::vector<VkDescriptorBindingFlags> flags;
  for (uint32_t b = 0; b < vk::kSetZeroBindingCount; ++b) {
    uint32_t count = b == vk::kBindTextures ? TextureArrayLength() : 1;
    bindings.push_back({b, SetZeroType(b), count, stages, nullptr});
    // Bindings without flags must not be rewritten while a submitted frame uses the set;
    // WriteFrameDescriptor hands that decision to MustQueueWrite.
    VkDescriptorBindingFlags f = 0;
    if (indexing && b == vk::kBindTextures) {
      // not variable-count: binding 32 follows it, and only the last binding may vary
      f = VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_UPDATE_UNUSED_WHILE_PENDING_BIT |
          VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
    } else if (indexing && (b == vk::kBindDdgiIrradiance || b == vk::kBindDdgiDistance || b == vk::kBindDdgiOffsets)) {
      // Unlike the texture array, these aren't partially bound, so they need a valid image before
      // a shader uses them. WriteSlotBindings puts the lightmap there at first.
      f = VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_UPDATE_UNUSED_WHILE_PENDING_BIT;
    }
    flags.push_back(f);
  }
  VkDescriptorSetLayoutBindingFlagsCreateInfo flagInfo{
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
  flagInfo.bindingCount = static_cast<uint32_t>(flags.size());
  flagInfo.pBindingFlags = flags.data();
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = static_cast<uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  // Update-after-bind bindings need this layout flag and a pool made with the matching one.
  // CreateGlobalPool makes the same test, so the two must change together.
  if (indexing) {
    info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
    info.pNext = &flagInfo;
  }
  return vk::CheckResult(vkCreateDescriptorSetLayout(c.device, &info, nullptr, &m_layouts.setZero),
                         "creating the set-0 layout");
}

// Makes the remaining set layouts first and then the pipeline layouts built from them. It returns
// false if any needed one is missing; the mesh pair counts only when mesh shaders are on.
bool VkRenderer::Core::CreateOtherLayouts() {
  vk::Context& c = *m_context;
  VkDevice d = c.device;
  bool indexing = c.groups[static_cast<int>(vk::FeatureGroup::DescriptorIndexing)];
  constexpr VkShaderStageFlags compute = VK_SHADER_STAGE_COMPUTE_BIT;
  Layouts& l = m_layouts;

  // One flag for each of the four post inputs. With it a post pass may leave an input unwritten as
  // long as its shader doesn't use it.
  std::vector<VkDescriptorBindingFlags> partly(4, VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT);
  l.postInputs = MakeLayout(d, Range(0, 3, kSampled), VK_SHADER_STAGE_FRAGMENT_BIT, indexing ? &partly : nullptr);
  // Binding numbers may have gaps: this set uses 8 to 16 only, nine storage buffers. The order in
  // which the ranges are joined has no effect on the numbers.
  l.particleCompute =
      MakeLayout(d, Join(Range(11, 15, kStorage), Join(Range(8, 10, kStorage), {{16, kStorage}})), compute);
  l.vgCull = MakeLayout(d, Join(Range(0, 6, kStorage), Range(7, 8, kSampled)), compute);
  l.depthPyramid = MakeLayout(d, {{0, kSampled}, {1, kImage}}, compute);
  if (c.meshShader) l.vgMesh = MakeLayout(d, Range(0, 4, kStorage), VK_SHADER_STAGE_MESH_BIT_EXT);
  l.hairRibbons = MakeLayout(d, Range(0, 3, kStorage), compute);
  l.reflDenoise = MakeLayout(d, Join(Range(0, 5, kSampled), Join(Range(6, 8, kImage), {{9, kSampled}})), compute);
  l.shadingRates = MakeLayout(d, {{0, kSampled}, {1, kSampled}, {2, kImage}, {3, kStorage}, {4, kSampled}}, compute);
  l.lampCull = MakeLayout(d, Range(0, 1, kStorage), compute);
  bool setsMade = l.postInputs && l.particleCompute && l.vgCull && l.depthPyramid && l.hairRibbons && l.reflDenoise &&
                  l.shadingRates && l.lampCull && (!c.meshShader || l.vgMesh);
  if (!setsMade) return false;

  l.scene = c.CreatePipelineLayout({l.setZero}, vk::kScenePushBytes);
  // Here the pass's own inputs are set 0 and the frame's set is set 1, whereas the scene layout
  // has the frame's set at 0. Binding calls and shaders have to follow the order in this list.
  l.post = c.CreatePipelineLayout({l.postInputs, l.setZero}, vk::kScenePushBytes);
  // The number is the push constant size in bytes and has to cover the struct that is pushed, such
  // as the 32 bytes of DenoisePush for reflDenoisePipe.
  l.particleComputePipe = c.CreatePipelineLayout({l.particleCompute}, 16);
  l.vgCullPipe = c.CreatePipelineLayout({l.vgCull}, 16);
  l.hairRibbonsPipe = c.CreatePipelineLayout({l.hairRibbons}, 112);
  l.depthPyramidPipe = c.CreatePipelineLayout({l.depthPyramid}, 20);
  l.reflDenoisePipe = c.CreatePipelineLayout({l.reflDenoise}, 32);
  l.shadingRatesPipe = c.CreatePipelineLayout({l.shadingRates}, 48);
  // No descriptor sets at all: these pipelines get their input from the 52 bytes of push
  // constants.
  l.atmosphere = c.CreatePipelineLayout({}, 52);
  l.lampCullPipe = c.CreatePipelineLayout({l.lampCull}, 32);
  if (c.meshShader) {
    // Built by hand because its push constants go to the mesh and fragment stages, and the helper
    // above is given only sets and a size. A push to this layout must name both stages.
    VkDescriptorSetLayout sets[2] = {l.setZero, l.vgMesh};
    VkPushConstantRange range{VK_SHADER_STAGE_MESH_BIT_EXT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, vk::kScenePushBytes};
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = 2;
    info.pSetLayouts = sets;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    vk::CheckResult(vkCreatePipelineLayout(d, &info, nullptr, &l.vgMeshPipe), "creating a pipeline layout");
  }
  return l.scene && l.post && l.particleComputePipe && l.vgCullPipe && l.hairRibbonsPipe && l.depthPyramidPipe &&
         l.reflDenoisePipe && l.shadingRatesPipe && l.atmosphere && l.lampCullPipe && (!c.meshShader || l.vgMeshPipe);
}

// Holds the long-lived set-0 sets, two for each of the two frame slots. Each set takes a whole
// texture array plus 15 single images from the sampled count, so a longer array or more sets must
// still fit in these sizes.
bool VkRenderer::Core::CreateGlobalPool() {
  vk::Context& c = *m_context;
  bool indexing = c.groups[static_cast<int>(vk::FeatureGroup::DescriptorIndexing)];
  VkDescriptorPoolSize sizes[] = {{kUniform, 8}, {kStorage, 160}, {kSampled, 16512}};
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  info.flags = indexing ? VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT : 0;
  info.maxSets = 8;
  info.poolSizeCount = 3;
  info.pPoolSizes = sizes;
  return vk::CheckResult(vkCreateDescriptorPool(c.device, &info, nullptr, &m_globalPool), "creating a descriptor pool");
}

// Makes one slot's buffers, its two set-0 sets and its pool for short-lived sets. The global pool
// must exist already, and so should the shared buffers, images and samplers, because
// WriteSlotBindings skips whatever is missing.
bool VkRenderer::Core::CreateFrameSlot(PerFrame& slot) {
  vk::Context& c = *m_context;
  constexpr VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  constexpr VkBufferUsageFlags dst = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  slot.frame = MakeBuffer(vk::kFrameBufferBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
  slot.objects = MakeBuffer(65536, storage, true);
  slot.prevObjects = MakeBuffer(65536, storage, true);
  slot.materials = MakeBuffer(77824, storage, true);
  slot.lights = MakeBuffer(5120, storage, true);
  slot.joints = MakeBuffer(65536, storage, true);
  slot.prevJoints = MakeBuffer(65536, storage, true);
  slot.lampMatrices = MakeBuffer(12928, storage, true);
  slot.curves = MakeBuffer(1024, storage, true);
  slot.instanceIds = MakeBuffer(16384, storage, true);
  slot.decals = MakeBuffer(2304, storage, true);
  slot.decalLists = MakeBuffer(28672, storage, true);
  // The same size as kWaveBytes in FillLevelFeatures, which uploads waves of exactly this size or
  // none: 24576 vectors of 16 bytes.
  slot.oceanWaves = MakeBuffer(393216, storage, true);
  slot.emitters = MakeBuffer(13312, storage, true);
  slot.fluids = MakeBuffer(16384, storage | dst, true);
  slot.fluidShapes = MakeBuffer(4096, storage, true);
  slot.sortJobs = MakeBuffer(1024, storage, true);
  slot.liveCounts = MakeBuffer(16, storage | dst, true);
  // The shaders' counters can be copied out of this buffer; countersReadBack can only be a copy's
  // destination.
  slot.counters = MakeBuffer(16, storage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
  slot.countersReadBack = MakeBuffer(16, dst, true);

  // Two sets of the same layout: A reads the frame block at the start of the buffer, B at another
  // offset, and B may also see other texture views.
  VkDescriptorSetLayout layouts[2] = {m_layouts.setZero, m_layouts.setZero};
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = m_globalPool;
  alloc.descriptorSetCount = 2;
  alloc.pSetLayouts = layouts;
  VkDescriptorSet sets[2] = {};
  if (!vk::CheckResult(vkAllocateDescriptorSets(c.device, &alloc, sets), "allocating the set-0 sets")) return false;
  slot.setA = sets[0];
  slot.setB = sets[1];
  // Comes after the buffers are made, since a null buffer would leave its binding unwritten.
  WriteSlotBindings(slot);

  // Sets from this pool last one frame: BeginSlot resets it, and without the free flag no set can
  // be returned singly. The sizes must cover a whole frame's passes. The denoiser alone takes 4
  // sets with 28 sampled and 12 storage images.
  std::vector<VkDescriptorPoolSize> sizes = {{kSampled, 384}, {kStorage, 224}, {kImage, 64}, {kUniform, 16}};
  // This descriptor type exists only with the ray tracing extensions, so it is left out otherwise.
  if (c.rayQuery) sizes.push_back({VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 16});
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  info.maxSets = 112;
  info.poolSizeCount = static_cast<uint32_t>(sizes.size());
  info.pPoolSizes = sizes.data();
  return vk::CheckResult(vkCreateDescriptorPool(c.device, &info, nullptr, &slot.pool), "creating a descriptor pool");
}

// Gives both sets their first contents, writing directly rather than through the queue, so no
// submitted frame may be using them. Missing resources are skipped and need a later write.
void VkRenderer::Core::WriteSlotBindings(PerFrame& slot) {
  using namespace vk;
  constexpr VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  VkDescriptorSet sets[2] = {slot.setA, slot.setB};
  for (int s = 0; s < 2; ++s) {
    VkDescriptorSet set = sets[s];
    // The two sets differ only in this offset here. FillFrameBlock copies its block to offset 0,
    // so it is set A that shows it.
    VkDescriptorBufferInfo frame{slot.frame.buffer, s == 0 ? 0u : kFrameBlockSetBOffset, sizeof(GpuFrameBlock)};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.dstBinding = kBindFrame;
    write.descriptorCount = 1;
    write.descriptorType = kUniform;
    write.pBufferInfo = &frame;
    // Written by hand because WriteDescriptor binds a buffer from offset 0 to its end, which would
    // give set B the wrong block.
    if (slot.frame.buffer) vkUpdateDescriptorSets(m_context->device, 1, &write, 0, nullptr);

    // Particles, their order, morphs and lamp lists are single buffers shared by the slots; the
    // rest belong to this slot.
    const std::pair<uint32_t, VkBuffer> buffers[] = {{kBindObjects, slot.objects.buffer},
                                                     {kBindMaterials, slot.materials.buffer},
                                                     {kBindLights, slot.lights.buffer},
                                                     {kBindJoints, slot.joints.buffer},
                                                     {kBindPrevObjects, slot.prevObjects.buffer},
                                                     {kBindPrevJoints, slot.prevJoints.buffer},
                                                     {kBindLampMatrices, slot.lampMatrices.buffer},
                                                     {kBindParticles, m_particles.buffer},
                                                     {kBindOrder, m_particleOrder.buffer},
                                                     {kBindCurves, slot.curves.buffer},
                                                     {kBindInstanceIds, slot.instanceIds.buffer},
                                                     {kBindMorphs, m_morphs.buffer},
                                                     {kBindDecals, slot.decals.buffer},
                                                     {kBindDecalLists, slot.decalLists.buffer},
                                                     {kBindOceanWaves, slot.oceanWaves.buffer},
                                                     {kBindLampLists, m_lampLists.buffer}};
    for (const auto& [binding, buffer] : buffers) {
      if (buffer) WriteDescriptor(set, binding, kStorage, buffer, VK_NULL_HANDLE, VK_NULL_HANDLE, read);
    }

    const Samplers& sm = m_samplers;
    struct ImageWrite {
      uint32_t binding;
      VkImageView view;
      VkSampler sampler;
    };
    // 9, 16 and 22-24 belong to later owners; they start on the zero lightmap so every binding
    // a shader may read holds an image from the start
    const ImageWrite images[] = {{kBindShadow, m_sunShadow.view, sm.shadowCompare},
                                 {kBindEnv, m_environment.view, sm.environment},
                                 {kBindAo, m_lightmap.view, sm.linearClamp},
                                 {kBindLampShadow, m_lampAtlas.view, sm.shadowCompare},
                                 {kBindSceneDepth, m_lightmap.view, sm.nearestClamp},
                                 {kBindLightmap, m_lightmap.view, sm.linearClamp},
                                 {kBindProbes, m_probeGrid.view, sm.linearClamp},
                                 {kBindLampDepth, m_lampAtlas.view, sm.nearestClamp},
                                 {kBindShadowDepth, m_sunShadow.view, sm.nearestClamp},
                                 {kBindDdgiIrradiance, m_lightmap.view, sm.linearClamp},
                                 {kBindDdgiDistance, m_lightmap.view, sm.linearClamp},
                                 {kBindDdgiOffsets, m_lightmap.view, sm.linearClamp},
                                 {kBindCellLightmaps, m_cellLightmaps.view, sm.linearClamp},
                                 {kBindCellProbes, m_cellProbes.view, sm.linearClamp},
                                 {kBindCellSlots, m_cellSlots.view, sm.nearestClamp}};
    for (const ImageWrite& w : images) {
      // Both are tested because a combined image sampler needs a valid view and a valid sampler.
      if (w.view && w.sampler) WriteDescriptor(set, w.binding, kSampled, VK_NULL_HANDLE, w.view, w.sampler, read);
    }
    bool indexing = m_context->groups[static_cast<int>(FeatureGroup::DescriptorIndexing)];
    if (!indexing && m_lightmap.view && sm.texture) {
      // the fixed array is read whole by every draw: each element holds an image from the start
      uint32_t count = TextureArrayLength();
      std::vector<VkDescriptorImageInfo> infos(count, {sm.texture, m_lightmap.view, read});
      VkWriteDescriptorSet all{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      all.dstSet = set;
      all.dstBinding = kBindTextures;
      all.descriptorCount = count;
      all.descriptorType = kSampled;
      all.pImageInfo = infos.data();
      vkUpdateDescriptorSets(m_context->device, 1, &all, 0, nullptr);
    }
  }
}

// Updates the set at once, with no check for use by the GPU; WriteFrameDescriptor is the way in
// while frames are in flight. The layout argument matters only for images, and buffers are bound
// whole.
void VkRenderer::Core::WriteDescriptor(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                                 VkImageView view, VkSampler sampler, VkImageLayout layout, uint32_t element) {
  if (!m_context || !set) return;
  // The array is much shorter on devices without descriptor indexing, so an index past its end is
  // dropped instead of written outside the layout.
  if (binding == vk::kBindTextures && element >= TextureArrayLength()) return;
  VkDescriptorImageInfo image{sampler, view, layout};
  VkDescriptorBufferInfo whole{buffer, 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = binding;
  write.dstArrayElement = element;
  write.descriptorCount = 1;
  write.descriptorType = type;
  if (type == kSampled || type == kImage)
    write.pImageInfo = &image;
  else
    write.pBufferInfo = &whole;
  vkUpdateDescriptorSets(m_context->device, 1, &write, 0, nullptr);
}

// Changes one binding in both of a slot's sets, now or later. The write waits in the slot's queue
// if MustQueueWrite says so, and FlushSlotWrites then applies it when that slot is next prepared.
void VkRenderer::Core::WriteFrameDescriptor(int slot, uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                                      VkImageView view, VkSampler sampler, VkImageLayout layout, uint32_t element) {
  if (!m_context || slot < 0 || slot > 1) return;
  PerFrame& frame = m_slots[slot];
  bool indexing = m_context->groups[static_cast<int>(vk::FeatureGroup::DescriptorIndexing)];
  // A slot counts as busy from its flush until its next BeginSlot. While slot 0 is being prepared
  // its own writes aren't held back as busy, but slot 1 may still be running on the GPU.
  if (vk::MustQueueWrite(indexing, binding, frame.inFlight && m_preparing != slot)) {
    vk::QueueWrite(frame.queued, {binding, element, type, buffer, view, sampler, layout});
    return;
  }
  WriteDescriptor(frame.setA, binding, type, buffer, view, sampler, layout, element);
  // Set B may need another view for the same texture element, so SetBView chooses it here and
  // again when queued writes are replayed.
  WriteDescriptor(frame.setB, binding, type, buffer, vk::SetBView(m_textures, binding, element, view), sampler, layout, element);
}

// Applies the queued writes to the slot opened by BeginSlot. It must run before the frame binds
// the sets. A second call for the same slot does nothing, because m_preparing has gone back to -1.
void VkRenderer::Core::FlushSlotWrites(int slot) {
  if (!m_context || slot < 0 || slot > 1 || m_preparing != slot) return;
  m_preparing = -1;
  PerFrame& frame = m_slots[slot];
  frame.inFlight = true;  // the frame binds the sets next
  // Replayed in queue order, so if an element appears twice the later write stands.
  for (const vk::QueuedWrite& w : frame.queued) {
    WriteDescriptor(frame.setA, w.binding, w.type, w.buffer, w.view, w.sampler, w.layout, w.element);
    WriteDescriptor(frame.setB, w.binding, w.type, w.buffer, vk::SetBView(m_textures, w.binding, w.element, w.view), w.sampler,
                    w.layout, w.element);
  }
  frame.queued.clear();
}

// Opens a slot for a new frame. The caller must have waited for the slot's fence, as the reset
// takes back every set the last frame allocated from this pool. The queued writes stay until
// FlushSlotWrites.
void VkRenderer::Core::BeginSlot(int slot) {
  if (!m_context || slot < 0 || slot > 1) return;
  if (m_slots[slot].pool) vkResetDescriptorPool(m_context->device, m_slots[slot].pool, 0);
  m_slots[slot].inFlight = false;  // its fence has been waited for
  m_preparing = slot;
}

}  // namespace qs
