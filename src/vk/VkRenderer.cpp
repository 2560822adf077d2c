// The renderer's entry points around the frame: one camera and both eyes.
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

}  // namespace qs
