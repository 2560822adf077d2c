// The VR layer's private record and the steps its files share. Included only by src/xr.
#pragma once

#include <volk.h>
#define XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_OPENGL
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <string>
#include <vector>

#include "xr/Xr.h"

namespace qs {

struct Xr::Swapchain {
  XrSwapchain swapchain = XR_NULL_HANDLE;
  int32_t width = 0, height = 0;
  std::vector<XrSwapchainImageOpenGLKHR> gl_images;
  std::vector<uint32_t> gl_framebuffers;
  std::vector<XrSwapchainImageVulkan2KHR> vk_images;
  std::vector<VkImageView> views;
  std::vector<VkImageView> layer_views;
  int format = 0;
  int32_t layers = 1;
  int srgb_format = 0;
  std::vector<VkImageView> srgb_views;
  std::vector<VkImageView> srgb_array_views;
};

struct Xr::Impl {
  XrInstance instance = XR_NULL_HANDLE;
  XrSystemId system = XR_NULL_SYSTEM_ID;
  XrSession session = XR_NULL_HANDLE;
  XrSpace play_space = XR_NULL_HANDLE;
  XrSpace view_space = XR_NULL_HANDLE;
  bool room_scale = false;
  bool performance_levels = false;
  bool space_warp = false;
  bool space_warp_wanted = false;
  uint32_t motion_width = 0, motion_height = 0;
  XrPosef play_space_delta{{0, 0, 0, 1}, {0, 0, 0}};
  float near_z = 0.1f, far_z = 1000.0f;
  int session_state = 0;
  bool running = false;
  bool lost = false;
  std::string runtime_name;
  std::string system_name;
  std::wstring headset_audio;
  bool vulkan_mode = false;
  VkDevice vk_device = VK_NULL_HANDLE;
  int colour_format = 0;
  Swapchain eyes[2];
  float eye_scale = 1.0f;
  Swapchain panel, motion, depth;
  std::vector<XrViewConfigurationView> views;
  XrFrameState frame_state{XR_TYPE_FRAME_STATE};
  bool frame_waited = false;
  XrActionSet action_set = XR_NULL_HANDLE;
  XrAction move = XR_NULL_HANDLE, turn = XR_NULL_HANDLE, trigger = XR_NULL_HANDLE, squeeze = XR_NULL_HANDLE,
           primary = XR_NULL_HANDLE, secondary = XR_NULL_HANDLE, stick_click = XR_NULL_HANDLE,
           grip_pose = XR_NULL_HANDLE, aim_pose = XR_NULL_HANDLE, haptic = XR_NULL_HANDLE;
  XrPath hand_paths[2] = {XR_NULL_PATH, XR_NULL_PATH};
  XrSpace grip_spaces[2] = {XR_NULL_HANDLE, XR_NULL_HANDLE};
  XrSpace aim_spaces[2] = {XR_NULL_HANDLE, XR_NULL_HANDLE};
  Pose head;
  Hand hands[2];

  // "VR: <step> failed (<result>)" for a failure; true for a success.
  bool CheckResult(XrResult result, const char* step) const;
  // The result's name from the runtime, else its number.
  std::string ResultText(XrResult result) const;
  // An instance function by name, or null.
  PFN_xrVoidFunction Lookup(const char* name) const;

  bool CreateInstance(const std::string& title, const char* graphicsExtension, const char* apiName);
  bool CreateSession(const void* graphicsBinding);
  void Destroy();
  bool CreateSwapchains();
  bool MakeImageViews(Swapchain& chain);
  bool CreateWarpSwapchain(Swapchain& chain, int64_t format, XrSwapchainUsageFlags usage, VkImageAspectFlags aspect);
  void DestroySwapchain(Swapchain& chain);
  bool CreateActions();
  bool SuggestBindings(const char* profile, const std::vector<std::pair<XrAction, const char*>>& pairs);
  void SyncInput();
  Pose Locate(XrSpace space, XrTime time) const;
  void RenderFrame(const EyeFunction* perEye, const EyesFunction* bothEyes, const Panel* panel);
  // The frame's steps (XrFrame.cpp).
  // The two eyes' views at the predicted display time; false when they are not both tracked.
  bool LocateEyes(XrView (&located)[2]) const;
  // Eye i's target in the acquired images (eyeImage in the shared Vulkan chain, else its own), with
  // the motion and depth images when SpaceWarp draws.
  void FillEyeTarget(Eye& eye, int i, const XrView& located, uint32_t index, bool warp, uint32_t motionIndex,
                     uint32_t depthIndex) const;
  // Eye i's part of the projection layer, with SpaceWarp's information when it draws.
  void FillProjectionView(XrCompositionLayerProjectionView& view, XrCompositionLayerSpaceWarpInfoFB& warpInfo, int i,
                          const XrView& located, bool warp) const;
  // The menu panel's quad (on OpenGL drawn here); false when there is no panel to show.
  bool FillPanelQuad(const Panel* panelGiven, XrCompositionLayerQuad& quad);
};

}  // namespace qs
