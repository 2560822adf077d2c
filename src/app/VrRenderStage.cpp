// Drawing the headset's frame: the timing report, the play space's move for SpaceWarp, the eyes
// (both in one multiview pass, else one Vulkan frame each, or one OpenGL framebuffer each), the left
// eye mirrored on the desktop and the menu drawn into the panel's image. Also the desktop stereo test
// that times the same two-eye picture without a headset.
#include "app/VrRenderStage.h"

#include "anim/PlayerController.h"
#include "app/core/GameContext.h"
#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "app/core/Window.h"
#include "render/Renderer.h"
#include "scene/Scene.h"
#include "vk/Context.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_vulkan.h>
#include <imgui.h>

namespace qs {
namespace {

// Draws one stereo picture, either into the headset's images or, for the desktop test, into the
// renderer's own targets. RenderVrFrame updates the body, the panel and the play space, then gives
// xr.RenderFrame a callback that draws the eyes. On Vulkan a callback opens its own frame, sets
// the renderer's output, eye and warp target, renders, clears the targets again and closes the
// frame through EndVrFrame; on OpenGL it redirects the renderer's output framebuffer. The Vulkan
// menu panel is recorded inside an eye's frame, while OpenGL gets a draw callback for it.
// TestFakeStereo follows the same multiview and per-eye paths but leaves its last frame open.
VkRenderer::Target EyeTarget(const Xr::Eye& eye) {
  VkRenderer::Target t;
  t.image = eye.image;
  t.view = eye.view;
  // Clamped before the cast, because -1 would turn into 4294967295 as an unsigned extent.
  t.extent = {static_cast<uint32_t>(std::max(eye.width, 0)), static_cast<uint32_t>(std::max(eye.height, 0))};
  t.layer = static_cast<uint32_t>(std::max(eye.layer, 0));
  t.srgbView = eye.srgb_view;
  t.arrayView = eye.srgb_array_view;
  t.srgbFormat = static_cast<VkFormat>(eye.srgb_format);
  return t;
}

// One eye's camera for the headset's picture.
Camera EyeCamera(const VrRenderStage& r, const Xr::Eye& eye) {
  // RenderVrFrame computes the play space's height from the same three inputs; change both
  // together, or the eyes and the move given to SpaceWarp disagree.
  return VrEyeCamera(r.camera, r.rig.body, eye, VrHeightAdjustment(r.rig.body, r.xr.RoomScale(), r.eye_height));
}

// This frame's UI into the panel's image (Vulkan: a pass of our own on the current frame).
void DrawPanelVulkan(const VrRenderStage& r, const Xr::Eye& panel) {
  ImDrawData* ui = r.ui_started ? ImGui::GetDrawData() : nullptr;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  // The framebuffers were made per panel image view when the session started, so the view is the
  // key. Without a match the handle stays null and the panel is skipped for this frame.
  for (auto& [view, fb] : r.rig.panel_framebuffers)
    if (view == panel.view) framebuffer = fb;
  if (!ui || !framebuffer) return;
  // Records into the frame that is open now, so this has to run between BeginFrame and EndVrFrame
  // and outside any other render pass.
  VkCommandBuffer cmd = r.vk_context.frames[r.vk_context.currentFrame].commands;
  VkClearValue clear{};
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = r.rig.panel_pass;
  begin.framebuffer = framebuffer;
  begin.renderArea.extent = {static_cast<uint32_t>(panel.width), static_cast<uint32_t>(panel.height)};
  begin.clearValueCount = 1;
  begin.pClearValues = &clear;
  vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
  ImGui_ImplVulkan_RenderDrawData(ui, cmd);
  vkCmdEndRenderPass(cmd);
}

// Clears to transparent even when there is no UI to draw, so the image never keeps an older menu.
void DrawPanelOpenGl(bool uiStarted, uint32_t framebuffer, int width, int height) {
  ImDrawData* ui = uiStarted ? ImGui::GetDrawData() : nullptr;
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glViewport(0, 0, width, height);
  // With this off, the UI's colours are written as they are, without a linear-to-sRGB conversion.
  glDisable(GL_FRAMEBUFFER_SRGB);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  if (ui) ImGui_ImplOpenGL3_RenderDrawData(ui);
}

// Closes the frame the way it was opened: windowImage says whether BeginFrame(true) succeeded.
// Without a window image a requested screenshot keeps its path and waits for a later frame that
// has one.
void EndVrFrame(const VrRenderStage& r, bool windowImage) {
  if (!windowImage) return r.vk_context.EndFrame();
  // The desktop mirror is the picture a screenshot asked for in VR.
  const std::string path = r.context.capture.screenshot_path;
  // Cleared before presenting, so one request yields one picture; the copy above keeps the path
  // alive for the call.
  r.context.capture.screenshot_path.clear();
  r.present_vulkan(path);
}

void DrawVrEyesVulkan(const VrRenderStage& r, Xr::Eye (&eyes)[2], float dt) {
  vk::Context& vk_context = r.vk_context;
  VkRenderer& vk_renderer = r.vk_renderer;
  // Tries for a window image to mirror into, then falls back to a frame without one, so the
  // headset is still drawn when the window can't be. If both fail, nothing is recorded.
  bool windowImage = vk_context.BeginFrame(true);
  if (!windowImage && !vk_context.BeginFrame(false)) return;
  const Camera cameras[2] = {EyeCamera(r, eyes[0]), EyeCamera(r, eyes[1])};
  const VkRenderer::Target targets[2] = {EyeTarget(eyes[0]), EyeTarget(eyes[1])};
  vk_renderer.SetSecondEye(false);
  vk_renderer.SetWarpTarget(EyeWarpTarget(eyes[0], true, 0));
  vk_renderer.RenderStereo(r.scene, cameras, targets, dt);
  // Reset to an empty target so that a later render doesn't write into this frame's motion and
  // depth images.
  vk_renderer.SetWarpTarget(VkRenderer::WarpTarget{});
  if (windowImage) vk_renderer.ShowImage(targets[0]);
  if (eyes[1].panel) DrawPanelVulkan(r, *eyes[1].panel);
  EndVrFrame(r, windowImage);
}

void DrawVrEyeVulkan(const VrRenderStage& r, int i, Xr::Eye& eye, float dt) {
  vk::Context& vk_context = r.vk_context;
  VkRenderer& vk_renderer = r.vk_renderer;
  // Only eye 0 asks for a window image, so the desktop is presented at most once per headset
  // frame; eye 1 goes straight to BeginFrame(false).
  bool windowImage = i == 0 && vk_context.BeginFrame(true);
  if (!windowImage && !vk_context.BeginFrame(false)) return;
  const VkRenderer::Target target = EyeTarget(eye);
  vk_renderer.SetOutput(target);
  vk_renderer.SelectEye(i);
  vk_renderer.SetSecondEye(i == 1);
  vk_renderer.SetWarpTarget(EyeWarpTarget(eye, false, i));
  // Time passes once per headset frame: with dt 0.011 the eyes get 0.011 and 0, not 0.022 in
  // total.
  vk_renderer.Render(r.scene, EyeCamera(r, eye), i == 0 ? dt : 0.0f);
  vk_renderer.SetWarpTarget(VkRenderer::WarpTarget{});
  vk_renderer.SetOutput(VkRenderer::Target{});
  if (windowImage) vk_renderer.ShowImage(target);
  if (eye.panel) DrawPanelVulkan(r, *eye.panel);
  EndVrFrame(r, windowImage);
}

}  // namespace

// Without a motion image the result is the default target, the same value the callers set to
// switch warp output off. With bothLayers the array views are used with base layer 0 and count 2;
// otherwise layer 1, for example, gives the single-layer views with base 1 and count 1.
VkRenderer::WarpTarget EyeWarpTarget(const Xr::Eye& eye, bool bothLayers, int layer) {
  VkRenderer::WarpTarget w;
  if (!eye.motion_image) return w;
  w.motion = eye.motion_image;
  w.depth = eye.depth_image;
  w.motionFormat = static_cast<VkFormat>(eye.motion_format);
  w.depthFormat = static_cast<VkFormat>(eye.depth_format);
  w.extent = {static_cast<uint32_t>(std::max(eye.motion_width, 0)), static_cast<uint32_t>(std::max(eye.motion_height, 0))};
  w.motionView = bothLayers ? eye.motion_array_view : eye.motion_layer_view;
  w.depthView = bothLayers ? eye.depth_array_view : eye.depth_layer_view;
  w.baseLayer = bothLayers ? 0u : static_cast<uint32_t>(std::max(layer, 0));
  w.layerCount = bothLayers ? 2u : 1u;
  return w;
}

void RenderVrFrame(float dt, const VrStage& body, const VrRenderStage& r) {
  Xr& xr = r.xr;
  VrRig& rig = r.rig;
  Renderer& gl_renderer = r.gl_renderer;
  const std::string report = VrTimingStep(rig.timing, dt, xr.FramePeriod());
  if (!report.empty()) Log("info ", "%s", report.c_str());
  ApplyVrGraphics(gl_renderer.Settings(), rig.graphics.light, rig.desktop_graphics);
  // Has to precede the panel, play-space and eye steps below, which read rig.body and the camera.
  UpdateVrBody(body);  // again, with the newest head
  const glm::ivec2 windowSize = r.window.FramebufferSize();

  ImDrawData* ui = r.ui_started ? ImGui::GetDrawData() : nullptr;
  VrPanel& placed = rig.controls.panel;
  // Needs drawn vertices as well as a placed panel; otherwise a null panel goes to RenderFrame.
  placed.shown = ui && ui->TotalVtxCount > 0 && placed.placed;
  Xr::Panel panel;
  for (int k = 0; k < 3; ++k) panel.position[k] = placed.position[k];
  // Copied by component name, since the order of a glm quaternion in memory depends on its
  // configuration.
  panel.orientation[0] = placed.orientation.x;
  panel.orientation[1] = placed.orientation.y;
  panel.orientation[2] = placed.orientation.z;
  panel.orientation[3] = placed.orientation.w;
  panel.width = kVrPanelWidth;

  if (r.vulkan) {
    // After ApplyVrGraphics, so that the settings carried over are the ones for VR.
    r.sync_vk_settings();
    const float h = VrHeightAdjustment(rig.body, xr.RoomScale(), r.eye_height);
    // Measured against the play space kept from the last VR frame, so this belongs once in each
    // headset frame. StartVr resets that track.
    const VrPlaySpaceMove move =
        VrPlaySpaceDelta(rig.play_space, VrPlaySpaceTransform(rig.body.origin, rig.body.rotation, h));
    const float position[3] = {move.position.x, move.position.y, move.position.z};
    const float orientation[4] = {move.orientation.x, move.orientation.y, move.orientation.z, move.orientation.w};
    xr.SetPlaySpace(gl_renderer.Settings().spacewarp, position, orientation, r.camera.near_plane, r.camera.far_plane);
    const Xr::Panel* shown = placed.shown ? &panel : nullptr;
    if (r.vk_renderer.EnableMultiview(r.scene)) {
      xr.RenderFrame(Xr::EyesFunction([&](Xr::Eye (&eyes)[2]) { DrawVrEyesVulkan(r, eyes, dt); }), shown);
    } else {
      xr.RenderFrame(Xr::EyeFunction([&](int i, Xr::Eye& eye) { DrawVrEyeVulkan(r, i, eye, dt); }), shown);
      // Eye 1 was drawn last and left the flag set; later renders must not count as a second eye.
      r.vk_renderer.SetSecondEye(false);
    }
    return;
  }

  const bool uiStarted = r.ui_started;
  // Captures the flag by value, so the callback holds no reference to the stage. Only OpenGL sets
  // it; the Vulkan path draws the panel within an eye's frame.
  panel.draw = [uiStarted](uint32_t framebuffer, int width, int height) {
    DrawPanelOpenGl(uiStarted, framebuffer, width, height);
  };
  xr.RenderFrame(Xr::EyeFunction([&](int i, Xr::Eye& eye) {
                   gl_renderer.Settings().output_framebuffer = eye.framebuffer;
                   gl_renderer.Render(r.scene, EyeCamera(r, eye), {eye.width, eye.height}, i == 0 ? dt : 0.0f);
                   // Only the left eye is mirrored, and a window without area, such as a minimized
                   // one, has nothing to blit into.
                   if (i != 0 || windowSize.x <= 0 || windowSize.y <= 0) return;
                   const GlMirrorCrop crop = VrMirrorCrop(eye.width, eye.height, windowSize.x, windowSize.y);
                   glBindFramebuffer(GL_READ_FRAMEBUFFER, eye.framebuffer);
                   glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
                   glBlitFramebuffer(crop.x0, crop.y0, crop.x0 + crop.width, crop.y0 + crop.height, 0, 0,
                                     windowSize.x, windowSize.y, GL_COLOR_BUFFER_BIT, GL_LINEAR);
                 }),
                 placed.shown ? &panel : nullptr);
  // Undo the redirection to the eye, then bind the window's framebuffer and viewport, so that
  // later drawing lands in the window again.
  gl_renderer.Settings().output_framebuffer = 0;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, windowSize.x, windowSize.y);
}

// On return frame_begun tells whether a frame with a window image is still open, with both eyes
// already shown in it; this function doesn't end that frame. Each early return leaves it false.
void TestFakeStereo(float dt, const VrRenderStage& r) {
  vk::Context& vk_context = r.vk_context;
  VkRenderer& vk_renderer = r.vk_renderer;
  Scene& scene = r.scene;
  bool& frame_begun = r.frame_begun;
  frame_begun = false;
  // Before the first window image there is no swapchain yet: the window's size is what it will be.
  VkExtent2D windowSize = vk_context.swapchainExtent;
  if (!vk_context.swapchain) {
    const glm::ivec2 size = r.window.FramebufferSize();
    windowSize = {uint32_t(std::max(size.x, 0)), uint32_t(std::max(size.y, 0))};
  }
  const FakeStereoSizes sizes = FakeStereoTargets(windowSize.width, windowSize.height);
  if (!sizes.drawable) return;
  const VkRenderer::Target* eyes = vk_renderer.TestEyes({sizes.eye_width, sizes.eye_height});
  if (!eyes) return;
  // Entry 0 serves the multiview pass, entries 1 and 2 the left and right eye drawn alone.
  const VkRenderer::WarpTarget* warps =
      r.gl_renderer.Settings().spacewarp ? vk_renderer.TestWarp({sizes.warp_width, sizes.warp_height}) : nullptr;
  const VkRenderer::WarpTarget none;
  Camera cameras[2];
  FakeStereoCameras(r.camera, cameras);

  const bool multiview = vk_renderer.EnableMultiview(scene);
  if (multiview) {
    frame_begun = vk_context.BeginFrame(true);
    if (!frame_begun) return;
    vk_renderer.SetWarpTarget(warps ? warps[0] : none);
    vk_renderer.RenderStereo(scene, cameras, eyes, dt);
    vk_renderer.SetWarpTarget(none);
  } else {
    // The left eye gets a complete frame of its own without a window image, like an eye in the
    // headset's per-eye path. If that frame can't begin, the right eye is still drawn.
    if (vk_context.BeginFrame(false)) {
      vk_renderer.SetOutput(eyes[0]);
      vk_renderer.SelectEye(0);
      vk_renderer.SetWarpTarget(warps ? warps[1] : none);
      vk_renderer.Render(scene, cameras[0], dt);
      vk_renderer.SetOutput(VkRenderer::Target{});
      vk_renderer.SetWarpTarget(none);
      vk_context.EndFrame();
      // Added here because FakeStereoStep below is passed just one gpuFrameMs, while this path
      // spends two frames on a picture.
      r.rig.fake_stereo_timing.gpu_ms += vk_context.gpuFrameMs;
    }
    frame_begun = vk_context.BeginFrame(true);
    if (!frame_begun) return;
    vk_renderer.SetOutput(eyes[1]);
    vk_renderer.SelectEye(1);
    vk_renderer.SetSecondEye(true);
    vk_renderer.SetWarpTarget(warps ? warps[2] : none);
    vk_renderer.Render(scene, cameras[1], 0.0f);
    vk_renderer.SetOutput(VkRenderer::Target{});
    vk_renderer.SetWarpTarget(none);
    vk_renderer.SetSecondEye(false);
  }
  vk_renderer.ShowEyes(eyes);
  const std::string report = FakeStereoStep(r.rig.fake_stereo_timing, vk_context.gpuFrameMs, glfwGetTime(), multiview,
                                            sizes.eye_width, sizes.eye_height);
  if (!report.empty()) Log("info ", "%s", report.c_str());
}

}  // namespace qs
