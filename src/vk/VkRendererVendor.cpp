// The renderer's side of the vendor upscalers and frame generation: which upscaler and which
// frame generation run this frame, their inputs (motion vectors, the HUD-less copy), the calls
// into FSR, XeSS, DLSS and FSR 3 frame generation, and the counts of frames presented. TAA stays
// whenever a vendor path can't run.
#include <algorithm>
#include <cstring>

#include <glm/gtc/type_ptr.hpp>

#include <glm/trigonometric.hpp>

#include "app/core/Camera.h"
#include "vk/BarrierMasks.h"
#include "vk/MemoryBarrier.h"
#include "vk/Streamline.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {

using namespace vk::barrier;
constexpr VkAccessFlags2 kSampled = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
constexpr int kFrameGeneratorFsr = 1, kFrameGeneratorDlss = 2;  // `frame_generator`
constexpr int kStateShaderRead = 5;                              // the libraries' resource state kinds

// Changes layout with the widest stages and access on both sides, because the vendor libraries
// record work whose stages aren't known here. `from` must be the image's real current layout, or
// its contents may be lost.
void Between(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
             VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT) {
  vk::ImageBarrier(cmd, image, from, to, kAll, kAnyAccess, kAll, kAnyAccess, aspect);
}

float FrameMs(float dt) { return std::clamp(dt, 0.0f, 0.1f) * 1000.0f; }

void Copy3(float (&to)[3], const glm::vec3& v) {
  to[0] = v.x;
  to[1] = v.y;
  to[2] = v.z;
}

}  // namespace

// Follows the generator picked last by ChooseFrameGeneration, so the count may jump when the
// choice changes. Compare values only while the same generator is in use.
uint64_t VkRenderer::Core::PresentedFrames() const {
  if (m_dlssFrameGeneration) return vk::Streamline::Get().PresentedFrames();
  return m_frameGenerator.PresentedFrames();
}

uint64_t VkRenderer::Core::PresentedFrames(uint64_t frames) const { return frames + PresentedFrames(); }

bool VkRenderer::Core::CanGenerateFrames() const {
  return vk::Streamline::Get().frameGenerationAvailable || (m_context && m_context->CanGenerateFrames());
}

// Returns 1 for FSR, 2 for XeSS, 3 for DLSS, or 0 for TAA. If the chosen one can't be created it
// gives 0 and does not try another vendor. TAA switched off, an m_output image or per-eye history
// rules them all out.
int VkRenderer::Core::ChooseVendorUpscaler(VkExtent2D out) {
  if (!m_settings.taa || m_output.image || m_history.perEye) return 0;
  vk::Context& c = *m_context;
  bool fsr = false, xess = false, dlss = false;
  if (m_settings.upscaler == 2) xess = m_xess.Create(c, out.width, out.height, m_settings.render_scale);
  else if (m_settings.upscaler == 3) dlss = vk::Streamline::Get().dlssAvailable;
  else if (m_settings.upscaler == 1) fsr = m_fsr.Create(c, out.width, out.height);
  return fsr ? 1 : xess ? 2 : dlss ? 3 : 0;
}

// Requests the swapchain provider for the wanted generator and reports which one runs this frame.
// When m_output has an image, the provider request is left untouched.
void VkRenderer::Core::ChooseFrameGeneration(bool& fsr, bool& dlss) {
  vk::Context& c = *m_context;
  const bool considered = m_settings.frame_generation && m_settings.taa && !m_history.perEye && c.hdrInUse == 0;
  dlss = false;
  if (!considered) {
    if (!m_output.image) c.SetSwapchainProvider(nullptr);
  } else if (!m_output.image) {
    // Streamline wins unless the setting asks for FSR. With `frame_generator` at 0 and no
    // Streamline support it falls to the FSR generator, while at 2 it falls to none.
    if (vk::Streamline::Get().frameGenerationAvailable && m_settings.frame_generator != kFrameGeneratorFsr) {
      dlss = true;
      c.SetSwapchainProvider(nullptr);
    } else if (m_settings.frame_generator != kFrameGeneratorDlss && c.CanGenerateFrames()) {
      c.SetSwapchainProvider(&m_frameGenerator);
    } else {
      c.SetSwapchainProvider(nullptr);
    }
  }
  // the generator starts on the frame after the swapchain was made through it
  fsr = m_settings.taa && !m_output.image && !m_history.perEye && c.activeProvider == &m_frameGenerator &&
        m_frameGenerator.HasContext();
  m_dlssFrameGeneration = dlss;
}

void VkRenderer::Core::RecordMotionVectors(VkCommandBuffer cmd, VkExtent2D render) {
  vk::Image& motion = m_targets.motionVectors;
  // Set before the attempt, so a failed pipeline isn't built again every frame. ShutdownVendor
  // clears it.
  if (!m_motionTried) {
    m_motionTried = true;
    m_motionPipeline = CreateFullscreenPipeline("vk_motion.frag", VK_FORMAT_R16G16_SFLOAT, 0, false);
  }
  if (!m_motionPipeline || !motion.image || !m_targets.normalMotion.view) return;
  Between(cmd, motion.image, kRead, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  DrawFullscreen(cmd, m_motionPipeline, motion.view, render, PostInputs({{m_targets.normalMotion.view, kRead}}, true),
                 nullptr, 0, false);
  Between(cmd, motion.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kRead);
}

// Runs the chosen upscaler from render to output size, and any kind other than 3 or 2 goes to FSR.
// Returns null on failure, so the caller must then use another path. The motion vectors must
// already be recorded, and EnsureFsrTargets must have made upscaledColor.
const vk::Image* VkRenderer::Core::RecordVendorUpscale(VkCommandBuffer cmd, int kind, const vk::Image& color,
                                                 VkExtent2D render, VkExtent2D out, glm::vec2 jitter, float dt,
                                                 const Camera& camera, float scale) {
  Targets& t = m_targets;
  // The libraries take depth in the general shader-read layout, while the renderer's own passes
  // expect the depth-read one. It is switched back below whether or not the call succeeds.
  Between(cmd, t.sceneDepth.image, kDepthRead, kRead, VK_IMAGE_ASPECT_DEPTH_BIT);
  Between(cmd, t.upscaledColor.image, kRead, VK_IMAGE_LAYOUT_GENERAL);
  // Scales the vectors up to render pixels: 0.01 across at 1920 wide becomes 19.2.
  const float motionX = float(render.width), motionY = float(render.height);
  const bool reset = !m_history.vendorValid;
  bool ok = false;
  if (kind == 3) {
    ok = vk::Streamline::Get().EvaluateDlss(cmd, render.width, render.height, out.width, out.height, scale, &color,
                                            &t.sceneDepth, &t.motionVectors, &t.upscaledColor);
  } else if (kind == 2) {
    vk::XessUpscaler::Inputs in;
    in.color = &color;
    in.depth = &t.sceneDepth;
    in.motionVectors = &t.motionVectors;
    in.output = &t.upscaledColor;
    in.jitterX = jitter.x;
    in.jitterY = jitter.y;
    in.motionScaleX = motionX;
    in.motionScaleY = motionY;
    in.reset = reset;
    ok = m_xess.Execute(cmd, render.width, render.height, in);
  } else {
    vk::FsrUpscaler::Inputs in;
    in.color = &color;
    in.depth = &t.sceneDepth;
    in.motionVectors = &t.motionVectors;
    in.output = &t.upscaledColor;
    in.colorState = in.depthState = in.motionState = kStateShaderRead;
    in.jitterX = jitter.x;
    in.jitterY = jitter.y;
    in.motionScaleX = motionX;
    in.motionScaleY = motionY;
    in.frameTimeDelta = FrameMs(dt);
    in.cameraNear = camera.near_plane;
    in.cameraFar = camera.far_plane;
    in.fovY = glm::radians(camera.fov + camera.fov_offset);
    in.reset = reset;
    // Sharpens more the lower the render scale: scale 0.5 with `sharpen` 0.1 gives 0.3 + 0.1 =
    // 0.4. The cap of 0.6 holds for low scales and high settings together.
    in.sharpness = std::min(0.6f, (1.0f - scale) * 0.6f + m_settings.sharpen);
    ok = m_fsr.Dispatch(cmd, render.width, render.height, in);
  }
  vk::MemoryBarrier(cmd, kAll, kAnyAccess, kAll, kAnyAccess);
  Between(cmd, t.upscaledColor.image, VK_IMAGE_LAYOUT_GENERAL, kRead);
  Between(cmd, t.sceneDepth.image, kRead, kDepthRead, VK_IMAGE_ASPECT_DEPTH_BIT);
  // A failed call makes the next one reset. TAA's history got no new frame here, so it must start
  // over if TAA takes the next one.
  m_history.vendorValid = ok;
  m_history.taaValid = false;
  Mark(kind == 3 ? "DLSS" : kind == 2 ? "XeSS" : "FSR");
  return ok ? &t.upscaledColor : nullptr;
}

// Tags depth and motion vectors for Streamline. The HUD-less image is passed as null since it
// doesn't exist yet at this point; CopyHudless tags it later.
bool VkRenderer::Core::TagForFrameGeneration(VkCommandBuffer cmd, VkExtent2D render, VkExtent2D out, bool wanted) {
  Targets& t = m_targets;
  Between(cmd, t.sceneDepth.image, kDepthRead, kRead, VK_IMAGE_ASPECT_DEPTH_BIT);
  const bool tagged = vk::Streamline::Get().TagResources(cmd, wanted, render.width, render.height, out.width,
                                                         out.height, &t.sceneDepth, &t.motionVectors, nullptr);
  Between(cmd, t.sceneDepth.image, kRead, kDepthRead, VK_IMAGE_ASPECT_DEPTH_BIT);
  return tagged;
}

bool VkRenderer::Core::PrepareFrameGeneration(VkCommandBuffer cmd, VkExtent2D render, glm::vec2 jitter, float dt,
                                        const Camera& camera) {
  Targets& t = m_targets;
  Between(cmd, t.sceneDepth.image, kDepthRead, kRead, VK_IMAGE_ASPECT_DEPTH_BIT);
  vk::FrameGenerator::Inputs in;
  in.depth = &t.sceneDepth;
  in.motionVectors = &t.motionVectors;
  // May be null, in which case the generator gets no HUD-less image.
  in.hudless = t.hudlessCopy.image ? &t.hudlessCopy : nullptr;
  in.jitterX = jitter.x;
  in.jitterY = jitter.y;
  in.motionScaleX = float(render.width);
  in.motionScaleY = float(render.height);
  in.frameTimeDelta = FrameMs(dt);
  in.cameraNear = camera.near_plane;
  in.cameraFar = camera.far_plane;
  in.fovY = glm::radians(camera.fov + camera.fov_offset);
  // Follows the previous frame's camera data and not vendorValid, because frame generation can run
  // without a vendor upscaler.
  in.reset = !m_history.prevValid;
  Copy3(in.position, camera.position);
  Copy3(in.up, camera.Up());
  Copy3(in.right, camera.Right());
  Copy3(in.forward, camera.Forward());
  const bool prepared = m_frameGenerator.Prepare(cmd, render.width, render.height, in);
  vk::MemoryBarrier(cmd, kAll, kAnyAccess, kAll, kAnyAccess);
  Between(cmd, t.sceneDepth.image, kRead, kDepthRead, VK_IMAGE_ASPECT_DEPTH_BIT);
  Mark("frame generation");
  return prepared;
}

// Must run after the scene is in the swapchain image and before the HUD is drawn. It expects the
// window image in the attachment layout and returns it so, letting the HUD pass carry on.
void VkRenderer::Core::CopyHudless(VkCommandBuffer cmd, VkExtent2D out, bool dlss) {
  vk::Context& c = *m_context;
  Targets& t = m_targets;
  if (!t.hudlessCopy.image || c.swapchainImages.empty()) return;
  VkImage window = c.swapchainImages[c.imageIndex];
  Between(cmd, window, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  Between(cmd, t.hudlessCopy.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkImageCopy region{};
  region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.dstSubresource = region.srcSubresource;
  // Keeps the region inside the copy: an output of 2560 with a copy 1920 wide copies 1920.
  region.extent = {std::min(out.width, t.hudlessCopy.width), std::min(out.height, t.hudlessCopy.height), 1};
  vkCmdCopyImage(cmd, window, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.hudlessCopy.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  Between(cmd, t.hudlessCopy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead);
  Between(cmd, window, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  Mark("HUD-less copy");
  if (dlss) {
    vk::Streamline::Get().TagResources(cmd, true, out.width, out.height, out.width, out.height, nullptr, nullptr,
                                       &t.hudlessCopy);
  }
}

// Hands Streamline this frame's camera. The matrices are copied as glm stores them, column by
// column, with the destination setting the byte count, so both sides must be 16 floats.
void VkRenderer::Core::SetStreamlineConstants(const Camera& camera, const glm::mat4& view, const glm::mat4& projection,
                                        const glm::mat4& viewProj, const glm::mat4& prevViewProj, float aspect,
                                        glm::vec2 jitter, VkExtent2D render) {
  vk::Streamline& streamline = vk::Streamline::Get();
  if (!streamline.started) return;
  vk::Streamline::Camera record{};
  std::memcpy(record.view, glm::value_ptr(view), sizeof(record.view));
  std::memcpy(record.projection, glm::value_ptr(projection), sizeof(record.projection));
  std::memcpy(record.viewProjection, glm::value_ptr(viewProj), sizeof(record.viewProjection));
  std::memcpy(record.previousViewProjection, glm::value_ptr(prevViewProj), sizeof(record.previousViewProjection));
  Copy3(record.position, camera.position);
  Copy3(record.up, camera.Up());
  Copy3(record.right, camera.Right());
  Copy3(record.forward, camera.Forward());
  record.cameraNear = camera.near_plane;
  record.cameraFar = camera.far_plane;
  record.fovY = glm::radians(camera.fov + camera.fov_offset);
  record.aspectRatio = aspect;
  record.jitter[0] = jitter.x;
  record.jitter[1] = jitter.y;
  record.motionScale[0] = float(render.width);
  record.motionScale[1] = float(render.height);
  record.reset = !m_history.prevValid;
  streamline.SetConstants(record);
}

// The provider is dropped first, as the swapchain may still run through m_frameGenerator, or be
// about to. Clearing the flags lets RecordMotionVectors build its pipeline again later. The GPU
// must be done with that pipeline.
void VkRenderer::Core::ShutdownVendor() {
  vk::Context& c = *m_context;
  if (c.activeProvider == &m_frameGenerator || c.requestedProvider == &m_frameGenerator) c.DropSwapchainProvider();
  m_fsr.Destroy();
  m_xess.Destroy();
  if (m_motionPipeline) vkDestroyPipeline(c.device, m_motionPipeline, nullptr);
  m_motionPipeline = VK_NULL_HANDLE;
  m_motionTried = false;
  m_dlssFrameGeneration = false;
}

}  // namespace qs
