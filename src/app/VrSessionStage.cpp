// Switching VR on and off: the session on the renderer that draws, vertical sync, the VR graphics
// (the desktop values kept for later), the headset's sound device, and everything put back when
// the headset goes or the run ends.
#include "app/VrRenderStage.h"

#include "app/UiRenderPass.h"
#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "app/core/Window.h"
#include "audio/AudioSystem.h"
#include "render/GraphicsSettings.h"
#include "vk/Context.h"

namespace qs {
namespace {

const char* AaName(int mode) { return mode == kAaTaa ? "TAA" : mode == kAaMsaa ? "MSAA" : "no AA"; }

void DestroyVrPanelFramebuffers(VrRig& rig, VkDevice device) {
  if (rig.panel_framebuffers.empty() && !rig.panel_pass) return;
  vkDeviceWaitIdle(device);
  for (auto& [view, framebuffer] : rig.panel_framebuffers) vkDestroyFramebuffer(device, framebuffer, nullptr);
  rig.panel_framebuffers.clear();
  if (rig.panel_pass) vkDestroyRenderPass(device, rig.panel_pass, nullptr);
  rig.panel_pass = VK_NULL_HANDLE;
}

// The panel's render pass and a framebuffer per panel image, made when the session starts.
void MakeVrPanelFramebuffers(const VrSessionStage& s) {
  VrRig& rig = s.rig;
  DestroyVrPanelFramebuffers(rig, s.vk_context.device);
  const std::vector<VkImageView> views = s.xr.PanelViews();
  if (!s.vulkan || views.empty() || !s.ui_started) return;
  // The UI's pipeline was made for the window's pass; a pass in the same format is compatible.
  rig.panel_pass = MakeUiRenderPass(s.vk_context.device, static_cast<VkFormat>(s.xr.PanelViewFormat()), true);
  if (!rig.panel_pass) return;
  for (VkImageView view : views) {
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = rig.panel_pass;
    info.attachmentCount = 1;
    info.pAttachments = &view;
    info.width = kVrPanelPixels[0];
    info.height = kVrPanelPixels[1];
    info.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    if (vk::CheckResult(vkCreateFramebuffer(s.vk_context.device, &info, nullptr, &framebuffer), "vkCreateFramebuffer"))
      rig.panel_framebuffers.emplace_back(view, framebuffer);
  }
}

}  // namespace

void StartVr(const VrSessionStage& s) {
  Xr& xr = s.xr;
  VrRig& rig = s.rig;
  const vk::Context& vk_context = s.vk_context;
  const float scale = s.vr_scale > 0.0f ? s.vr_scale : rig.graphics.vr_scale;
  if (s.vulkan) {
    if (!xr.VulkanReady()) {
      Log("warn ", "VR: with Vulkan, start the game with --vr to play in the headset");
      return;
    }
    if (!xr.StartVulkanSession(vk_context.instance, vk_context.physicalDevice, vk_context.device,
                               vk_context.graphicsFamily, static_cast<int>(vk_context.swapchainFormat), scale))
      return;
  } else if (!xr.StartOpenGl(s.window.handle, s.title, scale)) {
    return;
  }

  s.window.SetSwapInterval(false);
  const int desktopAa = s.graphics.aa;
  ApplyVrGraphics(s.graphics, rig.graphics.light, rig.desktop_graphics);
  Log("info ",
      "VR: drawn with %s (the desktop's %s kept for later), without reflections, motion blur, depth of field, "
      "shading rates or occlusion culling%s",
      xr.VulkanReady() ? "TAA" : "MSAA", AaName(desktopAa),
      rig.graphics.light ? "; light: no fog volumes, GI, contact shadows or SSAO (--vr-graphics full for all)" : "");

  if (!s.audio.SelectOutput(xr.AudioDevice(), {"Oculus", "Rift", "Quest"}))
    Log("info ", "VR: the sound stays on the PC's output (no headset audio device found)");
  rig.body.Restart(s.camera_yaw);
  rig.controls = VrControlState{};  // the panel is placed anew and the aim filters start over
  rig.timing = VrTiming{};
  rig.play_space = VrPlaySpaceTrack{};  // the first frame hands SpaceWarp no motion
  MakeVrPanelFramebuffers(s);
  rig.started = true;
}

void StopVr(const VrSessionStage& s, const VrStage& hands) {
  if (!s.xr.HasSession()) return;
  if (s.vulkan && s.vk_context.device != VK_NULL_HANDLE) {
    vkDeviceWaitIdle(s.vk_context.device);
    DestroyVrPanelFramebuffers(s.rig, s.vk_context.device);
  }
  s.xr.EndSession();
  s.window.SetSwapInterval(true);
  RestoreDesktopGraphics(s.graphics, s.rig.desktop_graphics);
  s.audio.SelectOutput(L"", {});
  ReturnVrHeldItems(hands);

  GameContext& context = hands.context;

  context.vr.vr_active = false;
  context.vr.vr_head_position = glm::vec3(0.0f);
  context.vr.vr_head_forward = {0.0f, 0.0f, -1.0f};
  context.vr.vr_head_up = {0.0f, 1.0f, 0.0f};
  context.vr.vr_hands[0] = VrHandState{};
  context.vr.vr_hands[1] = VrHandState{};
  context.vr.vr_haptics.clear();
  context.vr.vr_aim_hand = 1;
  for (int h = 0; h < 2; ++h) UpdateVrHandFingers(hands, h, 0.0f, 0.0f, false, false);  // released and untracked: hidden
  s.rig.started = false;
  Log("info ", "VR: off; playing on the desktop");
}

}  // namespace qs
