// The Vulkan renderer: the one object that turns the running level into a picture each frame. It
// keeps the level's meshes, materials and textures on the GPU, gathers and sorts what to draw,
// records the frame's passes and hands the picture to the window, a VR eye or an offscreen target.
//
// What it does not do: it owns no window, swapchain or device (the context does), loads no level
// and records no UI (the overlay callback does).
//
// Use, on the main thread only:
//   1. Construct it (no Vulkan call), then Init with a started context. A false Init leaves the
//      reason in InitFailure(); Shutdown still cleans up.
//   2. Before every frame, overwrite Settings() with the application's graphics settings.
//   3. Between the context's BeginFrame and EndFrame, draw one frame: Render with the game camera,
//      RenderStereo with both VR eyes in one multiview pass, or per eye SelectEye then Render with
//      SetOutput naming the eye's image. DrawOverlay then records the UI over the window's image.
//   4. NewLevel when a level starts; Shutdown before the context goes (the destructor calls it too).
//
// The frame's passes, in order (VkRendererFrame.cpp): uploads and streaming, GPU particles and GI,
// shadows, the depth pre-pass and its pyramid, the mirror, the lit scene, transparency and
// particles, screen-space effects, TAA or a vendor upscaler, post-processing, presentation.
//
// Settings: Settings() mirrors the graphics settings under the same key names. The environment
// switches (QS_SHADOW_SIZE, QS_CASCADES, QS_BLOOM_LEVELS, QS_VG_ERROR, QS_SMALL_HDR, QS_DEPTH16,
// QS_LAMP_TILES, QS_GRADE_IN_PASS, QS_SKIP) are read once by Init, never during a frame.
//
// Statistics: Stats() after each frame; Hooks() lends them, with the pass times, the level's probe
// grid, the exposure and the sky light, to scripts, overlays and the benchmark.
//
// Everything else (the frame slots, pipelines, targets, lists and passes) is the private part,
// VkRenderer::Core in VkRendererCore.h.
#pragma once

#include <volk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "render/RenderStats.h"
#include "render/VulkanHooks.h"
#include "vk/RendererSettings.h"

namespace qs::vk {
class Context;
}

namespace qs {

class Scene;
struct Camera;
class CellLighting;
class Ocean;

class VkRenderer {
 public:
  // An image the renderer draws a picture into without owning it (a VR eye's layer).
  struct Target {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;  // the layer drawn, linear format
    VkExtent2D extent{0, 0};
    uint32_t layer = 0;
    VkImageView srgbView = VK_NULL_HANDLE;   // the same layer through the sRGB twin, or null
    VkImageView arrayView = VK_NULL_HANDLE;  // both layers in the sRGB format, or null
    VkFormat srgbFormat = VK_FORMAT_UNDEFINED;
  };
  // The SpaceWarp pass's motion and depth target.
  struct WarpTarget {
    VkImage motion = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
    VkImageView motionView = VK_NULL_HANDLE, depthView = VK_NULL_HANDLE;
    VkFormat motionFormat = VK_FORMAT_UNDEFINED, depthFormat = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{0, 0};
    uint32_t baseLayer = 0, layerCount = 1;
  };
  // The private part (VkRendererCore.h).
  class Core;

  // Defaults only; no Vulkan call.
  VkRenderer();
  ~VkRenderer();
  VkRenderer(const VkRenderer&) = delete;
  VkRenderer& operator=(const VkRenderer&) = delete;

  // ---- set-up and shut-down ----
  // Builds every long-lived GPU object on the started context; false (logged) when set 0, a set,
  // a created object or a required pipeline is missing; Shutdown then cleans up.
  bool Init(vk::Context& context);
  // Why the last Init failed, as the start-up message says it ("its shader vk_taa.frag didn't
  // compile"); empty after a successful Init or before any.
  const std::string& InitFailure() const;
  // Waits for the device and destroys all that Init made; harmless when Init failed or never ran.
  void Shutdown();
  // Waits for the device and drops the level's GPU meshes, textures, materials and histories; keeps
  // what belongs to the renderer. Nothing without a context; a second call changes nothing.
  void NewLevel();
  // What the application lends the frame: the streamed cells' lighting and the level's waves
  // (either may be null).
  void SetCellLighting(CellLighting* cellLighting);
  void SetOcean(const Ocean* ocean);

  // ---- the frame ----
  // Renders the scene for the camera into the frame the context began: the window's image, or
  // the target SetOutput named. Nothing without a context or anything to draw into.
  void Render(Scene& scene, const Camera& camera, float dt);
  // Both VR eyes in one multiview pass into the two eye targets.
  void RenderStereo(Scene& scene, const Camera cameras[2], const Target eyes[2], float dt);
  // Builds the both-eyes pipelines when the tier and the settings allow it; false otherwise.
  bool EnableMultiview(const Scene& scene);
  // Before drawing an eye in a pass of its own: swaps in that eye's histories.
  void SelectEye(int eye);
  // Where Render draws: an eye's image, or the window when the target is empty.
  void SetOutput(const Target& target);
  // SpaceWarp's motion and depth target for the next frames; empty for none.
  void SetWarpTarget(const WarpTarget& target);
  // The frame drawn next is the second eye of a pair and reuses the first eye's cascades.
  void SetSecondEye(bool second);
  // Asks the next frame for a one-shot depth and motion read-back (ReadBackPixel reads it).
  void RequestReadBack();
  // Records the UI onto the window's image through the callback.
  void DrawOverlay(const std::function<void(VkCommandBuffer)>& record);
  // The target's layer on the window's image, cropped to the window's shape.
  void ShowImage(const Target& target);
  // Both eyes side by side on the window, the left eye in the left half.
  void ShowEyes(const Target eyes[2]);
  // Two layers of a test image behind two targets, made again for another size; null before Init.
  const Target* TestEyes(VkExtent2D size);
  // SpaceWarp's test motion and depth (both layers, layer 0, layer 1), made again for another
  // size; null when they can't be made.
  const WarpTarget* TestWarp(VkExtent2D size);

  // ---- settings and statistics ----
  // The settings copy; the application overwrites it before every frame.
  VkRendererSettings& Settings();
  // The last frame's statistics.
  const RenderStats& Stats() const;
  // What the OpenGL renderer object lends scripts, overlays and the benchmark while this renderer
  // draws: its statistics, pass times, level probe grid, exposure and sky light.
  VulkanHooks Hooks() const;

  // ---- queries ----
  // Motion and depth under a point (0..1 across and down) of the last read-back copy; false before any.
  bool ReadBackPixel(float x, float y, float out[4]);
  // The same for eye 0 or 1 of the warp test's read-back; false when it has none.
  bool ReadBackEyePixel(int eye, float x, float y, float out[4]);
  // The game context's presented-frame count: frame generation's when it presents, else `frames`.
  uint64_t PresentedFrames(uint64_t frames) const;
  // Whether FSR 3 or DLSS frame generation is available.
  bool CanGenerateFrames() const;
  // The device offers ray queries and every ray-tracing shader's ray-query variant built.
  bool HasHardwareRt() const;

  // The private part, for the renderer's own files and the tests that look inside it.
  Core& Internals() { return *m_core; }
  const Core& Internals() const { return *m_core; }

 private:
  std::unique_ptr<Core> m_core;
};

}  // namespace qs
