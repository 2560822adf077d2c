// Switching VR on and off and drawing the headset's frame: the session on the renderer that
// draws, the VR graphics and the headset's sound; the eyes (one multiview pass, one Vulkan frame
// each, or one OpenGL framebuffer each), the desktop mirror and the menu panel; the desktop stereo
// test that times the same two-eye picture without a headset.
//
//   qs::StartVr(session);                     // once the settings are read
//   qs::RenderVrFrame(dt, vrStage, render);   // after the HUD, while a session runs
//   qs::StopVr(session, vrStage);             // the headset went, or the run ends
//
// The renderer's settings sync and the Vulkan present are the application's and come in as
// callbacks. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "app/VrStage.h"
#include "vk/VkRenderer.h"
#include "xr/Xr.h"

namespace qs {

class AudioSystem;
class Renderer;
class Window;
struct GraphicsSettings;
namespace vk {
class Context;
}

// What switching VR on and off works on.
struct VrSessionStage {
  Xr& xr;
  VrRig& rig;
  Window& window;
  GraphicsSettings& graphics;
  AudioSystem& audio;
  vk::Context& vk_context;
  bool vulkan = false;      // the Vulkan renderer draws
  bool ui_started = false;  // the panel's pass needs the UI's back end
  float camera_yaw = 0.0f;  // degrees; the VR yaw starts here
  float vr_scale = 0.0f;    // "--vr-scale", 0 for the settings' value
  std::string title;        // the window's, for the OpenXR instance
};

// What the headset's frame draws with.
struct VrRenderStage {
  Xr& xr;
  VrRig& rig;
  Window& window;
  Renderer& gl_renderer;
  vk::Context& vk_context;
  VkRenderer& vk_renderer;
  Scene& scene;
  const Camera& camera;
  GameContext& context;  // a screenshot asked for in VR is taken from the desktop mirror
  float eye_height = 0.0f;  // the game's, for the room-scale height
  bool vulkan = false;
  bool ui_started = false;
  bool& frame_begun;  // the desktop stereo test says whether a window image is open
  std::function<void()> sync_vk_settings;
  std::function<void(const std::string& screenshotPath)> present_vulkan;
};

// Switches VR on: the session, vsync off, the VR graphics and the headset's sound; with a warning
// and nothing changed when the session fails.
void StartVr(const VrSessionStage& session);
// Switches VR off and puts the desktop back (held items, hands and the VR block cleared); nothing
// without a session.
void StopVr(const VrSessionStage& session, const VrStage& hands);

// One headset frame after the HUD: the timing report, the VR graphics, the body at the newest
// head, SpaceWarp's play-space move, the eyes, the mirror and the panel.
void RenderVrFrame(float dt, const VrStage& body, const VrRenderStage& render);
// The desktop stereo test in place of the desktop render: both eyes side by side, timed.
void TestFakeStereo(float dt, const VrRenderStage& render);

// The SpaceWarp target of an Eye: both layers, or the one layer; none without a motion image.
VkRenderer::WarpTarget EyeWarpTarget(const Xr::Eye& eye, bool bothLayers, int layer);

}  // namespace qs
