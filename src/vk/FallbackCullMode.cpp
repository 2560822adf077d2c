// The dynamic cull mode on fixed-cull-mode pipeline variants: a pipeline that lists CULL_MODE is
// made without culling at once and with front or back culling when a command buffer first needs
// it, from a retained deep copy of its create info whose shader modules are kept alive meanwhile.
// Binding and setting the cull mode pick the variant for the command buffer's current mode.
#include <algorithm>
#include <cstring>

#include "app/core/Log.h"
#include "vk/FallbackState.h"

namespace qs::vk::legacy {

namespace {

// A null structure counts as unchained, so the optional depth-stencil, colour-blend and dynamic
// states can be passed without a null test of their own.
template <typename T>
bool Chained(const T* structure) {
  return structure && structure->pNext;
}

// The variant's cull mode for a mode index (0, 1, 2 are VK_CULL_MODE_NONE, FRONT, BACK).
VkCullModeFlags CullModeFor(uint32_t index) { return static_cast<VkCullModeFlags>(index); }

// Counts once per stage, so a module used by both the vertex and the fragment stage gains two
// references. ReleasePipelineCopy walks the same stages and takes the same number away, and the
// two must stay in step.
void AddModuleReferences(FallbackState& s, const PipelineCopy& copy) {
  const VkGraphicsPipelineCreateInfo& info = copy.Info();
  for (uint32_t i = 0; i < info.stageCount; ++i) ++s.moduleReferences[info.pStages[i].module];
}

}  // namespace

// Returns null when the create info holds something this deep copy doesn't cover. That is no
// error: CreateCullModeVariants then makes all three variants at once instead of keeping a copy.
std::unique_ptr<PipelineCopy> CopyPipelineInfo(const VkGraphicsPipelineCreateInfo& info,
                                               const std::vector<VkDynamicState>& dynamicStates,
                                               VkPipelineCache cache) {
  // The copy is used after the caller's memory may be gone, so a chain or tessellation state that
  // isn't duplicated below rules it out, and so does a base pipeline that might be destroyed by
  // then.
  if (info.pNext || !info.pVertexInputState || !info.pInputAssemblyState || !info.pViewportState ||
      !info.pRasterizationState || !info.pMultisampleState || info.pTessellationState || info.basePipelineHandle) {
    return nullptr;
  }
  for (uint32_t i = 0; i < info.stageCount; ++i) {
    if (info.pStages[i].pNext || info.pStages[i].pSpecializationInfo) return nullptr;
  }
  // Static viewport or scissor arrays belong to the caller. With both pointers null, the viewport
  // state can be copied by plain assignment further down.
  if (info.pViewportState->pViewports || info.pViewportState->pScissors) return nullptr;
  if (Chained(info.pVertexInputState) || Chained(info.pInputAssemblyState) || Chained(info.pViewportState) ||
      Chained(info.pRasterizationState) || Chained(info.pMultisampleState) || Chained(info.pDepthStencilState) ||
      Chained(info.pColorBlendState) || Chained(info.pDynamicState)) {
    return nullptr;
  }

  std::unique_ptr<PipelineCopy> copy(new PipelineCopy());
  PipelineCopy& c = *copy;
  // This flat copy still points into the caller's memory. The pointers are redirected one by one
  // below to members of the copy, so a new pointer field needs the same treatment.
  c.m_info = info;
  c.m_cache = cache;

  // Names first: the stage records point at them once the vector no longer changes.
  for (uint32_t i = 0; i < info.stageCount; ++i) c.m_entryNames.emplace_back(info.pStages[i].pName ? info.pStages[i].pName : "");
  c.m_stages.assign(info.pStages, info.pStages + info.stageCount);
  // Short strings may keep their characters inside the string object itself, so growing
  // m_entryNames after this point could leave these pointers dangling.
  for (uint32_t i = 0; i < info.stageCount; ++i) c.m_stages[i].pName = c.m_entryNames[i].c_str();
  c.m_info.pStages = c.m_stages.data();

  const VkPipelineVertexInputStateCreateInfo& vi = *info.pVertexInputState;
  c.m_vertexInput = vi;
  c.m_bindings.assign(vi.pVertexBindingDescriptions, vi.pVertexBindingDescriptions + vi.vertexBindingDescriptionCount);
  c.m_attributes.assign(vi.pVertexAttributeDescriptions,
                        vi.pVertexAttributeDescriptions + vi.vertexAttributeDescriptionCount);
  c.m_vertexInput.pVertexBindingDescriptions = c.m_bindings.data();
  c.m_vertexInput.pVertexAttributeDescriptions = c.m_attributes.data();
  // The info points at members of its own object, so a PipelineCopy has to stay at one address.
  // Moving the unique_ptr that owns it is fine, as the object itself doesn't move.
  c.m_info.pVertexInputState = &c.m_vertexInput;

  c.m_inputAssembly = *info.pInputAssemblyState;
  c.m_info.pInputAssemblyState = &c.m_inputAssembly;
  c.m_viewport = *info.pViewportState;
  c.m_info.pViewportState = &c.m_viewport;
  c.m_rasterization = *info.pRasterizationState;
  c.m_info.pRasterizationState = &c.m_rasterization;

  c.m_multisample = *info.pMultisampleState;
  // The caller's mask is an array; its first word, which covers 32 samples, is kept in a member
  // that the copied state can point at.
  if (info.pMultisampleState->pSampleMask) {
    c.m_sampleMask = info.pMultisampleState->pSampleMask[0];
    c.m_multisample.pSampleMask = &c.m_sampleMask;
  }
  c.m_info.pMultisampleState = &c.m_multisample;

  if (info.pDepthStencilState) {
    c.m_depthStencil = *info.pDepthStencilState;
    c.m_info.pDepthStencilState = &c.m_depthStencil;
  }
  if (info.pColorBlendState) {
    const VkPipelineColorBlendStateCreateInfo& cb = *info.pColorBlendState;
    c.m_colorBlend = cb;
    if (cb.pAttachments) {
      c.m_blendAttachments.assign(cb.pAttachments, cb.pAttachments + cb.attachmentCount);
      c.m_colorBlend.pAttachments = c.m_blendAttachments.data();
    }
    c.m_info.pColorBlendState = &c.m_colorBlend;
  }
  // This is the list without CULL_MODE, not the one in the application's create info; otherwise
  // the cull mode written into the copy later would be ignored.
  c.m_dynamicStates = dynamicStates;
  c.m_dynamicState = VkPipelineDynamicStateCreateInfo{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  if (info.pDynamicState) c.m_dynamicState.flags = info.pDynamicState->flags;
  c.m_dynamicState.dynamicStateCount = static_cast<uint32_t>(c.m_dynamicStates.size());
  c.m_dynamicState.pDynamicStates = c.m_dynamicStates.data();
  c.m_info.pDynamicState = &c.m_dynamicState;
  return copy;
}

// Expects s.mutex to be held and info.pDynamicState to be set. It redirects pointers in info to
// locals of this function, so the caller must pass a scratch copy and not use those pointers
// afterwards.
VkResult CreateCullModeVariants(FallbackState& s, VkDevice device, VkPipelineCache cache,
                                VkGraphicsPipelineCreateInfo& info, const VkAllocationCallbacks* allocator,
                                VkPipeline* pipeline) {
  const VkPipelineDynamicStateCreateInfo& given = *info.pDynamicState;
  std::vector<VkDynamicState> states;
  // A driver ignores the fixed cull mode while CULL_MODE is listed as dynamic. For example,
  // viewport, CULL_MODE, scissor becomes viewport, scissor with a count of 2.
  for (uint32_t i = 0; i < given.dynamicStateCount; ++i) {
    if (given.pDynamicStates[i] != VK_DYNAMIC_STATE_CULL_MODE) states.push_back(given.pDynamicStates[i]);
  }
  VkPipelineDynamicStateCreateInfo filtered = given;
  filtered.dynamicStateCount = static_cast<uint32_t>(states.size());
  filtered.pDynamicStates = states.data();
  info.pDynamicState = &filtered;

  *pipeline = VK_NULL_HANDLE;
  // Without rasterization state there is no cull mode to vary, so the pipeline is made once and
  // stays untracked; CmdBindPipeline then passes it through unchanged.
  if (!info.pRasterizationState) return CreateOnePipeline(s, device, cache, info, allocator, pipeline);

  std::unique_ptr<PipelineCopy> copy = CopyPipelineInfo(info, states, cache);
  // The application's structure is const, so the cull mode is varied in a local duplicate.
  VkPipelineRasterizationStateCreateInfo rasterization = *info.pRasterizationState;
  info.pRasterizationState = &rasterization;
  TrackedPipeline tracked;
  // With a copy, index 0 is made now and PipelineVariant makes 1 and 2 on demand. Without one
  // there is nothing to create from later, so 0, 1 and 2 are made here.
  const uint32_t madeNow = copy ? 1 : 3;
  VkResult result = VK_SUCCESS;
  for (uint32_t j = 0; j < madeNow && result == VK_SUCCESS; ++j) {
    rasterization.cullMode = CullModeFor(j);
    result = CreateOnePipeline(s, device, cache, info, allocator, &tracked.variants[j]);
  }
  if (result != VK_SUCCESS) {
    // A pipeline that isn't whole is handed out as none: its made variants go too.
    for (VkPipeline& v : tracked.variants) {
      if (v) s.destroyPipeline(device, v, allocator);
      v = VK_NULL_HANDLE;
    }
    return result;
  }
  // References are taken after every creation has succeeded, so the failure return above can drop
  // the copy with no counts to undo.
  if (copy) AddModuleReferences(s, *copy);
  tracked.copy = std::move(copy);
  *pipeline = tracked.variants[0];
  // The unculled variant's handle is what the application gets and what the map is keyed by.
  // Vulkan doesn't promise unique handles for such objects, so an entry may exist already; its
  // module references are released before it is overwritten.
  auto it = s.pipelines.find(*pipeline);
  if (it != s.pipelines.end()) {
    ReleasePipelineCopy(s, it->second.copy);
    it->second = std::move(tracked);
  } else {
    s.pipelines.emplace(*pipeline, std::move(tracked));
  }
  return VK_SUCCESS;
}

// Takes an index from 0 to 2 and needs s.mutex held. If creation fails, the slot stays null and
// the unculled variant is returned, so a later call tries again while the copy exists.
VkPipeline PipelineVariant(FallbackState& s, TrackedPipeline& tracked, uint32_t cullMode) {
  VkPipeline& slot = tracked.variants[cullMode];
  if (!slot && tracked.copy) {
    // This writes to the structure that Info() points at, so the creation below picks it up.
    tracked.copy->Rasterization().cullMode = CullModeFor(cullMode);
    VkPipeline made = VK_NULL_HANDLE;
    if (CreateOnePipeline(s, s.device, tracked.copy->Cache(), tracked.copy->Info(), nullptr, &made) == VK_SUCCESS) {
      slot = made;
    }
    // Once front and back both exist the copy has no further use, and giving it up lets modules
    // whose destruction was put off go too.
    if (tracked.variants[1] && tracked.variants[2]) ReleasePipelineCopy(s, tracked.copy);
  }
  return slot ? slot : tracked.variants[0];
}

// Leaves the pointer null, so calling it again for the same pipeline does nothing. It may destroy
// shader modules, and it needs s.mutex held when other threads can be running.
void ReleasePipelineCopy(FallbackState& s, std::unique_ptr<PipelineCopy>& copy) {
  if (!copy) return;
  const VkGraphicsPipelineCreateInfo& info = copy->Info();
  for (uint32_t i = 0; i < info.stageCount; ++i) {
    VkShaderModule module = info.pStages[i].module;
    auto it = s.moduleReferences.find(module);
    // The count spans stages and pipelines. With one module in two stages of the last copy, the
    // first pass takes 2 to 1 and moves on, and the second reaches 0 and drops the entry.
    if (it == s.moduleReferences.end() || --it->second > 0) continue;
    s.moduleReferences.erase(it);
    // The module is destroyed here if the application has already asked for that; otherwise it
    // still belongs to the application.
    auto deferred = std::find(s.deferredModules.begin(), s.deferredModules.end(), module);
    if (deferred != s.deferredModules.end()) {
      s.destroyShaderModule(s.device, module, nullptr);
      s.deferredModules.erase(deferred);
    }
  }
  // The loop reads stages stored inside the copy, so it can be freed only now.
  copy.reset();
}

// Has to run while s.device still exists. It takes no lock itself, so no other entry point may be
// using the state.
void UninstallCullMode(FallbackState& s) {
  for (auto& [handle, tracked] : s.pipelines) {
    for (VkPipeline v : tracked.variants) {
      if (v) s.destroyPipeline(s.device, v, nullptr);
    }
    ReleasePipelineCopy(s, tracked.copy);
  }
  // Releasing the copies already destroys deferred modules whose count reaches zero, so this
  // handles what is still in the list.
  for (VkShaderModule module : s.deferredModules) s.destroyShaderModule(s.device, module, nullptr);
  s.pipelines.clear();
  s.moduleReferences.clear();
  s.deferredModules.clear();
  s.commandBuffers.clear();
}

VKAPI_ATTR void VKAPI_CALL DestroyPipeline(VkDevice device, VkPipeline pipeline, const VkAllocationCallbacks* allocator) {
  FallbackState& s = State();
  if (pipeline) {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.pipelines.find(pipeline);
    if (it != s.pipelines.end()) {
      // Starts at 1 because variant 0 is the handle passed in, which the call at the end destroys,
      // as it does for untracked pipelines.
      for (int j = 1; j < 3; ++j) {
        if (it->second.variants[j]) s.destroyPipeline(device, it->second.variants[j], allocator);
      }
      ReleasePipelineCopy(s, it->second.copy);
      // The entry goes before the driver frees the handle, so a new pipeline given the same value
      // can't meet stale state.
      s.pipelines.erase(it);
    }
  }
  s.destroyPipeline(device, pipeline, allocator);
}

VKAPI_ATTR void VKAPI_CALL DestroyShaderModule(VkDevice device, VkShaderModule module,
                                               const VkAllocationCallbacks* allocator) {
  FallbackState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.moduleReferences.find(module);
    if (module && it != s.moduleReferences.end() && it->second > 0) {
      // One entry per module is enough, since ReleasePipelineCopy destroys it once and removes one
      // entry.
      if (std::find(s.deferredModules.begin(), s.deferredModules.end(), module) == s.deferredModules.end()) {
        s.deferredModules.push_back(module);
      }
      return;
    }
  }
  s.destroyShaderModule(device, module, allocator);
}

VKAPI_ATTR void VKAPI_CALL CmdBindPipeline(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline pipeline) {
  FallbackState& s = State();
  if (point == VK_PIPELINE_BIND_POINT_GRAPHICS) {
    std::lock_guard<std::mutex> lock(s.mutex);
    CommandBufferState& state = s.commandBuffers[cmd];
    auto it = s.pipelines.find(pipeline);
    // Remembers the application's handle, not the variant's, because that is the map key
    // CmdSetCullMode looks up. Null for an untracked pipeline keeps a later mode change from
    // binding an older one over it.
    state.bound = it != s.pipelines.end() ? pipeline : VK_NULL_HANDLE;
    if (it != s.pipelines.end()) pipeline = PipelineVariant(s, it->second, state.cullMode);
  }
  s.cmdBindPipeline(cmd, point, pipeline);
}

VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer cmd, const VkCommandBufferBeginInfo* info) {
  FallbackState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Bound pipeline and dynamic state don't carry over between recordings in Vulkan, so the
    // tracked state starts afresh too.
    s.commandBuffers[cmd] = CommandBufferState{};
  }
  return s.beginCommandBuffer(cmd, info);
}

VKAPI_ATTR void VKAPI_CALL CmdSetCullMode(VkCommandBuffer cmd, VkCullModeFlags mode) {
  FallbackState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Logged at the first cull mode set, so variants made on demand after that aren't in the
  // figures.
  if (!s.statisticsLogged) {
    s.statisticsLogged = true;
    Log("info ", "Vulkan: %d pipelines made in %.0f ms (the driver's part of startup)", static_cast<int>(s.pipelinesMade),
        s.pipelineMs);
  }
  // Keeps the index within the three variants: VK_CULL_MODE_FRONT_AND_BACK, which is 3, becomes 2
  // and uses the back-culling one.
  const uint32_t index = std::min<uint32_t>(mode, 2);
  CommandBufferState& state = s.commandBuffers[cmd];
  if (index == state.cullMode) return;
  state.cullMode = index;
  // With no tracked pipeline bound, the stored mode is enough: the next CmdBindPipeline uses it to
  // choose the variant.
  if (!state.bound) return;
  auto it = s.pipelines.find(state.bound);
  if (it == s.pipelines.end()) return;
  s.cmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, PipelineVariant(s, it->second, index));
}

}  // namespace qs::vk::legacy
