// AMD FSR 3 frame generation as the context's swapchain provider: the FidelityFX library's
// frame-generation swapchain stands in for the driver's and presents a generated frame between the
// game's frames. The renderer embeds one, hands it to the context while frame generation is on and
// feeds it each frame's depth, motion vectors and camera through Prepare.
//
// Idle (no contexts) -> CreateSwapchain -> per frame Prepare, QueuePresent -> DestroySwapchain.
// Everything runs on the context's thread except DispatchCallback, which the library calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "vk/Context.h"
#include "vk/FfxDescriptors.h"

namespace qs::vk {

class FrameGenerator : public SwapchainProvider {
 public:
  struct Inputs {
    const Image* depth = nullptr;
    const Image* motionVectors = nullptr;
    const Image* hudless = nullptr;  // may be null
    float jitterX = 0.0f, jitterY = 0.0f;
    float motionScaleX = 0.0f, motionScaleY = 0.0f;
    float frameTimeDelta = 0.0f;
    float cameraNear = 0.0f, cameraFar = 0.0f, fovY = 0.0f;
    bool reset = false;
    float position[3] = {}, up[3] = {}, right[3] = {}, forward[3] = {};
  };

  // Releases nothing: the owner ends the generator through DestroySwapchain.
  ~FrameGenerator() override = default;

  VkResult CreateSwapchain(Context& context, const VkSwapchainCreateInfoKHR& info, VkSwapchainKHR* out) override;
  void DestroySwapchain(Context& context, VkSwapchainKHR swapchain) override;
  VkResult GetSwapchainImages(VkDevice device, VkSwapchainKHR swapchain, uint32_t* count, VkImage* images) override;
  VkResult AcquireNextImage(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout, VkSemaphore semaphore,
                            uint32_t* index) override;
  VkResult QueuePresent(VkQueue queue, const VkPresentInfoKHR& info) override;
  void WaitForPresents() override;

  // Switches generation on or off for the next presents; the library's result.
  ffx::ReturnCode Configure(bool enable, const Image* hudless);
  // Records the frame's preparation into cmd; false (generation off for the frame) on failure.
  bool Prepare(VkCommandBuffer cmd, uint32_t renderWidth, uint32_t renderHeight, const Inputs& inputs);
  // The library swapchain's count of frames actually presented; 0 without one.
  uint64_t PresentedFrames() const;
  // Called by the library when it generates a frame; hands a pending reset to exactly one frame.
  static ffx::ReturnCode DispatchCallback(ffx::DispatchFrameGeneration* desc, void* generator);

  bool HasContext() const { return m_frameGenContext != nullptr; }
  bool Enabled() const { return m_enabled; }

 private:
  ffx::Context m_swapchainContext = nullptr;
  ffx::Context m_frameGenContext = nullptr;
  VkSwapchainKHR m_swapchain = VK_NULL_HANDLE;
  uint32_t m_width = 0, m_height = 0;
  uint64_t m_frameCounter = 0;
  bool m_prepared = false;
  bool m_enabled = false;
  std::atomic<bool> m_resetRequested{false};
  PFN_vkGetSwapchainImagesKHR m_getImages = nullptr;
  PFN_vkAcquireNextImageKHR m_acquire = nullptr;
  PFN_vkQueuePresentKHR m_present = nullptr;
  ffx::LastPresentCountFn m_lastPresentCount = nullptr;
};

}  // namespace qs::vk
