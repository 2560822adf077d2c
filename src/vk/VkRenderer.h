// The Vulkan renderer. For now it clears the window's image to the sky colour each frame and leaves
// it ready for the UI and the present; the scene passes come with the Vulkan renderer's own work.
// Main thread only.
#pragma once

#include "render/GraphicsSettings.h"
#include "render/RenderStats.h"

#include <functional>

#include <glm/vec3.hpp>

typedef struct VkCommandBuffer_T* VkCommandBuffer;

namespace qs {

class Scene;
struct Camera;
class CellLighting;
namespace vk {
class Context;
}

class VkRenderer {
 public:
  // Builds the renderer's GPU objects on the started context; false when one can't be made.
  bool Init(vk::Context& context);
  // Destroys the renderer's GPU objects; harmless when Init failed or never ran.
  void Shutdown();
  // Renders the scene for the game camera into the frame the context began.
  void Render(Scene& scene, const Camera& camera, float dt);
  // Resets per-level GPU data at level start.
  void NewLevel();
  // Records the UI onto the window's image through the callback.
  void DrawOverlay(const std::function<void(VkCommandBuffer)>& record);

  RenderStats stats;
  GraphicsSettings settings;  // overwritten by the application before every frame
  CellLighting* cell_lighting = nullptr;
  bool screenshot_requested = false;  // one frame
  bool CanGenerateFrames() const { return false; }
  uint64_t PresentedFrames(uint64_t frames) const { return frames; }

 private:
  vk::Context* m_context = nullptr;
};

}  // namespace qs
