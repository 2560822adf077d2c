// The renderer's entry points around the frame: one camera, both eyes, a new level, the UI.
#include "vk/VkRenderer.h"

#include "app/Camera.h"

namespace qs {

void VkRenderer::Render(Scene& scene, const Camera& camera, float dt) {
  if (!m_context || (!m_context->swapchain && !output.image)) return;
  RenderViews(scene, &camera, 1, dt);
  screenshot_requested = false;
}

void VkRenderer::RenderStereo(Scene& scene, const Camera cameras[2], const Target eyes[2], float dt) {
  if (!m_context) return;
  eyeTargets[0] = eyes[0];
  eyeTargets[1] = eyes[1];
  output = eyes[0];
  RenderViews(scene, cameras, 2, dt);
  output = Target{};
  eyeTargets[0] = eyeTargets[1] = Target{};
}

void VkRenderer::NewLevel() {
  if (!m_context) return;
  vkDeviceWaitIdle(m_context->device);
  for (PerFrame& slot : m_slots) {
    slot.particlesReady = false;
    // the device is idle: nothing reads the sets, so the waiting writes go in now, before newer ones
    slot.inFlight = false;
    for (const vk::QueuedWrite& w : slot.queued) {
      WriteDescriptor(slot.setA, w.binding, w.type, w.buffer, w.view, w.sampler, w.layout, w.element);
      WriteDescriptor(slot.setB, w.binding, w.type, w.buffer, w.view, w.sampler, w.layout, w.element);
    }
    slot.queued.clear();
  }
  m_envKey.clear();  // the next level's first frame makes its own sky
  m_history.prevValid = m_history.taaValid = m_history.vendorValid = m_history.denoiserValid = false;
  m_hzb.complete = false;
}

void VkRenderer::DrawOverlay(const std::function<void(VkCommandBuffer)>& record) {
  if (!m_context || !m_context->swapchain || !record) return;
  record(m_context->frames[m_context->currentFrame].commands);
}

}  // namespace qs
