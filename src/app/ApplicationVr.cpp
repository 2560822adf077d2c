// Switching VR on and off: the session on the renderer that draws, vertical sync, the VR graphics
// (the desktop values kept for later), the headset's sound device, and everything put back when
// the headset goes or the run ends.
#include "app/Application.h"

#include "app/core/Log.h"

namespace qs {
namespace {

const char* AaName(int mode) { return mode == kAaTaa ? "TAA" : mode == kAaMsaa ? "MSAA" : "no AA"; }

}  // namespace

void Application::StartVr() {
  const float scale = options.vr_scale > 0.0f ? options.vr_scale : vr_graphics.vr_scale;
  if (using_vulkan) {
    if (!xr.VulkanReady()) {
      Log("warn ", "VR: with Vulkan, start the game with --vr to play in the headset");
      return;
    }
    if (!xr.StartVulkanSession(vk_context.instance, vk_context.physicalDevice, vk_context.device,
                               vk_context.graphicsFamily, static_cast<int>(vk_context.swapchainFormat), scale))
      return;
  } else if (!xr.StartOpenGl(window.handle, options.title, scale)) {
    return;
  }

  window.SetSwapInterval(false);
  const int desktopAa = gl_renderer.Settings().aa;
  ApplyVrGraphics();
  Log("info ",
      "VR: drawn with %s (the desktop's %s kept for later), without reflections, motion blur, depth of field, "
      "shading rates or occlusion culling%s",
      xr.VulkanReady() ? "TAA" : "MSAA", AaName(desktopAa),
      vr_graphics.light ? "; light: no fog volumes, GI, contact shadows or SSAO (--vr-graphics full for all)" : "");

  if (!audio.SelectOutput(xr.AudioDevice(), {"Oculus", "Rift", "Quest"}))
    Log("info ", "VR: the sound stays on the PC's output (no headset audio device found)");
  vr_body.Restart(camera.yaw);
  vr_controls = VrControlState{};  // the panel is placed anew and the aim filters start over
  vr_timing = VrTiming{};
  vr_play_space = VrPlaySpaceTrack{};  // the first frame hands SpaceWarp no motion
  MakeVrPanelFramebuffers();
  vr_started = true;
}

void Application::StopVr() {
  if (!xr.HasSession()) return;
  if (using_vulkan && vk_context.device != VK_NULL_HANDLE) {
    vkDeviceWaitIdle(vk_context.device);
    DestroyVrPanelFramebuffers();
  }
  xr.EndSession();
  window.SetSwapInterval(true);
  RestoreDesktopGraphics();
  audio.SelectOutput(L"", {});
  ReturnHeldItems();

  context.vr.vr_active = false;
  context.vr.vr_head_position = glm::vec3(0.0f);
  context.vr.vr_head_forward = {0.0f, 0.0f, -1.0f};
  context.vr.vr_head_up = {0.0f, 1.0f, 0.0f};
  context.vr.vr_hands[0] = VrHandState{};
  context.vr.vr_hands[1] = VrHandState{};
  context.vr.vr_haptics.clear();
  context.vr.vr_aim_hand = 1;
  for (int h = 0; h < 2; ++h) UpdateVrFingers(h, 0.0f, 0.0f, false, false);  // released and untracked: hidden
  vr_started = false;
  Log("info ", "VR: off; playing on the desktop");
}

void Application::ReturnHeldItems() { qs::ReturnHeldItems(scene.registry, vr_body_hand_bones, vr_held); }

}  // namespace qs
