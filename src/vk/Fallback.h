// The emulations that let a device without dynamic rendering, synchronization2 or a dynamic cull
// mode run the renderer's Vulkan 1.3 recording code unchanged: the installer replaces entries of
// volk's device-level function pointers (through which the whole program calls Vulkan) by the
// emulations below, which reach the driver through version-1 mechanisms (render passes and
// framebuffers made and cached on demand, version-1 barriers, timestamps and submits, and
// pipeline variants with a fixed cull mode).
//
// Use: the device creation calls InstallVulkan13Fallbacks once per device, after volk has loaded
// the device; the context's shut-down calls UninstallVulkan13Fallbacks before vkDestroyDevice.
// Threads: every emulation may be entered from any thread that records, creates or destroys; all
// tables sit behind one process-wide mutex (the synchronization2 emulations keep no shared state).
#pragma once

#include <volk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qs::vk {

// Stores the device and replaces the entries of each missing group (the group's emulation only).
// Entries that already are emulations (no reload since the last install) are kept as they are.
void InstallVulkan13Fallbacks(VkDevice device, bool emulateDynamicRendering, bool emulateSynchronization2,
                              bool emulateCullMode);
// Destroys every cached render pass, framebuffer, pipeline variant and deferred shader module and
// forgets the device; the replaced entries stay. Does nothing when nothing is installed.
void UninstallVulkan13Fallbacks();
// Records the sample count of an image's view (a count of 1 removes the record); kept only while
// dynamic rendering is emulated, since only its render passes read it.
void NoteImageViewSamples(VkImageView view, uint32_t samples);

namespace legacy {

// One attachment of an emulated render pass: format (0: unused), load op, store op, layout, samples.
struct AttachmentDesc {
  uint32_t format = 0;
  uint32_t loadOp = 0;
  uint32_t storeOp = 0;
  uint32_t layout = 0;
  uint32_t samples = 1;
};

// A synchronization2 stage mask as a version-1 mask (copy, resolve, blit and clear become transfer,
// index and vertex-attribute input become vertex input, pre-rasterization becomes vertex shader).
VkPipelineStageFlags ConvertStages(VkPipelineStageFlags2 stages);
// A synchronization2 access mask as a version-1 mask (sampled and storage reads become shader
// read, storage writes shader write).
VkAccessFlags ConvertAccess(VkAccessFlags2 access);

// ---- the emulations, each with the signature of the entry it replaces ----

// One vkCmdPipelineBarrier with every barrier converted; no source stage waits at top of pipe, no
// destination stage at bottom of pipe.
VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier2(VkCommandBuffer cmd, const VkDependencyInfo* dependency);
// vkCmdWriteTimestamp at the converted stage: none gives top of pipe, several bottom of pipe.
VKAPI_ATTR void VKAPI_CALL CmdWriteTimestamp2(VkCommandBuffer cmd, VkPipelineStageFlags2 stage, VkQueryPool pool,
                                              uint32_t query);
// One vkQueueSubmit of every submit (semaphore values, device masks and flags are not carried);
// returns the driver's result.
VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2* submits,
                                            VkFence fence);

// Begins the cached render pass and framebuffer for the rendering info. When the driver refuses
// either, "Vulkan: %s failed (%d)" is logged and no pass is begun (nor ended).
VKAPI_ATTR void VKAPI_CALL CmdBeginRendering(VkCommandBuffer cmd, const VkRenderingInfo* info);
// Ends the pass CmdBeginRendering began.
VKAPI_ATTR void VKAPI_CALL CmdEndRendering(VkCommandBuffer cmd);
// Makes the view and records its format; returns the driver's result.
VKAPI_ATTR VkResult VKAPI_CALL CreateImageView(VkDevice device, const VkImageViewCreateInfo* info,
                                               const VkAllocationCallbacks* allocator, VkImageView* view);
// Forgets the view and destroys every cached framebuffer that used it, then the view.
VKAPI_ATTR void VKAPI_CALL DestroyImageView(VkDevice device, VkImageView view, const VkAllocationCallbacks* allocator);
// Makes each pipeline with its own driver call: a render pass in place of the rendering structure,
// cull-mode variants for a dynamic cull mode. Returns success or the last failure met.
VKAPI_ATTR VkResult VKAPI_CALL CreateGraphicsPipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                       const VkGraphicsPipelineCreateInfo* infos,
                                                       const VkAllocationCallbacks* allocator, VkPipeline* pipelines);
// Destroys a tracked pipeline's extra variants and retained copy, then the pipeline.
VKAPI_ATTR void VKAPI_CALL DestroyPipeline(VkDevice device, VkPipeline pipeline, const VkAllocationCallbacks* allocator);
// Defers the destruction of a module that a retained pipeline copy still uses; destroys any other.
VKAPI_ATTR void VKAPI_CALL DestroyShaderModule(VkDevice device, VkShaderModule module,
                                               const VkAllocationCallbacks* allocator);
// Binds, at the graphics bind point, the variant of a tracked pipeline for the current cull mode.
VKAPI_ATTR void VKAPI_CALL CmdBindPipeline(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline pipeline);
// Resets the command buffer's bound pipeline and cull mode, then begins it; the driver's result.
VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer cmd, const VkCommandBufferBeginInfo* info);
// Binds the bound pipeline's variant for the mode (front-and-back draws as back) when the mode
// changes; the first call logs "Vulkan: %d pipelines made in %.0f ms (the driver's part of startup)".
VKAPI_ATTR void VKAPI_CALL CmdSetCullMode(VkCommandBuffer cmd, VkCullModeFlags mode);

// ---- the retained create info of the cull-mode variants ----

// A deep copy of a graphics pipeline's create info: every pointer inside points into the copy.
class PipelineCopy {
 public:
  PipelineCopy(const PipelineCopy&) = delete;
  PipelineCopy& operator=(const PipelineCopy&) = delete;
  // The copied create info (its rasterization state may be changed through Rasterization()).
  const VkGraphicsPipelineCreateInfo& Info() const { return m_info; }
  VkPipelineRasterizationStateCreateInfo& Rasterization() { return m_rasterization; }
  VkPipelineCache Cache() const { return m_cache; }

 private:
  friend std::unique_ptr<PipelineCopy> CopyPipelineInfo(const VkGraphicsPipelineCreateInfo&,
                                                        const std::vector<VkDynamicState>&, VkPipelineCache);
  PipelineCopy() = default;

  VkGraphicsPipelineCreateInfo m_info{};
  std::vector<VkPipelineShaderStageCreateInfo> m_stages;
  std::vector<std::string> m_entryNames;
  std::vector<VkVertexInputBindingDescription> m_bindings;
  std::vector<VkVertexInputAttributeDescription> m_attributes;
  std::vector<VkPipelineColorBlendAttachmentState> m_blendAttachments;
  std::vector<VkDynamicState> m_dynamicStates;
  VkPipelineVertexInputStateCreateInfo m_vertexInput{};
  VkPipelineInputAssemblyStateCreateInfo m_inputAssembly{};
  VkPipelineViewportStateCreateInfo m_viewport{};
  VkPipelineRasterizationStateCreateInfo m_rasterization{};
  VkPipelineMultisampleStateCreateInfo m_multisample{};
  VkPipelineDepthStencilStateCreateInfo m_depthStencil{};
  VkPipelineColorBlendStateCreateInfo m_colorBlend{};
  VkPipelineDynamicStateCreateInfo m_dynamicState{};
  VkSampleMask m_sampleMask = 0;
  VkPipelineCache m_cache = VK_NULL_HANDLE;
};

// The copy of a create info with the given dynamic-state list; null (refused) for one with an
// extension chain anywhere, a tessellation state, a base pipeline, specialisation constants, fixed
// viewports or scissors, or without vertex-input, input-assembly, viewport, rasterization or
// multisample state.
std::unique_ptr<PipelineCopy> CopyPipelineInfo(const VkGraphicsPipelineCreateInfo& info,
                                               const std::vector<VkDynamicState>& dynamicStates,
                                               VkPipelineCache cache);

// ---- what the emulations hold, for tests and diagnostics ----

struct FallbackCounts {
  size_t renderPasses = 0;
  size_t framebuffers = 0;
  size_t viewFormats = 0;
  size_t viewSamples = 0;
  size_t trackedPipelines = 0;
  size_t retainedCopies = 0;
  size_t referencedModules = 0;
  size_t deferredModules = 0;
  uint32_t pipelinesMade = 0;
  bool installed = false;
};
// A snapshot of the tables' sizes under the mutex.
FallbackCounts Counts();
// The variant (0 none, 1 front, 2 back) a tracked pipeline holds now; null when untracked or not made.
VkPipeline TrackedVariant(VkPipeline pipeline, uint32_t cullMode);

}  // namespace legacy
}  // namespace qs::vk
