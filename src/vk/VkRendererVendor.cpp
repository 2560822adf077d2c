// The renderer's side of the vendor upscalers and frame generation: which upscaler and which
// frame generation run this frame, the FSR 3 generator as the context's swapchain provider, and
// the counts of frames presented. TAA stays whenever a vendor path can't run.
#include "vk/Streamline.h"
#include "vk/VkRenderer.h"

namespace qs {

uint64_t VkRenderer::PresentedFrames() const {
  if (m_dlssFrameGeneration) return vk::Streamline::Get().PresentedFrames();
  return m_frameGenerator.PresentedFrames();
}

uint64_t VkRenderer::PresentedFrames(uint64_t frames) const { return frames + PresentedFrames(); }

bool VkRenderer::CanGenerateFrames() const {
  return vk::Streamline::Get().frameGenerationAvailable || (m_context && m_context->CanGenerateFrames());
}

}  // namespace qs
