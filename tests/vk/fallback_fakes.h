// A recording stand-in for the driver behind the emulations of the older path: volk's device
// entries are pointed at functions that record what reaches them (deep copies of what the
// emulations pass) and hand out made-up handles, so that the emulations' caches, mappings and
// variants can be checked call by call without a GPU. One test per process (gtest_discover_tests).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vk/Fallback.h"

namespace qs::vk::test {

// Turns a plain number into a handle of the wanted type. The result serves only to be stored and
// compared, since no object stands behind it, and a value of 0 would read as VK_NULL_HANDLE.
template <typename Handle>
Handle FakeHandle(uint64_t value) {
  return reinterpret_cast<Handle>(value);
}

// These two values lie below 0x1000, where FakeDriver::nextHandle starts, so no handle from
// fake::Next() can equal the device or the command buffer.
inline const VkDevice kFakeDevice = FakeHandle<VkDevice>(0xD0);
inline const VkCommandBuffer kFakeCmd = FakeHandle<VkCommandBuffer>(0xC0);

// A copy of one render pass creation. The create info and the arrays it points at need only live
// during the call, so the record holds values instead of pointers.
struct RenderPassCall {
  std::vector<VkAttachmentDescription> attachments;
  // Entry i belongs with resolves[i] when there are resolves, because both arrays are read with
  // the subpass's colour attachment count.
  std::vector<VkAttachmentReference> colours;
  std::vector<VkAttachmentReference> resolves;  // empty when the subpass has none
  bool hasDepth = false;
  // Holds what the driver got only when hasDepth is set; otherwise it keeps its zeroed default,
  // which would look like a reference to attachment 0.
  VkAttachmentReference depth{};
  uint32_t viewMask = 0;         // from the multiview structure, 0 without one
  uint32_t correlationMask = 0;
  bool densityMap = false;
  // Meaningful only with densityMap set, for the same reason as depth above.
  VkAttachmentReference densityRef{};
  // The handle given back to the caller. Comparing it with FramebufferCall::renderPass,
  // BeginCall::renderPass or PipelineCall::renderPass shows which creation a later call relies on.
  VkRenderPass made = VK_NULL_HANDLE;
};

// CreateFramebuffer fills this by position (pass, width, height, layers, views), so a reordered or
// inserted member has to be matched there. CmdBeginRenderPass and CmdPipelineBarrier do the same
// with their records.
struct FramebufferCall {
  VkRenderPass renderPass = VK_NULL_HANDLE;
  uint32_t width = 0, height = 0, layers = 0;
  std::vector<VkImageView> views;
  VkFramebuffer made = VK_NULL_HANDLE;
};

struct BeginCall {
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkRenderPass renderPass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkRect2D area{};
  // In attachment order, as Vulkan indexes clear values by attachment number; an attachment that
  // isn't cleared may still have an entry here.
  std::vector<VkClearValue> clears;
};

struct PipelineCall {
  VkRenderPass renderPass = VK_NULL_HANDLE;
  uint32_t subpass = 0;
  // The pNext pointer itself, not a copy of the chain. After the call it can be tested for null or
  // compared, but what it pointed at may be gone.
  const void* next = nullptr;
  VkPipelineCreateFlags flags = 0;
  VkCullModeFlags cullMode = 0;
  // Empty both when the pipeline had no dynamic state structure and when that structure listed
  // nothing.
  std::vector<VkDynamicState> dynamicStates;
  // Runs parallel to modules: entry i of both comes from stage i of the create info.
  std::vector<std::string> entryNames;
  std::vector<VkShaderModule> modules;
  std::vector<VkVertexInputAttributeDescription> attributes;
  uint32_t blendAttachments = 0;
  // Taken from attachment 0 alone; it stays VK_FALSE when blendAttachments is 0.
  VkBool32 blendEnable = VK_FALSE;
  // The first mask word only. 0 also stands for a pipeline that passed no mask, which Vulkan
  // treats as all samples enabled.
  VkSampleMask sampleMask = 0;
  VkPipelineCache cache = VK_NULL_HANDLE;
  // VK_NULL_HANDLE for a creation that was made to fail; such a call is recorded all the same.
  VkPipeline made = VK_NULL_HANDLE;
};

struct BarrierCall {
  VkPipelineStageFlags src = 0, dst = 0;
  VkDependencyFlags flags = 0;
  std::vector<VkMemoryBarrier> memory;
  std::vector<VkBufferMemoryBarrier> buffers;
  std::vector<VkImageMemoryBarrier> images;
};

// One vkQueueSubmit call. The outer index of each list is the batch, so waits[i][j] is waited for
// at waitStages[i][j] before commands[i] go on.
struct SubmitCall {
  std::vector<std::vector<VkSemaphore>> waits;
  std::vector<std::vector<VkPipelineStageFlags>> waitStages;
  std::vector<std::vector<VkCommandBuffer>> commands;
  std::vector<std::vector<VkSemaphore>> signals;
  VkFence fence = VK_NULL_HANDLE;
};

// Everything the fake driver saw, in order.
struct FakeDriver {
  // One counter for all kinds of objects, so a value is handed out once whatever its type: if the
  // first view gets 0x1000, a render pass made next gets 0x1001.
  uint64_t nextHandle = 0x1000;
  std::vector<RenderPassCall> renderPasses;
  std::vector<FramebufferCall> framebuffers;
  std::vector<BeginCall> begins;
  std::atomic<int> ends{0};  // the end is forwarded outside the emulations' mutex
  std::vector<VkFramebuffer> destroyedFramebuffers;
  std::vector<VkRenderPass> destroyedRenderPasses;
  std::vector<VkImageView> destroyedViews;
  std::vector<PipelineCall> pipelines;
  std::vector<VkPipeline> destroyedPipelines;
  std::vector<VkShaderModule> destroyedModules;
  // Grows in step with bindPoints; entry i of both describes the same bind.
  std::vector<std::pair<VkCommandBuffer, VkPipeline>> binds;
  std::vector<VkPipelineBindPoint> bindPoints;
  std::vector<VkCommandBuffer> begunCommandBuffers;
  // Counts the calls that reach the driver's own vkCmdSetCullMode, so a test can tell a forwarded
  // call from one that was handled before it.
  int driverSetCullMode = 0;
  std::vector<BarrierCall> barriers;
  std::vector<std::pair<VkPipelineStageFlagBits, uint32_t>> timestamps;
  std::vector<SubmitCall> submits;
  // What every fake submit returns. The submit is recorded first, so a failing one shows up in
  // submits too.
  VkResult submitResult = VK_SUCCESS;
  // Pipeline creations that fail, by their 0-based number among all creations.
  std::vector<int> failingPipelineCreations;
  // While set, CreateRenderPass fails before it records or numbers anything, so renderPasses
  // doesn't grow.
  bool refuseRenderPasses = false;
};

// The one driver state of the process: the function is inline, so every source file that includes
// this header shares the same static object. Install rebuilds it at the same address.
inline FakeDriver& Fake() {
  static FakeDriver driver;
  return driver;
}

namespace fake {

// A plain increment without a lock, like the vectors' push_back calls; only the ends counter is
// atomic. Creations from several threads therefore need to be serialised by the caller.
inline uint64_t Next() { return Fake().nextHandle++; }

// Hands out a handle and ignores the create info, so views can be made without an image.
inline VKAPI_ATTR VkResult VKAPI_CALL CreateImageView(VkDevice, const VkImageViewCreateInfo*,
                                                      const VkAllocationCallbacks*, VkImageView* view) {
  *view = FakeHandle<VkImageView>(Next());
  return VK_SUCCESS;
}
inline VKAPI_ATTR void VKAPI_CALL DestroyImageView(VkDevice, VkImageView view, const VkAllocationCallbacks*) {
  Fake().destroyedViews.push_back(view);
}
// Flattens the create info of a pass with a single subpass into a RenderPassCall. The checks use
// EXPECT because ASSERT returns without a value, which a function returning VkResult can't do.
inline VKAPI_ATTR VkResult VKAPI_CALL CreateRenderPass(VkDevice, const VkRenderPassCreateInfo* info,
                                                       const VkAllocationCallbacks*, VkRenderPass* renderPass) {
  if (Fake().refuseRenderPasses) return VK_ERROR_OUT_OF_HOST_MEMORY;
  RenderPassCall call;
  call.attachments.assign(info->pAttachments, info->pAttachments + info->attachmentCount);
  // Only subpass 0 is read below, and dependencies, input and preserve attachments have no place
  // in the record. These checks make the test fail rather than let such data vanish unnoticed.
  EXPECT_EQ(info->subpassCount, 1u);
  const VkSubpassDescription& sub = info->pSubpasses[0];
  EXPECT_EQ(info->dependencyCount, 0u);
  EXPECT_EQ(sub.inputAttachmentCount, 0u);
  EXPECT_EQ(sub.preserveAttachmentCount, 0u);
  call.colours.assign(sub.pColorAttachments, sub.pColorAttachments + sub.colorAttachmentCount);
  // Vulkan gives the resolve array no count of its own: when present, it has one entry for each
  // colour attachment.
  if (sub.pResolveAttachments) call.resolves.assign(sub.pResolveAttachments, sub.pResolveAttachments + sub.colorAttachmentCount);
  if (sub.pDepthStencilAttachment) {
    call.hasDepth = true;
    call.depth = *sub.pDepthStencilAttachment;
  }
  // Follows the extension chain through the common sType and pNext header. Structures of other
  // types are passed over without an error.
  for (auto* p = static_cast<const VkBaseInStructure*>(info->pNext); p; p = p->pNext) {
    if (p->sType == VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO) {
      auto* mv = reinterpret_cast<const VkRenderPassMultiviewCreateInfo*>(p);
      EXPECT_EQ(mv->subpassCount, 1u);
      EXPECT_EQ(mv->correlationMaskCount, 1u);
      EXPECT_EQ(mv->dependencyCount, 0u);
      // The array holds one mask per subpass, so with one subpass the first entry is the whole
      // story; 0b11 means views 0 and 1.
      call.viewMask = mv->pViewMasks[0];
      call.correlationMask = mv->pCorrelationMasks[0];
    } else if (p->sType == VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_CREATE_INFO_EXT) {
      call.densityMap = true;
      call.densityRef = reinterpret_cast<const VkRenderPassFragmentDensityMapCreateInfoEXT*>(p)->fragmentDensityMapAttachment;
    }
  }
  // The same value goes to the caller and into the record, which must happen before the record is
  // copied into the list.
  call.made = *renderPass = FakeHandle<VkRenderPass>(Next());
  Fake().renderPasses.push_back(call);
  return VK_SUCCESS;
}
inline VKAPI_ATTR void VKAPI_CALL DestroyRenderPass(VkDevice, VkRenderPass renderPass, const VkAllocationCallbacks*) {
  Fake().destroyedRenderPasses.push_back(renderPass);
}
inline VKAPI_ATTR VkResult VKAPI_CALL CreateFramebuffer(VkDevice, const VkFramebufferCreateInfo* info,
                                                        const VkAllocationCallbacks*, VkFramebuffer* framebuffer) {
  FramebufferCall call{info->renderPass, info->width, info->height, info->layers,
                       std::vector<VkImageView>(info->pAttachments, info->pAttachments + info->attachmentCount)};
  call.made = *framebuffer = FakeHandle<VkFramebuffer>(Next());
  Fake().framebuffers.push_back(call);
  return VK_SUCCESS;
}
inline VKAPI_ATTR void VKAPI_CALL DestroyFramebuffer(VkDevice, VkFramebuffer framebuffer, const VkAllocationCallbacks*) {
  Fake().destroyedFramebuffers.push_back(framebuffer);
}
inline VKAPI_ATTR void VKAPI_CALL CmdBeginRenderPass(VkCommandBuffer cmd, const VkRenderPassBeginInfo* info,
                                                     VkSubpassContents contents) {
  EXPECT_EQ(contents, VK_SUBPASS_CONTENTS_INLINE);
  Fake().begins.push_back({cmd, info->renderPass, info->framebuffer, info->renderArea,
                           std::vector<VkClearValue>(info->pClearValues, info->pClearValues + info->clearValueCount)});
}
inline VKAPI_ATTR void VKAPI_CALL CmdEndRenderPass(VkCommandBuffer) { ++Fake().ends; }

// Records a pipeline creation and, when its number is listed in failingPipelineCreations, reports
// it as failed. Each optional state structure is looked at only when its pointer is set, so
// missing ones leave the record's defaults.
inline VKAPI_ATTR VkResult VKAPI_CALL CreateGraphicsPipelines(VkDevice, VkPipelineCache cache, uint32_t count,
                                                              const VkGraphicsPipelineCreateInfo* infos,
                                                              const VkAllocationCallbacks*, VkPipeline* pipelines) {
  EXPECT_EQ(count, 1u) << "the emulation makes one pipeline per driver call";
  const VkGraphicsPipelineCreateInfo& info = infos[0];
  PipelineCall call;
  call.renderPass = info.renderPass;
  call.subpass = info.subpass;
  call.next = info.pNext;
  call.flags = info.flags;
  call.cache = cache;
  if (info.pRasterizationState) call.cullMode = info.pRasterizationState->cullMode;
  if (info.pDynamicState) {
    call.dynamicStates.assign(info.pDynamicState->pDynamicStates,
                              info.pDynamicState->pDynamicStates + info.pDynamicState->dynamicStateCount);
  }
  for (uint32_t i = 0; i < info.stageCount; ++i) {
    // Converted to a std::string, so the name outlives the caller's buffer.
    call.entryNames.push_back(info.pStages[i].pName);
    call.modules.push_back(info.pStages[i].module);
  }
  if (info.pVertexInputState) {
    const auto& vi = *info.pVertexInputState;
    call.attributes.assign(vi.pVertexAttributeDescriptions, vi.pVertexAttributeDescriptions + vi.vertexAttributeDescriptionCount);
  }
  if (info.pColorBlendState) {
    call.blendAttachments = info.pColorBlendState->attachmentCount;
    if (info.pColorBlendState->attachmentCount) call.blendEnable = info.pColorBlendState->pAttachments[0].blendEnable;
  }
  if (info.pMultisampleState && info.pMultisampleState->pSampleMask) call.sampleMask = info.pMultisampleState->pSampleMask[0];
  // The number is the list's size before this call is added, and failed calls are added as well.
  // With failingPipelineCreations = {1}, creation 0 succeeds, creation 1 fails, and a retry is
  // creation 2 and succeeds.
  int number = static_cast<int>(Fake().pipelines.size());
  auto& failing = Fake().failingPipelineCreations;
  bool fails = std::find(failing.begin(), failing.end(), number) != failing.end();
  // A failed creation leaves a null handle in the output, as Vulkan prescribes, and uses up no
  // handle number.
  call.made = pipelines[0] = fails ? VK_NULL_HANDLE : FakeHandle<VkPipeline>(Next());
  Fake().pipelines.push_back(call);
  return fails ? VK_ERROR_OUT_OF_DEVICE_MEMORY : VK_SUCCESS;
}
inline VKAPI_ATTR void VKAPI_CALL DestroyPipeline(VkDevice, VkPipeline pipeline, const VkAllocationCallbacks*) {
  Fake().destroyedPipelines.push_back(pipeline);
}
inline VKAPI_ATTR void VKAPI_CALL DestroyShaderModule(VkDevice, VkShaderModule module, const VkAllocationCallbacks*) {
  Fake().destroyedModules.push_back(module);
}
inline VKAPI_ATTR void VKAPI_CALL CmdBindPipeline(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline pipeline) {
  Fake().binds.push_back({cmd, pipeline});
  Fake().bindPoints.push_back(point);
}
inline VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer cmd, const VkCommandBufferBeginInfo*) {
  Fake().begunCommandBuffers.push_back(cmd);
  return VK_SUCCESS;
}
inline VKAPI_ATTR void VKAPI_CALL CmdSetCullMode(VkCommandBuffer, VkCullModeFlags) { ++Fake().driverSetCullMode; }

inline VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier(VkCommandBuffer, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                                     VkDependencyFlags flags, uint32_t memoryCount,
                                                     const VkMemoryBarrier* memory, uint32_t bufferCount,
                                                     const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                                     const VkImageMemoryBarrier* images) {
  // With a count of 0 the pointer may be null: null plus 0 is a valid empty range, so no check is
  // needed.
  BarrierCall call{src, dst, flags, std::vector<VkMemoryBarrier>(memory, memory + memoryCount),
                   std::vector<VkBufferMemoryBarrier>(buffers, buffers + bufferCount),
                   std::vector<VkImageMemoryBarrier>(images, images + imageCount)};
  Fake().barriers.push_back(call);
}
inline VKAPI_ATTR void VKAPI_CALL CmdWriteTimestamp(VkCommandBuffer, VkPipelineStageFlagBits stage, VkQueryPool,
                                                    uint32_t query) {
  Fake().timestamps.push_back({stage, query});
}
inline VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
  SubmitCall call;
  call.fence = fence;
  for (uint32_t i = 0; i < count; ++i) {
    const VkSubmitInfo& s = submits[i];
    // The record has no room for extension structures, so a batch that carries one is reported
    // here.
    EXPECT_EQ(s.pNext, nullptr);
    call.waits.emplace_back(s.pWaitSemaphores, s.pWaitSemaphores + s.waitSemaphoreCount);
    // The stage masks have no count of their own; there is one for each wait semaphore.
    call.waitStages.emplace_back(s.pWaitDstStageMask, s.pWaitDstStageMask + s.waitSemaphoreCount);
    call.commands.emplace_back(s.pCommandBuffers, s.pCommandBuffers + s.commandBufferCount);
    call.signals.emplace_back(s.pSignalSemaphores, s.pSignalSemaphores + s.signalSemaphoreCount);
  }
  Fake().submits.push_back(call);
  return Fake().submitResult;
}

}  // namespace fake

// Points volk's entries at the fake driver and installs the emulations of the given groups on
// the fake device; uninstalls at the end.
class FakeDriverTest : public ::testing::Test {
 protected:
  // Starts a test from an empty record. The order matters: the state is reset first, then volk's
  // entries are pointed at the fakes, and the emulations are installed last so that they find the
  // fakes in those entries. The three flags choose the groups to emulate.
  void Install(bool rendering, bool sync2, bool cullMode) {
    // Destroyed and built again in place, because the atomic member makes FakeDriver impossible to
    // assign. Handle numbers start at 0x1000 again.
    Fake().~FakeDriver();
    new (&Fake()) FakeDriver();
    vkCreateImageView = fake::CreateImageView;
    vkDestroyImageView = fake::DestroyImageView;
    vkCreateRenderPass = fake::CreateRenderPass;
    vkDestroyRenderPass = fake::DestroyRenderPass;
    vkCreateFramebuffer = fake::CreateFramebuffer;
    vkDestroyFramebuffer = fake::DestroyFramebuffer;
    vkCmdBeginRenderPass = fake::CmdBeginRenderPass;
    vkCmdEndRenderPass = fake::CmdEndRenderPass;
    vkCreateGraphicsPipelines = fake::CreateGraphicsPipelines;
    vkDestroyPipeline = fake::DestroyPipeline;
    vkDestroyShaderModule = fake::DestroyShaderModule;
    vkCmdBindPipeline = fake::CmdBindPipeline;
    vkBeginCommandBuffer = fake::BeginCommandBuffer;
    vkCmdSetCullMode = fake::CmdSetCullMode;
    vkCmdPipelineBarrier = fake::CmdPipelineBarrier;
    vkCmdWriteTimestamp = fake::CmdWriteTimestamp;
    vkQueueSubmit = fake::QueueSubmit;
    // The newer entries are emptied as on a driver that lacks them, so a leftover pointer can't
    // pass for an installed emulation.
    vkCmdBeginRendering = nullptr;
    vkCmdEndRendering = nullptr;
    vkCmdPipelineBarrier2 = nullptr;
    vkCmdWriteTimestamp2 = nullptr;
    vkQueueSubmit2 = nullptr;
    InstallVulkan13Fallbacks(kFakeDevice, rendering, sync2, cullMode);
  }
  // Runs after every test of the fixture, whether or not the test called Install.
  void TearDown() override { UninstallVulkan13Fallbacks(); }

  // A view of the format, made through the (emulated) vkCreateImageView.
  VkImageView MakeView(VkFormat format, uint32_t samples = 1) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.format = format;
    VkImageView view = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateImageView(kFakeDevice, &info, nullptr, &view), VK_SUCCESS);
    // A view's create info has no sample count, so a multisampled view has to be announced
    // separately; for a single sample nothing is noted.
    if (samples != 1) NoteImageViewSamples(view, samples);
    return view;
  }
};

}  // namespace qs::vk::test
