// Drawing the headset's frame: the timing report, the play space's move for SpaceWarp, the eyes
// (both in one multiview pass, else one Vulkan frame each, or one OpenGL framebuffer each), the left
// eye mirrored on the desktop and the menu drawn into the panel's image. Also the desktop stereo test
// that times the same two-eye picture without a headset.
#include "app/Application.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_vulkan.h>
#include <imgui.h>

namespace qs {
namespace {

// Negative sizes and layers become 0 before the cast; as unsigned numbers they would turn into
// huge values.
VkRenderer::Target EyeTarget(const Xr::Eye& eye) {
  VkRenderer::Target t;
  t.image = eye.image;
  t.view = eye.view;
  t.extent = {static_cast<uint32_t>(std::max(eye.width, 0)), static_cast<uint32_t>(std::max(eye.height, 0))};
  t.layer = static_cast<uint32_t>(std::max(eye.layer, 0));
  t.srgbView = eye.srgb_view;
  t.arrayView = eye.srgb_array_view;
  t.srgbFormat = static_cast<VkFormat>(eye.srgb_format);
  return t;
}

}  // namespace

// Without a motion image the result stays a default WarpTarget, the same value the drawing methods
// use to clear the target. With bothLayers the array views cover layers 0 and 1 and the layer
// argument is ignored; otherwise the views and the base layer belong to one eye.
VkRenderer::WarpTarget Application::EyeWarpTarget(const Xr::Eye& eye, bool bothLayers, int layer) {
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

// The panel is prepared first because both renderers need it. Vulkan then draws through
// DrawVrEyesVulkan or DrawVrEyeVulkan and returns early; the rest of the method is the OpenGL
// path, which also has to put the window's framebuffer and viewport back.
void Application::RenderVr(float dt) {
  const std::string report = VrTimingStep(vr_timing, dt, xr.FramePeriod());
  if (!report.empty()) Log("info ", "%s", report.c_str());
  ApplyVrGraphics();
  UpdateVrBody();  // again, with the newest head
  const glm::ivec2 windowSize = window.FramebufferSize();

  ImDrawData* ui = ui_started ? ImGui::GetDrawData() : nullptr;
  VrPanel& placed = vr_controls.panel;
  // The panel is shown only if the UI has something to draw this frame and the panel has been
  // given a place.
  placed.shown = ui && ui->TotalVtxCount > 0 && placed.placed;
  Xr::Panel panel;
  for (int k = 0; k < 3; ++k) panel.position[k] = placed.position[k];
  // The quaternion goes over as x, y, z, w, with w last as in the tracked poses.
  panel.orientation[0] = placed.orientation.x;
  panel.orientation[1] = placed.orientation.y;
  panel.orientation[2] = placed.orientation.z;
  panel.orientation[3] = placed.orientation.w;
  panel.width = kVrPanelWidth;

  if (using_vulkan) {
    SyncVkRendererSettings();
    const float h = VrHeightAdjustment(vr_body, xr.RoomScale(), player.eye_height);
    // This runs on each Vulkan frame, with SpaceWarp on or off; the setting goes to SetPlaySpace
    // as its first argument.
    const VrPlaySpaceMove move =
        VrPlaySpaceDelta(vr_play_space, VrPlaySpaceTransform(vr_body.origin, vr_body.rotation, h));
    const float position[3] = {move.position.x, move.position.y, move.position.z};
    const float orientation[4] = {move.orientation.x, move.orientation.y, move.orientation.z, move.orientation.w};
    xr.SetPlaySpace(gl_renderer.Settings().spacewarp, position, orientation, camera.near_plane, camera.far_plane);
    const Xr::Panel* shown = placed.shown ? &panel : nullptr;
    // The type of the callback chooses the way of drawing: one call with both eyes for multiview,
    // or one call per eye.
    if (vk_renderer.EnableMultiview(scene)) {
      xr.RenderFrame(Xr::EyesFunction([&](Xr::Eye (&eyes)[2]) { DrawVrEyesVulkan(eyes, dt); }), shown);
    } else {
      xr.RenderFrame(Xr::EyeFunction([&](int i, Xr::Eye& eye) { DrawVrEyeVulkan(i, eye, dt); }), shown);
      // The right eye leaves this flag set, so it is cleared before something else is drawn.
      vk_renderer.SetSecondEye(false);
    }
    return;
  }

  // Only OpenGL sets a draw callback. On Vulkan the panel is recorded into an eye's command buffer
  // by DrawPanelVulkan.
  panel.draw = [this](uint32_t framebuffer, int width, int height) { DrawPanelOpenGl(framebuffer, width, height); };
  xr.RenderFrame(Xr::EyeFunction([&](int i, Xr::Eye& eye) {
                   gl_renderer.Settings().output_framebuffer = eye.framebuffer;
                   // Only the left eye passes the time step. With dt given twice, whatever the
                   // renderer advances by it would run at double speed.
                   gl_renderer.Render(scene, VrEyeCamera(eye), {eye.width, eye.height}, i == 0 ? dt : 0.0f);
                   // Only the left eye is mirrored, and a minimised window can have a size of 0,
                   // which leaves nothing to copy to.
                   if (i != 0 || windowSize.x <= 0 || windowSize.y <= 0) return;
                   const GlMirrorCrop crop = VrMirrorCrop(eye.width, eye.height, windowSize.x, windowSize.y);
                   glBindFramebuffer(GL_READ_FRAMEBUFFER, eye.framebuffer);
                   glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
                   glBlitFramebuffer(crop.x0, crop.y0, crop.x0 + crop.width, crop.y0 + crop.height, 0, 0,
                                     windowSize.x, windowSize.y, GL_COLOR_BUFFER_BIT, GL_LINEAR);
                 }),
                 placed.shown ? &panel : nullptr);
  // Back to framebuffer 0, so that later drawing goes to the window and not into an eye's image.
  gl_renderer.Settings().output_framebuffer = 0;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, windowSize.x, windowSize.y);
}

void Application::DrawVrEyesVulkan(Xr::Eye (&eyes)[2], float dt) {
  // The frame is first tried with a window image. If that fails it is begun without one, so the
  // headset still gets its picture while the desktop mirror is skipped.
  bool windowImage = vk_context.BeginFrame(true);
  if (!windowImage && !vk_context.BeginFrame(false)) return;
  const Camera cameras[2] = {VrEyeCamera(eyes[0]), VrEyeCamera(eyes[1])};
  const VkRenderer::Target targets[2] = {EyeTarget(eyes[0]), EyeTarget(eyes[1])};
  vk_renderer.SetSecondEye(false);
  vk_renderer.SetWarpTarget(EyeWarpTarget(eyes[0], true, 0));
  vk_renderer.RenderStereo(scene, cameras, targets, dt);
  // The renderer keeps its warp target between calls, so it is cleared before a later render could
  // write into this eye's images.
  vk_renderer.SetWarpTarget(VkRenderer::WarpTarget{});
  if (windowImage) vk_renderer.ShowImage(targets[0]);
  // The panel is looked for on the second eye here and is recorded before EndVrFrame closes the
  // frame.
  if (eyes[1].panel) DrawPanelVulkan(*eyes[1].panel);
  EndVrFrame(windowImage);
}

void Application::EndVrFrame(bool windowImage) {
  // With no window image there is nothing to present, and a screenshot request stays in place for
  // a later frame that has one.
  if (!windowImage) return vk_context.EndFrame();
  // The desktop mirror is the picture a screenshot asked for in VR.
  const std::string path = context.capture.screenshot_path;
  // The path was copied above, so clearing it here makes the request good for one frame only.
  context.capture.screenshot_path.clear();
  PresentVulkan(path);
}

// One whole Vulkan frame per eye. Output and warp target are set before Render and reset after it,
// because the renderer holds on to them; the second-eye flag is set anew for each eye, and
// RenderVr clears it at the end.
void Application::DrawVrEyeVulkan(int i, Xr::Eye& eye, float dt) {
  // Only the left eye asks for a window image, so the window is presented at most once for the two
  // frames.
  bool windowImage = i == 0 && vk_context.BeginFrame(true);
  if (!windowImage && !vk_context.BeginFrame(false)) return;
  const VkRenderer::Target target = EyeTarget(eye);
  vk_renderer.SetOutput(target);
  vk_renderer.SelectEye(i);
  vk_renderer.SetSecondEye(i == 1);
  vk_renderer.SetWarpTarget(EyeWarpTarget(eye, false, i));
  vk_renderer.Render(scene, VrEyeCamera(eye), i == 0 ? dt : 0.0f);
  vk_renderer.SetWarpTarget(VkRenderer::WarpTarget{});
  vk_renderer.SetOutput(VkRenderer::Target{});
  if (windowImage) vk_renderer.ShowImage(target);
  if (eye.panel) DrawPanelVulkan(*eye.panel);
  EndVrFrame(windowImage);
}

// Anything made earlier is destroyed first, so this can be called again when the panel's images
// change. Each early return leaves the list empty, and DrawPanelVulkan then draws nothing.
void Application::MakeVrPanelFramebuffers() {
  DestroyVrPanelFramebuffers();
  const std::vector<VkImageView> views = xr.PanelViews();
  if (!using_vulkan || views.empty() || !ui_started) return;
  // The UI's pipeline was made for the window's pass; a pass in the same format is compatible.
  vr_panel_pass = MakeUiRenderPass(vk_context.device, static_cast<VkFormat>(xr.PanelViewFormat()), true);
  if (!vr_panel_pass) return;
  for (VkImageView view : views) {
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = vr_panel_pass;
    info.attachmentCount = 1;
    info.pAttachments = &view;
    // The render area in DrawPanelVulkan comes from the panel's own size and must fit inside these
    // dimensions.
    info.width = kVrPanelPixels[0];
    info.height = kVrPanelPixels[1];
    info.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    // A view whose framebuffer could not be made is left out of the list, so only that image goes
    // without the UI.
    if (vk::CheckResult(vkCreateFramebuffer(vk_context.device, &info, nullptr, &framebuffer), "vkCreateFramebuffer"))
      vr_panel_framebuffers.emplace_back(view, framebuffer);
  }
}

void Application::DestroyVrPanelFramebuffers() {
  // With nothing to destroy, the costly wait for the device is skipped.
  if (vr_panel_framebuffers.empty() && !vr_panel_pass) return;
  // Command buffers still running on the GPU may use these objects, and Vulkan forbids destroying
  // them before that work is done.
  vkDeviceWaitIdle(vk_context.device);
  for (auto& [view, framebuffer] : vr_panel_framebuffers) vkDestroyFramebuffer(vk_context.device, framebuffer, nullptr);
  vr_panel_framebuffers.clear();
  if (vr_panel_pass) vkDestroyRenderPass(vk_context.device, vr_panel_pass, nullptr);
  vr_panel_pass = VK_NULL_HANDLE;
}

// Finds the framebuffer made for the panel's current image by comparing views. It records into the
// current frame's command buffer, so it has to be called between BeginFrame and the end of that
// frame, outside another render pass.
void Application::DrawPanelVulkan(const Xr::Eye& panel) {
  ImDrawData* ui = ui_started ? ImGui::GetDrawData() : nullptr;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  for (auto& [view, fb] : vr_panel_framebuffers)
    if (view == panel.view) framebuffer = fb;
  if (!ui || !framebuffer) return;
  VkCommandBuffer cmd = vk_context.frames[vk_context.currentFrame].commands;
  VkClearValue clear{};
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = vr_panel_pass;
  begin.framebuffer = framebuffer;
  begin.renderArea.extent = {static_cast<uint32_t>(panel.width), static_cast<uint32_t>(panel.height)};
  begin.clearValueCount = 1;
  begin.pClearValues = &clear;
  vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
  ImGui_ImplVulkan_RenderDrawData(ui, cmd);
  vkCmdEndRenderPass(cmd);
}

// The image is cleared even when there is no UI, so an old menu does not stay in it.
void Application::DrawPanelOpenGl(uint32_t framebuffer, int width, int height) {
  ImDrawData* ui = ui_started ? ImGui::GetDrawData() : nullptr;
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glViewport(0, 0, width, height);
  // With this off, the UI's colours are written as they are, without a second conversion to sRGB.
  glDisable(GL_FRAMEBUFFER_SRGB);
  // Alpha is 0 too, so the places the menu does not cover hold no opacity.
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  if (ui) ImGui_ImplOpenGL3_RenderDrawData(ui);
}

// On success this returns with the window's frame still open and frame_begun true, so ending and
// presenting it is left to the caller. Each early return leaves frame_begun false.
void Application::TestFakeStereo(float dt) {
  frame_begun = false;
  // Before the first window image there is no swapchain yet: the window's size is what it will be.
  VkExtent2D windowSize = vk_context.swapchainExtent;
  if (!vk_context.swapchain) {
    const glm::ivec2 size = window.FramebufferSize();
    windowSize = {uint32_t(std::max(size.x, 0)), uint32_t(std::max(size.y, 0))};
  }
  const FakeStereoSizes sizes = FakeStereoTargets(windowSize.width, windowSize.height);
  if (!sizes.drawable) return;
  const VkRenderer::Target* eyes = vk_renderer.TestEyes({sizes.eye_width, sizes.eye_height});
  if (!eyes) return;
  // The three entries are used apart: 0 for both eyes in one multiview pass, 1 for the left eye
  // and 2 for the right. The pointer is null with SpaceWarp off.
  const VkRenderer::WarpTarget* warps =
      gl_renderer.Settings().spacewarp ? vk_renderer.TestWarp({sizes.warp_width, sizes.warp_height}) : nullptr;
  const VkRenderer::WarpTarget none;
  Camera cameras[2];
  FakeStereoCameras(camera, cameras);

  const bool multiview = vk_renderer.EnableMultiview(scene);
  if (multiview) {
    frame_begun = vk_context.BeginFrame(true);
    if (!frame_begun) return;
    vk_renderer.SetWarpTarget(warps ? warps[0] : none);
    vk_renderer.RenderStereo(scene, cameras, eyes, dt);
    vk_renderer.SetWarpTarget(none);
  } else {
    // The left eye gets a frame without a window image, ended at once. The right eye's frame takes
    // the window image and stays open for ShowEyes.
    if (vk_context.BeginFrame(false)) {
      vk_renderer.SetOutput(eyes[0]);
      vk_renderer.SelectEye(0);
      vk_renderer.SetWarpTarget(warps ? warps[1] : none);
      vk_renderer.Render(scene, cameras[0], dt);
      vk_renderer.SetOutput(VkRenderer::Target{});
      vk_renderer.SetWarpTarget(none);
      vk_context.EndFrame();
      // The left frame's GPU time is added here and the later one is handed to FakeStereoStep, so
      // the report counts both frames.
      fake_stereo_timing.gpu_ms += vk_context.gpuFrameMs;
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
  const std::string report = FakeStereoStep(fake_stereo_timing, vk_context.gpuFrameMs, glfwGetTime(), multiview,
                                            sizes.eye_width, sizes.eye_height);
  if (!report.empty()) Log("info ", "%s", report.c_str());
}

}  // namespace qs
