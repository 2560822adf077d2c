// The edges of the frame: the HUD over the finished picture (composed and encoded on an HDR
// display), an eye image or both eyes shown on the window, the per-eye state swap and the test
// eye targets that let the stereo path run without a headset.
#include <algorithm>
#include <utility>

#include "vk/BarrierMasks.h"
#include "vk/PresentMath.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;
constexpr VkAccessFlags2 kSampled = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;

// Moves only the target's own layer, as both eyes may be layers of one image. The layer must
// arrive in kAttachment with its colour writes recorded before this.
void LayerToSampled(VkCommandBuffer cmd, const VkRenderer::Target& t) {
  vk::ImageBarrier(cmd, t.image, kAttachment, kRead, kColorOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, kFragment,
                   kSampled, VK_IMAGE_ASPECT_COLOR_BIT, t.layer, 1);
}
// Undoes LayerToSampled, so the caller gets its image back in the layout it was handed over in.
void LayerToAttachment(VkCommandBuffer cmd, const VkRenderer::Target& t) {
  vk::ImageBarrier(cmd, t.image, kRead, kAttachment, kFragment, kSampled, kColorOut, kColorWrite,
                   VK_IMAGE_ASPECT_COLOR_BIT, t.layer, 1);
}

// The twin has the same channel order and size, which lets one image carry views of both formats.
// VK_FORMAT_UNDEFINED is 0, so TestEyes can test the result as a condition.
VkFormat SrgbTwin(VkFormat f) {
  if (f == VK_FORMAT_B8G8R8A8_UNORM) return VK_FORMAT_B8G8R8A8_SRGB;
  if (f == VK_FORMAT_R8G8B8A8_UNORM) return VK_FORMAT_R8G8B8A8_SRGB;
  return VK_FORMAT_UNDEFINED;
}
}  // namespace

// Doubles as the test for HDR output: null means the display is not in an HDR mode or the pipeline
// for that mode does not exist. PostProcess then takes one of its other targets, and DrawOverlay
// records straight through.
VkPipeline VkRenderer::Core::HdrComposePipeline() const {
  if (!m_context) return VK_NULL_HANDLE;
  if (m_context->hdrInUse == 1) return m_fixed.hdrComposeHdr10;
  if (m_context->hdrInUse == 2) return m_fixed.hdrComposeScRgb;
  return VK_NULL_HANDLE;
}

// The picture and the HUD image are made and replaced together, so they have equal sizes and
// DrawOverlay can compose them pixel for pixel.
void VkRenderer::Core::EnsureHdrImages(VkExtent2D size) {
  vk::Context& c = *m_context;
  if (m_hdrPicture.image && m_hdrPicture.width == size.width && m_hdrPicture.height == size.height) return;
  // A frame in flight may still be using the old pair, so the wait must come before the two
  // destroys.
  vkDeviceWaitIdle(c.device);
  c.DestroyImage(m_hdrPicture);
  c.DestroyImage(m_hudImage);
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  m_hdrPicture = c.CreateImage(size.width, size.height, VK_FORMAT_R16G16B16A16_SFLOAT, usage);
  m_hudImage = c.CreateImage(size.width, size.height, static_cast<VkFormat>(m_settings.hud_format), usage);
}

// There is no wait for the device here, so the GPU must be done with these objects before the
// call. Handles and flags are reset as well, so a later start loads the grading strip again and
// does not wait for an exposure copy whose buffer is gone.
void VkRenderer::Core::DestroyPostObjects() {
  if (!m_context) return;
  vk::Context& c = *m_context;
  for (vk::Image* image : {&m_gradingLut, &m_hdrPicture, &m_hudImage, &m_spatialInput, &m_testEyes})
    c.DestroyImage(*image);
  for (VkImageView* v : {&m_testEyeViews[0], &m_testEyeViews[1], &m_testEyeSrgbViews[0], &m_testEyeSrgbViews[1],
                         &m_testEyeArray}) {
    if (*v) vkDestroyImageView(c.device, *v, nullptr);
    *v = VK_NULL_HANDLE;
  }
  for (vk::Buffer& b : m_exposureReadBack) c.DestroyBuffer(b);
  DestroyDenoiser();
  DestroyWarpAndRates();
  m_exposurePending[0] = m_exposurePending[1] = false;
  m_gradingSet = false;
  m_gradingPath.clear();
}

// On the plain path record runs with no rendering begun here. On the HDR path it runs inside a
// rendering on m_hudImage, and the HUD and picture are then combined and encoded into the window.
void VkRenderer::Core::DrawOverlay(const std::function<void(VkCommandBuffer)>& record) {
  if (!m_context || !m_context->swapchain || !record) return;
  vk::Context& c = *m_context;
  VkCommandBuffer cmd = c.frames[c.currentFrame].commands;
  VkPipeline compose = HdrComposePipeline();
  // m_hdrFrame is set by PostProcess, so the compose path runs only when this frame's picture
  // really went to m_hdrPicture.
  if (!(m_hdrFrame && compose && m_hudImage.image && m_hdrPicture.image)) {
    record(cmd);
    return;
  }
  vk::ImageBarrier(cmd, m_hudImage.image, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, kAll, VK_ACCESS_2_NONE, kColorOut,
                   kColorWrite);
  VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  a.imageView = m_hudImage.view;
  a.imageLayout = kAttachment;
  // The clear value is zero from the initialiser, so the HUD image starts as transparent black and
  // areas without HUD carry no colour or alpha.
  a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, {m_hudImage.width, m_hudImage.height}};
  info.layerCount = 1;
  info.colorAttachmentCount = 1;
  info.pColorAttachments = &a;
  vkCmdBeginRendering(cmd, &info);
  record(cmd);
  vkCmdEndRendering(cmd);
  // Cleared so that a second overlay in the same frame takes the plain path instead of wiping the
  // HUD image and composing again.
  m_hdrFrame = false;
  ToSampled(cmd, m_hudImage.image);
  ToSampled(cmd, m_hdrPicture.image);
  VkImage window = c.swapchainImages[c.imageIndex];
  // On the HDR path the tonemap did not touch the window, so there is nothing to preserve and its
  // contents start undefined.
  vk::ImageBarrier(cmd, window, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, kAll, VK_ACCESS_2_NONE, kColorOut, kColorWrite);
  const vk::HdrCompose h = vk::HdrComposeConstants(c.hdrInUse, m_settings.hdr_paper_white, m_settings.hud_brightness);
  const float push[3] = {h.mode, h.paperWhite, h.hudNits};
  DrawFullscreen(cmd, compose, c.swapchainViews[c.imageIndex], c.swapchainExtent,
                 PostInputs({{m_hdrPicture.view, kRead}, {m_hudImage.view, kRead}}, false), push, sizeof push, false);
  // the next frame's tonemap writes it again
  ToAttachment(cmd, m_hdrPicture.image);
  Mark("HDR encode");
}

// Draws one finished image over the whole window. The target is borrowed: it must arrive in
// kAttachment and is returned to that layout, so the caller can go on using it.
void VkRenderer::Core::ShowImage(const Target& target) {
  if (!m_context || !m_context->swapchain) return;
  vk::Context& c = *m_context;
  const VkExtent2D w = c.swapchainExtent;
  // Zero sizes, such as those of a minimised window, are turned away before the crop is worked out
  // from the two sizes.
  if (!target.image || !target.view || !w.width || !w.height || !target.extent.width || !target.extent.height) return;
  VkCommandBuffer cmd = c.frames[c.currentFrame].commands;
  LayerToSampled(cmd, target);
  vk::ImageBarrier(cmd, c.swapchainImages[c.imageIndex], VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, kAll,
                   VK_ACCESS_2_NONE, kColorOut, kColorWrite);
  // The crop is pushed as an offset and a scale. ShowEyes sends 0, 0, 1, 1 to the same pipeline to
  // show an image whole.
  const vk::MirrorCrop crop = vk::ShowImageCrop(w.width, w.height, target.extent.width, target.extent.height);
  const float push[4] = {crop.offset.x, crop.offset.y, crop.scale.x, crop.scale.y};
  DrawFullscreen(cmd, m_fixed.mirror, c.swapchainViews[c.imageIndex], w, PostInputs({{target.view, kRead}}, false),
                 push, sizeof push, false);
  LayerToAttachment(cmd, target);
}

// Draws both eyes side by side in a single rendering. DrawFullscreen is not used, as it covers the
// full extent and, without load, a second call could discard the half already drawn.
void VkRenderer::Core::ShowEyes(const Target eyes[2]) {
  if (!m_context || !m_context->swapchain) return;
  vk::Context& c = *m_context;
  const VkExtent2D w = c.swapchainExtent;
  if (!w.width || !w.height || !eyes[0].view || !eyes[1].view || !m_fixed.mirror) return;
  VkCommandBuffer cmd = c.frames[c.currentFrame].commands;
  LayerToSampled(cmd, eyes[0]);
  LayerToSampled(cmd, eyes[1]);
  vk::ImageBarrier(cmd, c.swapchainImages[c.imageIndex], VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, kAll,
                   VK_ACCESS_2_NONE, kColorOut, kColorWrite);
  // Both sets are prepared before the rendering begins, so the one flush below covers them.
  VkDescriptorSet sets[2] = {PostInputs({{eyes[0].view, kRead}}, false), PostInputs({{eyes[1].view, kRead}}, false)};
  VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  a.imageView = c.swapchainViews[c.imageIndex];
  a.imageLayout = kAttachment;
  a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, w};
  info.layerCount = 1;
  info.colorAttachmentCount = 1;
  info.pColorAttachments = &a;
  vkCmdBeginRendering(cmd, &info);
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_fixed.mirror);
  FlushSlotWrites(c.currentFrame);
  const vk::EyeSplit split = vk::SplitEyes(w.width);
  const float push[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  for (int eye = 0; eye < 2; ++eye) {
    if (!sets[eye]) continue;
    // The right eye starts where the left one ends: if split.left is 640, its viewport and scissor
    // begin at x = 640 and are split.right wide.
    const float x = eye == 0 ? 0.0f : float(split.left);
    const uint32_t width = eye == 0 ? split.left : split.right;
    VkViewport v{x, 0.0f, float(width), float(w.height), 0.0f, 1.0f};
    VkRect2D scissor{{int32_t(x), 0}, {width, w.height}};
    vkCmdSetViewport(cmd, 0, 1, &v);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    VkDescriptorSet bound[2] = {sets[eye], m_slots[c.currentFrame].setA};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_layouts.post, 0, 2, bound, 0, nullptr);
    vkCmdPushConstants(cmd, m_layouts.post, vk::kPushStages, 0, sizeof push, push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
  }
  vkCmdEndRendering(cmd);
  LayerToAttachment(cmd, eyes[0]);
  LayerToAttachment(cmd, eyes[1]);
}

// The live members hold the selected eye's history and the other-eye members hold the rest, so
// changing eye is a swap. That works for exactly two eyes. Any new state carried from frame to
// frame for one eye must be swapped here too, or the eyes would read each other's past. Exposure
// is left out because both share it.
void VkRenderer::Core::SelectEye(int eye) {
  m_history.perEye = true;
  if (eye == m_eye) return;
  FrameHistory& h = m_history;
  // Only the image records trade places; no pixels are copied on the GPU.
  std::swap(m_targets.taaHistory[0], m_targets.otherEyeHistory[0]);
  std::swap(m_targets.taaHistory[1], m_targets.otherEyeHistory[1]);
  std::swap(h.taaIndex, m_otherEye.taaIndex);
  std::swap(h.taaValid, m_otherEye.taaValid);
  std::swap(h.taaFrames, m_otherEye.taaFrames);
  std::swap(h.prevValid, m_otherEye.prevValid);
  std::swap(h.prevViewProj, m_otherEye.prevViewProj);
  std::swap(h.prevPosition, m_otherEye.prevPosition);
  std::swap(h.prevForward, m_otherEye.prevForward);
  std::swap(m_prevJoints, m_otherEyeJoints);
  std::swap(m_prevSprites, m_otherEyeSprites);
  std::swap(m_static, m_otherEyeStatic);  // each eye's previous object matrices are its own
  m_eye = eye;
}

// Returns an array of two targets owned by the renderer, or null when the image cannot be made.
// The same size returns the existing targets; a new size destroys the images and views behind the
// earlier ones.
const VkRenderer::Target* VkRenderer::Core::TestEyes(VkExtent2D size) {
  if (!m_context) return nullptr;
  vk::Context& c = *m_context;
  if (m_testEyes.image && m_testEyes.width == size.width && m_testEyes.height == size.height) return m_testEyeTargets;
  vkDeviceWaitIdle(c.device);
  // The old views go before the image they look into, and after the wait, since a frame in flight
  // may still use them.
  for (VkImageView* v : {&m_testEyeViews[0], &m_testEyeViews[1], &m_testEyeSrgbViews[0], &m_testEyeSrgbViews[1],
                         &m_testEyeArray}) {
    if (*v) vkDestroyImageView(c.device, *v, nullptr);
    *v = VK_NULL_HANDLE;
  }
  c.DestroyImage(m_testEyes);
  const VkFormat window = c.swapchainFormat;
  const VkFormat srgb = SrgbTwin(window);
  // For a B8G8R8A8_UNORM window the image is created as B8G8R8A8_SRGB, with the mutable flag so
  // that it can have UNORM views too. A window format without a twin is used directly, and no sRGB
  // views are made.
  const VkFormat format = srgb ? srgb : window;
  m_testEyes = c.CreateImage(size.width, size.height, format,
                             VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 1, 2,
                             VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_SAMPLE_COUNT_1_BIT,
                             srgb ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0);
  if (!m_testEyes.image) return nullptr;
  // The view that comes with the image spans both layers. It moves to m_testEyeArray and is
  // cleared in m_testEyes, so that it has a single owner and is not destroyed twice.
  m_testEyeArray = m_testEyes.view;
  m_testEyes.view = VK_NULL_HANDLE;
  for (uint32_t layer = 0; layer < 2; ++layer) {
    // For a UNORM window, writes through this view are stored as they are, while writes through
    // the sRGB view are encoded by the hardware.
    m_testEyeViews[layer] = c.CreateImageView(m_testEyes.image, window, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1);
    if (srgb) m_testEyeSrgbViews[layer] = c.CreateImageView(m_testEyes.image, srgb, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1);
    Target& t = m_testEyeTargets[layer];
    t = Target{};
    t.image = m_testEyes.image;
    t.view = m_testEyeViews[layer];
    t.extent = size;
    t.layer = layer;
    t.srgbView = m_testEyeSrgbViews[layer];
    t.arrayView = m_testEyeArray;
    t.srgbFormat = srgb;
  }
  // Puts the new image into kAttachment at once, the layout LayerToSampled names as the old one
  // when an eye is shown.
  c.Immediate([&](VkCommandBuffer cmd) {
    vk::ImageBarrier(cmd, m_testEyes.image, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, kAll, VK_ACCESS_2_NONE, kColorOut,
                     kColorWrite);
  });
  return m_testEyeTargets;
}

}  // namespace qs
