// The renderer's frame as it stands: the slot is prepared, the window's image is cleared to the
// sky colour and left ready for the UI; the scene passes come with the frame's own work.
#include "vk/VkRenderer.h"

namespace qs {

void VkRenderer::Render(Scene&, const Camera&, float) {
  if (!m_context || !m_context->swapchain) return;
  stats = RenderStats{};
  vk::Context& c = *m_context;
  BeginSlot(c.currentFrame);
  // no pass binds set 0 yet: the queue is applied where the first one will bind it
  FlushSlotWrites(c.currentFrame);
  VkCommandBuffer cmd = c.frames[c.currentFrame].commands;
  VkImage image = c.swapchainImages[c.imageIndex];
  vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT);
  VkClearColorValue sky{{0.35f, 0.5f, 0.7f, 1.0f}};  // the sky's colour until the scene is drawn
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &sky, 1, &range);
  vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  screenshot_requested = false;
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
}

void VkRenderer::DrawOverlay(const std::function<void(VkCommandBuffer)>& record) {
  if (!m_context || !m_context->swapchain || !record) return;
  record(m_context->frames[m_context->currentFrame].commands);
}

}  // namespace qs
