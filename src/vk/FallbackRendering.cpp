// Dynamic rendering on render passes: the render pass and framebuffer each begin needs, made on
// first use and cached by what makes them differ; the image-view tables they are described from;
// and the pipeline-creation entry that gives rendering-structure pipelines a compatible render pass
// (and hands dynamic-cull-mode pipelines to the variants).
#include <algorithm>

#include "app/core/Log.h"
#include "vk/Context.h"
#include "vk/FallbackState.h"

namespace qs::vk::legacy {

namespace {

constexpr uint32_t kStoreOpNone = 1000301000;  // VK_ATTACHMENT_STORE_OP_NONE
// Format 0 marks an empty slot, which RenderPassFor turns into an unused reference. The other
// values are fixed so that equal gaps give equal cache keys.
constexpr AttachmentDesc kUnused{0, 0, 0, 0, 1};

uint64_t Bits(const void* handle) { return reinterpret_cast<uint64_t>(handle); }

// Knows the views recorded by CreateImageView. For others it returns 0, which is
// VK_FORMAT_UNDEFINED.
uint32_t FormatOf(FallbackState& s, VkImageView view) {
  auto it = s.viewFormats.find(view);
  return it == s.viewFormats.end() ? 0u : static_cast<uint32_t>(it->second);
}

// A view without an entry counts as single-sampled, so the table needs to hold just the
// multisampled ones.
uint32_t SamplesOf(FallbackState& s, VkImageView view) {
  auto it = s.viewSamples.find(view);
  return it == s.viewSamples.end() ? 1u : it->second;
}

AttachmentDesc AttachmentFor(FallbackState& s, const VkRenderingAttachmentInfo& a) {
  uint32_t store = static_cast<uint32_t>(a.storeOp);
  // A store op of NONE becomes 0, VK_ATTACHMENT_STORE_OP_STORE, which also keeps the contents and
  // is accepted by every render pass implementation.
  return {FormatOf(s, a.imageView), static_cast<uint32_t>(a.loadOp), store == kStoreOpNone ? 0u : store,
          static_cast<uint32_t>(a.imageLayout), SamplesOf(s, a.imageView)};
}

// Whatever Describe reads must be in the key, or two different attachments would share a cached
// render pass. A new field in AttachmentDesc has to be added in both places.
void AppendKey(std::vector<int32_t>& key, const AttachmentDesc& d) {
  for (uint32_t v : {d.format, d.loadOp, d.storeOp, d.layout, d.samples}) key.push_back(static_cast<int32_t>(v));
}

VkAttachmentDescription Describe(const AttachmentDesc& d) {
  VkAttachmentDescription a{};
  a.format = static_cast<VkFormat>(d.format);
  a.samples = static_cast<VkSampleCountFlagBits>(d.samples);
  a.loadOp = static_cast<VkAttachmentLoadOp>(d.loadOp);
  a.storeOp = static_cast<VkAttachmentStoreOp>(d.storeOp);
  a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // Equal initial and final layouts make the pass do no transition, as in dynamic rendering, where
  // layout changes are left to the caller's barriers.
  a.initialLayout = static_cast<VkImageLayout>(d.layout);
  a.finalLayout = static_cast<VkImageLayout>(d.layout);
  return a;
}

// The last structure of the chain with this type, or null.
const VkBaseInStructure* LastInChain(const void* chain, VkStructureType type) {
  const VkBaseInStructure* found = nullptr;
  for (auto* p = static_cast<const VkBaseInStructure*>(chain); p; p = p->pNext) {
    if (p->sType == type) found = p;
  }
  return found;
}

// Per-thread key and list scratch: a warm begin allocates nothing.
struct BeginScratch {
  std::vector<AttachmentDesc> colours;
  std::vector<AttachmentDesc> resolves;
  // views and clears grow together, because Vulkan matches clear values to attachments by index.
  std::vector<VkImageView> views;
  std::vector<VkClearValue> clears;
  std::vector<uint64_t> framebufferKey;
};

}  // namespace

// Numbers the attachments as colours, depth, resolves, then density map, leaving out empty slots.
// CmdBeginRendering must list its framebuffer views in exactly that order. Callers hold s.mutex. A
// failure returns null and isn't cached, so the next call tries again.
VkRenderPass RenderPassFor(FallbackState& s, const std::vector<AttachmentDesc>& colours, const AttachmentDesc* depth,
                           bool densityMap, const std::vector<AttachmentDesc>& resolves, uint32_t viewMask) {
  thread_local std::vector<int32_t> key;
  key.clear();
  for (const AttachmentDesc& c : colours) AppendKey(key, c);
  // The -1 marks divide the groups. Without them, one colour attachment and no depth would give
  // the same key as no colour and a depth attachment with the same five values.
  key.push_back(-1);
  if (depth) AppendKey(key, *depth);
  key.push_back(-1);
  for (const AttachmentDesc& r : resolves) AppendKey(key, r);
  key.push_back(densityMap ? 1 : 0);
  key.push_back(static_cast<int32_t>(viewMask));
  auto hit = s.renderPasses.find(key);
  if (hit != s.renderPasses.end()) return hit->second;

  std::vector<VkAttachmentDescription> attachments;
  std::vector<VkAttachmentReference> colourRefs, resolveRefs;
  for (const AttachmentDesc& c : colours) {
    // An empty slot keeps its place in the references but takes no attachment number, so shader
    // output locations still match. Slots A, empty, B give references 0, unused, 1 and two
    // attachments.
    if (c.format == 0) {
      colourRefs.push_back({VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED});
      continue;
    }
    colourRefs.push_back({static_cast<uint32_t>(attachments.size()), static_cast<VkImageLayout>(c.layout)});
    attachments.push_back(Describe(c));
  }
  VkAttachmentReference depthRef{};
  if (depth) {
    depthRef = {static_cast<uint32_t>(attachments.size()), static_cast<VkImageLayout>(depth->layout)};
    attachments.push_back(Describe(*depth));
  }
  bool anyResolve = false;
  for (size_t i = 0; i < colours.size(); ++i) {
    // The resolve list may be shorter than the colour list; pipeline creation passes an empty one.
    // The references still get one entry per colour, since Vulkan reads as many of them as there
    // are colour attachments.
    const AttachmentDesc* r = i < resolves.size() ? &resolves[i] : nullptr;
    if (!r || r->format == 0) {
      resolveRefs.push_back({VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED});
      continue;
    }
    anyResolve = true;
    resolveRefs.push_back({static_cast<uint32_t>(attachments.size()), static_cast<VkImageLayout>(r->layout)});
    attachments.push_back(Describe(*r));
  }
  VkRenderPassFragmentDensityMapCreateInfoEXT density{VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_CREATE_INFO_EXT};
  if (densityMap) {
    // The density map takes the last number, so its view has to come last in the framebuffer as
    // well.
    density.fragmentDensityMapAttachment = {static_cast<uint32_t>(attachments.size()),
                                            VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT};
    VkAttachmentDescription a{};
    a.format = VK_FORMAT_R8G8_UNORM;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    // The pass reads the map and never writes it, so its contents must be loaded and nothing needs
    // storing.
    a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.initialLayout = VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT;
    a.finalLayout = VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT;
    attachments.push_back(a);
  }

  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = static_cast<uint32_t>(colourRefs.size());
  subpass.pColorAttachments = colourRefs.data();
  subpass.pResolveAttachments = anyResolve ? resolveRefs.data() : nullptr;
  subpass.pDepthStencilAttachment = depth ? &depthRef : nullptr;

  VkRenderPassMultiviewCreateInfo multiview{VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO};
  // One subpass draws to all the views in the mask; a mask of 3 means views 0 and 1. Using it as
  // the correlation mask too tells the driver that these views may be rendered together.
  multiview.subpassCount = 1;
  multiview.pViewMasks = &viewMask;
  multiview.correlationMaskCount = 1;
  multiview.pCorrelationMasks = &viewMask;
  const void* chain = nullptr;
  if (viewMask) chain = &multiview;
  if (densityMap) {
    // Each structure is put in front of the chain, so with both in use the info points to the
    // density map structure and that one to multiview.
    density.pNext = chain;
    chain = &density;
  }

  VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.pNext = chain;
  info.attachmentCount = static_cast<uint32_t>(attachments.size());
  info.pAttachments = attachments.data();
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  VkRenderPass renderPass = VK_NULL_HANDLE;
  if (!CheckResult(vkCreateRenderPass(s.device, &info, nullptr, &renderPass), "vkCreateRenderPass")) {
    return VK_NULL_HANDLE;
  }
  s.renderPasses.emplace(key, renderPass);
  return renderPass;
}

// Describes the attachments, then finds or makes the render pass and a framebuffer for it, all
// under one lock because the caches and view tables are shared. If either can't be made, no pass
// begins and the command buffer is noted in passRefused for CmdEndRendering.
VKAPI_ATTR void VKAPI_CALL CmdBeginRendering(VkCommandBuffer cmd, const VkRenderingInfo* info) {
  thread_local BeginScratch scratch;
  FallbackState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  scratch.colours.clear();
  scratch.resolves.clear();
  scratch.views.clear();
  scratch.clears.clear();
  for (uint32_t i = 0; i < info->colorAttachmentCount; ++i) {
    const VkRenderingAttachmentInfo& a = info->pColorAttachments[i];
    if (!a.imageView) {
      // Only the description is added, with no view or clear value, to match the way RenderPassFor
      // skips empty slots.
      scratch.colours.push_back(kUnused);
      continue;
    }
    scratch.colours.push_back(AttachmentFor(s, a));
    scratch.views.push_back(a.imageView);
    scratch.clears.push_back(a.clearValue);
  }
  AttachmentDesc depth;
  bool hasDepth = info->pDepthAttachment && info->pDepthAttachment->imageView;
  if (hasDepth) {
    depth = AttachmentFor(s, *info->pDepthAttachment);
    scratch.views.push_back(info->pDepthAttachment->imageView);
    scratch.clears.push_back(info->pDepthAttachment->clearValue);
  }
  // This can't be merged into the first loop: resolve views have to follow all colour views and
  // the depth view to match the attachment numbers.
  for (uint32_t i = 0; i < info->colorAttachmentCount; ++i) {
    const VkRenderingAttachmentInfo& a = info->pColorAttachments[i];
    if (!a.imageView || a.resolveMode == VK_RESOLVE_MODE_NONE || !a.resolveImageView) {
      scratch.resolves.push_back(kUnused);
      continue;
    }
    scratch.views.push_back(a.resolveImageView);
    // An empty clear value keeps the later indices aligned. It isn't read, since resolve
    // attachments don't use the clear load op.
    scratch.clears.push_back(VkClearValue{});
    // A resolve target is single-sampled by definition, and its old contents are to be replaced,
    // so they needn't be loaded.
    scratch.resolves.push_back({FormatOf(s, a.resolveImageView), VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                VK_ATTACHMENT_STORE_OP_STORE, static_cast<uint32_t>(a.resolveImageLayout), 1});
  }
  auto* density = reinterpret_cast<const VkRenderingFragmentDensityMapAttachmentInfoEXT*>(
      LastInChain(info->pNext, VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT));
  if (density) {
    scratch.views.push_back(density->imageView);
    scratch.clears.push_back(VkClearValue{});
  }

  VkRenderPass renderPass =
      RenderPassFor(s, scratch.colours, hasDepth ? &depth : nullptr, density != nullptr, scratch.resolves, info->viewMask);
  if (!renderPass) {
    s.passRefused.insert(cmd);
    return;
  }

  // The framebuffer must reach the far edge of the render area: an offset of 16 and a width of
  // 1024 need 1040. A different far edge therefore gives another cached framebuffer.
  const uint32_t width = static_cast<uint32_t>(info->renderArea.offset.x) + info->renderArea.extent.width;
  const uint32_t height = static_cast<uint32_t>(info->renderArea.offset.y) + info->renderArea.extent.height;
  // Vulkan requires one framebuffer layer when multiview is on, as the view mask selects the
  // layers. Otherwise a layer count of 0 is raised to 1.
  const uint32_t layers = info->viewMask ? 1 : std::max(info->layerCount, 1u);
  std::vector<uint64_t>& key = scratch.framebufferKey;
  key.clear();
  // DestroyImageView skips exactly these four leading values when it looks for a view, so adding
  // one here means changing its offset too.
  key.insert(key.end(), {Bits(renderPass), width, height, layers});
  for (VkImageView view : scratch.views) key.push_back(Bits(view));
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  auto hit = s.framebuffers.find(key);
  if (hit != s.framebuffers.end()) {
    framebuffer = hit->second;
  } else {
    VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fbInfo.renderPass = renderPass;
    fbInfo.attachmentCount = static_cast<uint32_t>(scratch.views.size());
    fbInfo.pAttachments = scratch.views.data();
    fbInfo.width = width;
    fbInfo.height = height;
    fbInfo.layers = layers;
    if (!CheckResult(vkCreateFramebuffer(s.device, &fbInfo, nullptr, &framebuffer), "vkCreateFramebuffer")) {
      s.passRefused.insert(cmd);
      return;
    }
    // The map stores its own copy of the key, because the scratch vector is reused by the next
    // begin on this thread.
    s.framebuffers.emplace(key, framebuffer);
  }

  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = renderPass;
  begin.framebuffer = framebuffer;
  begin.renderArea = info->renderArea;
  begin.clearValueCount = static_cast<uint32_t>(scratch.clears.size());
  begin.pClearValues = scratch.clears.data();
  vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
}

VKAPI_ATTR void VKAPI_CALL CmdEndRendering(VkCommandBuffer cmd) {
  FallbackState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // erase returns 1 if the begin was refused, and then there is no render pass to end. It also
    // clears the mark, so the command buffer's next pass is treated normally.
    if (!s.passRefused.empty() && s.passRefused.erase(cmd)) return;
  }
  vkCmdEndRenderPass(cmd);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateImageView(VkDevice device, const VkImageViewCreateInfo* info,
                                               const VkAllocationCallbacks* allocator, VkImageView* view) {
  FallbackState& s = State();
  VkResult result = s.createImageView(device, info, allocator, view);
  if (result == VK_SUCCESS) {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Assigns rather than inserts, so a handle value the driver uses again gets the new view's
    // format.
    s.viewFormats[*view] = info->format;
  }
  return result;
}

// Drops what is known of the view and destroys the cached framebuffers made with it before the
// view itself. If they stayed, a new view with the same handle value could match an old key and
// get a framebuffer of the dead view. Render passes stay cached, as they don't refer to views.
VKAPI_ATTR void VKAPI_CALL DestroyImageView(VkDevice device, VkImageView view, const VkAllocationCallbacks* allocator) {
  FallbackState& s = State();
  if (view) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.viewFormats.erase(view);
    s.viewSamples.erase(view);
    const uint64_t bits = Bits(view);
    for (auto it = s.framebuffers.begin(); it != s.framebuffers.end();) {
      // The key is (render pass, width, height, layers, views...): only views count.
      if (std::find(it->first.begin() + 4, it->first.end(), bits) != it->first.end()) {
        vkDestroyFramebuffer(s.device, it->second, nullptr);
        it = s.framebuffers.erase(it);
      } else {
        ++it;
      }
    }
  }
  s.destroyImageView(device, view, allocator);
}

// Pipeline creation goes through here so that the count and time logged by CmdSetCullMode include
// the variants made on demand. Failed attempts count too. The totals are plain fields, so the
// caller must hold s.mutex.
VkResult CreateOnePipeline(FallbackState& s, VkDevice device, VkPipelineCache cache,
                           const VkGraphicsPipelineCreateInfo& info, const VkAllocationCallbacks* allocator,
                           VkPipeline* pipeline) {
  auto start = std::chrono::steady_clock::now();
  VkResult result = s.createGraphicsPipelines(device, cache, 1, &info, allocator, pipeline);
  s.pipelineMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ++s.pipelinesMade;
  return result;
}

// Makes the pipelines one by one, since each may need its own render pass or cull mode variants. A
// failure doesn't stop the rest, and the last failing result is returned. The lock covers the
// whole batch because the helpers called here rely on it.
VKAPI_ATTR VkResult VKAPI_CALL CreateGraphicsPipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                       const VkGraphicsPipelineCreateInfo* infos,
                                                       const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
  FallbackState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  VkResult result = VK_SUCCESS;
  std::vector<AttachmentDesc> colours;
  for (uint32_t i = 0; i < count; ++i) {
    VkGraphicsPipelineCreateInfo copy = infos[i];
    // A pipeline that brings its own render pass is left as it is.
    if (s.renderingEmulated && !copy.renderPass) {
      auto* rendering = reinterpret_cast<const VkPipelineRenderingCreateInfo*>(
          LastInChain(copy.pNext, VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO));
      if (rendering) {
        uint32_t samples = copy.pMultisampleState ? static_cast<uint32_t>(copy.pMultisampleState->rasterizationSamples) : 1;
        colours.clear();
        for (uint32_t c = 0; c < rendering->colorAttachmentCount; ++c) {
          // Load and store ops and layouts play no part in render pass compatibility, so fixed
          // values will do and let pipelines with equal formats and sample counts share one cached
          // pass.
          colours.push_back({static_cast<uint32_t>(rendering->pColorAttachmentFormats[c]), VK_ATTACHMENT_LOAD_OP_LOAD,
                             VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, samples});
        }
        AttachmentDesc depth{static_cast<uint32_t>(rendering->depthAttachmentFormat), 0, 0,
                             VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, samples};
        bool density = copy.flags & VK_PIPELINE_CREATE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_BIT_EXT;
        // The flag belongs to pipelines without a render pass. Here the density map is declared by
        // the pass itself.
        copy.flags &= ~VK_PIPELINE_CREATE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_BIT_EXT;
        // No resolves are given, although the pass begun later may have some: Vulkan ignores
        // resolve references when comparing passes with a single subpass. A depth format of 0
        // means there is no depth attachment.
        copy.renderPass =
            RenderPassFor(s, colours, depth.format ? &depth : nullptr, density, {}, rendering->viewMask);
        copy.subpass = 0;
        // CopyPipelineInfo refuses a create info with a chain, so unhooking the structure lets the
        // pipeline have its culled variants made on demand. That is done only at the head, where
        // the link is in the local copy and not in the caller's const memory.
        if (copy.pNext == rendering) copy.pNext = rendering->pNext;
      }
    }
    bool dynamicCull = false;
    if (s.cullModeEmulated && copy.pDynamicState) {
      const VkPipelineDynamicStateCreateInfo& d = *copy.pDynamicState;
      dynamicCull = std::find(d.pDynamicStates, d.pDynamicStates + d.dynamicStateCount, VK_DYNAMIC_STATE_CULL_MODE) !=
                    d.pDynamicStates + d.dynamicStateCount;
    }
    // Both paths write the handle to pipelines[i]; with variants it is the unculled one, which
    // CmdBindPipeline later looks up.
    VkResult r = dynamicCull ? CreateCullModeVariants(s, device, cache, copy, allocator, &pipelines[i])
                             : CreateOnePipeline(s, device, cache, copy, allocator, &pipelines[i]);
    if (r != VK_SUCCESS) result = r;
  }
  return result;
}

}  // namespace qs::vk::legacy
