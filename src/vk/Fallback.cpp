// The installer of the emulations for devices below Vulkan 1.3: which entries each missing group
// replaces, the uninstall that destroys what the emulations made, and the shared state.
#include "vk/FallbackState.h"

namespace qs::vk {

namespace legacy {

// Swaps volk's device-level entries for emulations and later destroys the objects those have
// cached. The one FallbackState made here holds the device, the saved driver entries and the
// tables, and the functions below that touch it hold its mutex. A null device marks the state as
// not installed, which Counts reports and the uninstall tests.
FallbackState& State() {
  static FallbackState state;
  return state;
}

FallbackCounts Counts() {
  FallbackState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  FallbackCounts c;
  c.renderPasses = s.renderPasses.size();
  c.framebuffers = s.framebuffers.size();
  c.viewFormats = s.viewFormats.size();
  c.viewSamples = s.viewSamples.size();
  c.trackedPipelines = s.pipelines.size();
  for (const auto& [handle, tracked] : s.pipelines) c.retainedCopies += tracked.copy ? 1 : 0;
  c.referencedModules = s.moduleReferences.size();
  c.deferredModules = s.deferredModules.size();
  c.pipelinesMade = s.pipelinesMade;
  c.installed = s.device != VK_NULL_HANDLE;
  return c;
}

VkPipeline TrackedVariant(VkPipeline pipeline, uint32_t cullMode) {
  FallbackState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.pipelines.find(pipeline);
  // The mode indexes the variants directly, so 3, front and back together, has no slot and gives
  // null.
  if (it == s.pipelines.end() || cullMode > 2) return VK_NULL_HANDLE;
  return it->second.variants[cullMode];
}

}  // namespace legacy

namespace {

// Saves the driver's entry and puts the emulation in its place; an entry that already is the
// emulation (the table wasn't reloaded since the last install) keeps the entry saved then.
template <typename Fn>
void Replace(Fn& entry, Fn emulation, Fn& saved) {
  // Saving the emulation here would overwrite the only record of the driver's entry.
  if (entry != emulation) saved = entry;
  entry = emulation;
}

// For entries whose driver function isn't kept in the state.
template <typename Fn>
void Replace(Fn& entry, Fn emulation) {
  entry = emulation;
}

}  // namespace

void InstallVulkan13Fallbacks(VkDevice device, bool emulateDynamicRendering, bool emulateSynchronization2,
                              bool emulateCullMode) {
  using namespace legacy;
  FallbackState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.device = device;
  s.renderingEmulated = emulateDynamicRendering;
  s.cullModeEmulated = emulateCullMode;
  if (emulateSynchronization2) {
    Replace(vkCmdPipelineBarrier2, &CmdPipelineBarrier2);
    Replace(vkCmdWriteTimestamp2, &CmdWriteTimestamp2);
    Replace(vkQueueSubmit2, &QueueSubmit2);
  }
  if (emulateDynamicRendering) {
    Replace(vkCreateImageView, &CreateImageView, s.createImageView);
    Replace(vkDestroyImageView, &DestroyImageView, s.destroyImageView);
    Replace(vkCmdBeginRendering, &CmdBeginRendering);
    Replace(vkCmdEndRendering, &CmdEndRendering);
  }
  // Both groups need their own pipeline creation, so either flag installs the one emulation that
  // reads the two flags stored above.
  if (emulateDynamicRendering || emulateCullMode) {
    Replace(vkCreateGraphicsPipelines, &CreateGraphicsPipelines, s.createGraphicsPipelines);
  }
  if (emulateCullMode) {
    Replace(vkDestroyPipeline, &DestroyPipeline, s.destroyPipeline);
    Replace(vkDestroyShaderModule, &DestroyShaderModule, s.destroyShaderModule);
    Replace(vkCmdBindPipeline, &CmdBindPipeline, s.cmdBindPipeline);
    Replace(vkBeginCommandBuffer, &BeginCommandBuffer, s.beginCommandBuffer);
    Replace(vkCmdSetCullMode, &CmdSetCullMode);
  }
}

void UninstallVulkan13Fallbacks() {
  using namespace legacy;
  FallbackState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A second uninstall, or one without an install, ends here.
  if (!s.device) return;
  // The handles are destroyed through the stored device, which must still exist, and Vulkan
  // requires that the GPU has finished using them.
  for (auto& [key, framebuffer] : s.framebuffers) vkDestroyFramebuffer(s.device, framebuffer, nullptr);
  for (auto& [key, renderPass] : s.renderPasses) vkDestroyRenderPass(s.device, renderPass, nullptr);
  // This runs with the mutex held, so it must not lock it again, and before the device is cleared.
  UninstallCullMode(s);
  s.framebuffers.clear();
  s.renderPasses.clear();
  s.viewFormats.clear();
  s.viewSamples.clear();
  s.passRefused.clear();
  s.commandBuffers.clear();
  s.pipelinesMade = 0;
  s.pipelineMs = 0.0;
  s.statisticsLogged = false;
  s.renderingEmulated = false;
  s.cullModeEmulated = false;
  // The saved driver entries stay in the state because the replaced pointers stay in place too.
  s.device = VK_NULL_HANDLE;
}

void NoteImageViewSamples(VkImageView view, uint32_t samples) {
  legacy::FallbackState& s = legacy::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.renderingEmulated || !view) return;
  // No record stands for one sample, so noting 1 also clears an older count: 4 followed by 1
  // leaves nothing behind for that view.
  if (samples == 1) s.viewSamples.erase(view);
  else s.viewSamples[view] = samples;
}

}  // namespace qs::vk
