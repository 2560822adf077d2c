// The emulations' shared tables, private to the Fallback*.cpp files: the installed device, the
// driver entries they replaced, the render-pass, framebuffer and image-view tables and the
// cull-mode emulation's pipeline tables, all behind one process-wide mutex.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "vk/Fallback.h"

namespace qs::vk::legacy {

// A pipeline made with a dynamic cull mode: its variants by cull mode (slot 0 is the handle the
// application received) and the create info retained to make the missing ones.
struct TrackedPipeline {
  VkPipeline variants[3] = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
  std::unique_ptr<PipelineCopy> copy;
};

// What the cull-mode emulation knows of a command buffer since its last begin.
struct CommandBufferState {
  VkPipeline bound = VK_NULL_HANDLE;  // the tracked pipeline as the application bound it
  uint32_t cullMode = 0;              // 0 none, 1 front, 2 back
};

struct FallbackState {
  std::mutex mutex;
  VkDevice device = VK_NULL_HANDLE;
  bool renderingEmulated = false;
  bool cullModeEmulated = false;

  // The driver's entries, saved when replaced.
  PFN_vkCreateImageView createImageView = nullptr;
  PFN_vkDestroyImageView destroyImageView = nullptr;
  PFN_vkCreateGraphicsPipelines createGraphicsPipelines = nullptr;
  PFN_vkDestroyPipeline destroyPipeline = nullptr;
  PFN_vkDestroyShaderModule destroyShaderModule = nullptr;
  PFN_vkCmdBindPipeline cmdBindPipeline = nullptr;
  PFN_vkBeginCommandBuffer beginCommandBuffer = nullptr;

  std::unordered_map<VkImageView, VkFormat> viewFormats;
  std::unordered_map<VkImageView, uint32_t> viewSamples;  // counts other than 1 only
  std::map<std::vector<int32_t>, VkRenderPass> renderPasses;
  std::map<std::vector<uint64_t>, VkFramebuffer> framebuffers;
  std::set<VkCommandBuffer> passRefused;  // a begin that made no pass: its end ends none

  std::unordered_map<VkCommandBuffer, CommandBufferState> commandBuffers;
  std::unordered_map<VkPipeline, TrackedPipeline> pipelines;
  std::unordered_map<VkShaderModule, uint32_t> moduleReferences;
  std::vector<VkShaderModule> deferredModules;

  uint32_t pipelinesMade = 0;
  double pipelineMs = 0.0;
  bool statisticsLogged = false;
};

// The one process-wide state.
FallbackState& State();

// The render pass for these attachments (cached by its key); null, logged, when the driver
// refuses it. Mutex held.
VkRenderPass RenderPassFor(FallbackState& s, const std::vector<AttachmentDesc>& colours, const AttachmentDesc* depth,
                           bool densityMap, const std::vector<AttachmentDesc>& resolves, uint32_t viewMask);

// One driver creation of one pipeline, timed and counted. Mutex held.
VkResult CreateOnePipeline(FallbackState& s, VkDevice device, VkPipelineCache cache,
                           const VkGraphicsPipelineCreateInfo& info, const VkAllocationCallbacks* allocator,
                           VkPipeline* pipeline);

// The cull-mode variants of one create info (a local copy that lists CULL_MODE); the application's
// handle goes to *pipeline. Mutex held.
VkResult CreateCullModeVariants(FallbackState& s, VkDevice device, VkPipelineCache cache,
                                VkGraphicsPipelineCreateInfo& info, const VkAllocationCallbacks* allocator,
                                VkPipeline* pipeline);

// The tracked pipeline's variant for a cull mode, made now from the retained copy when missing;
// variant 0 when it can't be made. Mutex held.
VkPipeline PipelineVariant(FallbackState& s, TrackedPipeline& tracked, uint32_t cullMode);

// Drops the copy's module references (destroying deferred modules that reach none) and frees it.
// Mutex held.
void ReleasePipelineCopy(FallbackState& s, std::unique_ptr<PipelineCopy>& copy);

// The cull-mode part of the uninstall: every variant, copy and deferred module goes. Mutex held.
void UninstallCullMode(FallbackState& s);

}  // namespace qs::vk::legacy
