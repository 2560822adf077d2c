// The environment map and the sky light: an image, the gradient or the physical atmosphere, made
// again only when its key changes; the physical sky's light comes back two frames later.
#include <algorithm>
#include <cstring>

#include <glm/geometric.hpp>
#include <glm/gtc/packing.hpp>
#include <stb_image.h>

#include "app/core/Log.h"
#include "render/Environment.h"
#include "scene/Texture.h"
#include "scene/WorldSettings.h"
#include "vk/BarrierMasks.h"
#include "vk/FrameMath.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
// Keeps the environment map and the nine sky-light coefficients in step with the world settings.
// UpdateEnvironment compares a key and, when it changed, takes one of two paths: the GPU draws the
// physical atmosphere into level 0, or the CPU fills texels from a picture or the gradient and
// uploads them. Both end in GenerateMips. The CPU path projects its light at once, while the GPU
// path copies level 3 into the current slot's buffer for ReadSkyBack to project later. The map
// enters and leaves in the shader-read layout, so the barriers can rely on it.
constexpr uint32_t kEnvWidth = 512, kEnvHeight = 256;
using namespace vk::barrier;
// Covers copies and blits alike, so one mask fits the barriers around both.
constexpr VkPipelineStageFlags2 kTransfer = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;

// Restricts the barrier to array layer 0 and to count levels from mip on, which lets levels of one
// image sit in different layouts while the chain is built.
void LevelBarrier(VkCommandBuffer cmd, VkImage image, uint32_t mip, uint32_t count, VkImageLayout from,
                  VkImageLayout to, VkPipelineStageFlags2 srcStages, VkAccessFlags2 srcAccess,
                  VkPipelineStageFlags2 dstStages, VkAccessFlags2 dstAccess) {
  vk::ImageBarrier(cmd, image, from, to, srcStages, srcAccess, dstStages, dstAccess, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1,
                   mip, count);
}

void ToSh(const Sh9& sh, std::array<glm::vec3, 9>& out) {
  for (int k = 0; k < 9; ++k) out[k] = sh.Coefficient(k);
}
}  // namespace

// Expects level 0 in the given layout, last written under the given stages and access, and levels
// 1 to n - 1 already in the transfer-destination layout. On return all n levels are in the
// shader-read layout, ready for fragment shaders.
void VkRenderer::Core::GenerateMips(VkCommandBuffer cmd, VkImage image, uint32_t w, uint32_t h, uint32_t n,
                              VkImageLayout layout, VkPipelineStageFlags2 stages, VkAccessFlags2 access) {
  // Pass i turns level i - 1 into a blit source and then fills level i from it. The loop runs up
  // to n so that the last level gets its layout change too: with 10 levels, passes 1 to 9 blit and
  // pass 10 only converts level 9.
  for (uint32_t i = 1; i <= n; ++i) {
    if (i == 1)
      LevelBarrier(cmd, image, 0, 1, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, stages, access, kTransfer,
                   VK_ACCESS_2_TRANSFER_READ_BIT);
    else
      LevelBarrier(cmd, image, i - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT);
    if (i == n) break;
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, 1};
    // Each side is held at 1 or more, since a shift can reach 0. For 512 x 256 the last blit goes
    // from 2 x 1 to 1 x 1, where 256 >> 9 alone would give 0.
    blit.srcOffsets[1] = {int32_t(std::max(1u, w >> (i - 1))), int32_t(std::max(1u, h >> (i - 1))), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
    blit.dstOffsets[1] = {int32_t(std::max(1u, w >> i)), int32_t(std::max(1u, h >> i)), 1};
    vkCmdBlitImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                   &blit, VK_FILTER_LINEAR);
  }
  // By now every level is a transfer source, so a single barrier covers the whole chain.
  LevelBarrier(cmd, image, 0, n, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
               kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_TRANSFER_READ_BIT, kFragment,
               VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Must run only once the GPU has finished the frame that last used slot s. The pending flag is
// cleared so that each copy is projected once; with nothing pending the previous coefficients
// stay.
void VkRenderer::Core::ReadSkyBack(int s) {
  if (!m_skyPending[s] || !m_skyReadBack[s].mapped) return;
  m_skyPending[s] = false;
  // On memory that is not coherent, the CPU could otherwise read stale cached data instead of what
  // the GPU wrote.
  vmaInvalidateAllocation(m_context->allocator, m_skyReadBack[s].allocation, 0, VK_WHOLE_SIZE);
  const uint16_t* halves = static_cast<const uint16_t*>(m_skyReadBack[s].mapped);
  std::vector<float> rgb(64 * 32 * 3);
  // The source has four halves a texel and the target three floats, so alpha is dropped: green of
  // texel 5 moves from half 21 to float 16.
  for (size_t i = 0; i < 64 * 32; ++i)
    for (int ch = 0; ch < 3; ++ch) rgb[i * 3 + ch] = glm::unpackHalf1x16(halves[i * 4 + ch]);
  Sh9 sh;
  ProjectEnvironmentSh(rgb.data(), 64, 32, sh);
  ToSh(sh, m_skySh);
}

// Records transfers and a rendering pass of its own, so it must be called while no other rendering
// is open on the command buffer.
void VkRenderer::Core::UpdateEnvironment(VkCommandBuffer cmd, const WorldSettings& world, const glm::vec3& sunDirection,
                                   const glm::vec3& sunLight) {
  vk::Context& c = *m_context;
  if (!m_environment.image) return;
  const bool physical = vk::PhysicalSky(world);
  std::string key = vk::EnvironmentKey(world, sunDirection, sunLight);
  if (key == m_envKey) return;
  // The key is stored before the work starts, so a sky picture that cannot be loaded is tried and
  // warned about once, not in every frame.
  m_envKey = key;
  m_envChangeFrame = m_history.frame;
  m_envPhysical = physical;
  m_envImage = false;
  const uint32_t mips = m_environment.mipLevels;

  // Without the atmosphere pipeline a physical sky falls through to the CPU path below.
  if (physical && m_fixed.atmosphere) {
    LevelBarrier(cmd, m_environment.image, 0, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kColorOut,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    LevelBarrier(cmd, m_environment.image, 1, mips - 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer,
                 VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkImageView level0 = c.CreateImageView(m_environment.image, m_environment.format, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 1);
    VkDevice device = c.device;
    // The command buffer still refers to the view when this method returns, so its destruction is
    // deferred. The lambda copies both handles and does not depend on the locals.
    c.Defer([device, level0] { vkDestroyImageView(device, level0, nullptr); });
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = level0;
    a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The old contents may be dropped because the three-vertex draw is meant to cover the whole
    // target.
    a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, {kEnvWidth, kEnvHeight}};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &a;
    vkCmdBeginRendering(cmd, &info);
    VkViewport viewport{0.0f, 0.0f, float(kEnvWidth), float(kEnvHeight), 0.0f, 1.0f};
    VkRect2D scissor{{0, 0}, {kEnvWidth, kEnvHeight}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_fixed.atmosphere);
    const glm::vec3 d = glm::normalize(sunDirection);
    // Thirteen floats, 52 bytes: three groups of a vector and one scalar, then the ozone value
    // alone. The order has to match the push-constant block in the shader.
    const float push[13] = {d.x, d.y, d.z, world.sky_altitude,
                            sunLight.x, sunLight.y, sunLight.z, world.sky_air,
                            world.ground.x, world.ground.y, world.ground.z, world.sky_dust,
                            world.sky_ozone};
    vkCmdPushConstants(cmd, m_layouts.atmosphere, vk::kPushStages, 0, sizeof push, push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    GenerateMips(cmd, m_environment.image, kEnvWidth, kEnvHeight, mips, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 kColorOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    const int s = c.currentFrame;
    // Made on first use for each slot. The size is level 3 of the map: 512 >> 3 = 64 by 256 >> 3 =
    // 32 texels of 8 bytes = 16384.
    if (!m_skyReadBack[s].buffer) m_skyReadBack[s] = MakeBuffer(16384, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    if (m_skyReadBack[s].buffer) {
      // GenerateMips has just put the level into the shader-read layout, so it is borrowed for the
      // copy and handed back afterwards.
      LevelBarrier(cmd, m_environment.image, 3, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer,
                   VK_ACCESS_2_TRANSFER_READ_BIT);
      VkBufferImageCopy copy{};
      copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 3, 0, 1};
      copy.imageExtent = {64, 32, 1};
      vkCmdCopyImageToBuffer(cmd, m_environment.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m_skyReadBack[s].buffer, 1,
                             &copy);
      LevelBarrier(cmd, m_environment.image, 3, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT, kFragment,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
      m_skyPending[s] = true;
    }
    if (!m_envMade) {
      m_skySh.fill(glm::vec3(0.0f));
      // Dividing by the constant basis value 0.282095 makes the result a uniform 0.02 of the sun
      // light: a light of 10 gives a coefficient of about 0.709, which evaluates to 0.2. Later
      // changes keep the old coefficients instead.
      m_skySh[0] = 0.02f * sunLight / 0.282095f;  // until the read-back arrives
    }
    m_envMade = true;
    return;
  }

  std::vector<float> texels;
  Sh9 sh;
  if (!world.sky_texture.empty()) {
    int w = 0, h = 0, channels = 0;
    float* loaded = LoadOutsideImageFloat(world.sky_texture, &w, &h, &channels, 3);
    if (loaded && w > 0 && h > 0) {
      // The light is projected from the picture at its full size; only the map itself uses the
      // resampled texels.
      ProjectEnvironmentSh(loaded, w, h, sh);
      texels = vk::ResampleNearest(loaded, w, h, kEnvWidth, kEnvHeight);
      m_envImage = true;
    } else {
      Log("warn ", "Could not load sky texture %s - using procedural sky", world.sky_texture.c_str());
    }
    if (loaded) stbi_image_free(loaded);
  }
  // Reached with no texels when no picture is named or when it failed to load, so the gradient
  // serves both cases.
  if (texels.empty()) {
    texels.resize(size_t(kEnvWidth) * kEnvHeight * 3);
    for (uint32_t y = 0; y < kEnvHeight; ++y)
      for (uint32_t x = 0; x < kEnvWidth; ++x) {
        // Adding 0.5 samples at texel centres, so column 0 looks along u = 0.5 / 512 and not along
        // the seam.
        glm::vec3 tint = SkyTint(world, Environment::UVToDir((x + 0.5f) / kEnvWidth, (y + 0.5f) / kEnvHeight));
        std::memcpy(&texels[(size_t(y) * kEnvWidth + x) * 3], &tint, sizeof tint);
      }
    ProjectEnvironmentSh(texels.data(), kEnvWidth, kEnvHeight, sh);
  }
  ToSh(sh, m_skySh);

  vk::Buffer staging = c.CreateBuffer(size_t(kEnvWidth) * kEnvHeight * 8, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
  if (!staging.mapped) return;
  uint16_t* out = static_cast<uint16_t*>(staging.mapped);
  for (size_t i = 0; i < size_t(kEnvWidth) * kEnvHeight; ++i) {
    // The largest finite half float is 65504, so brighter values are cut to 60000; a sun texel of
    // 100000 would otherwise become infinity and spread through the mip levels.
    for (int ch = 0; ch < 3; ++ch) out[i * 4 + ch] = glm::packHalf1x16(std::min(texels[i * 3 + ch], 60000.0f));
    out[i * 4 + 3] = glm::packHalf1x16(1.0f);
  }
  // Makes the CPU's writes visible to the GPU on memory that is not coherent.
  vmaFlushAllocation(c.allocator, staging.allocation, 0, VK_WHOLE_SIZE);
  // The copy runs only when the command buffer is executed, so the staging buffer has to outlive
  // this call.
  c.Defer([&c, staging]() mutable { c.DestroyBuffer(staging); });
  // All levels become transfer destinations: level 0 for the copy, the others because GenerateMips
  // expects them that way.
  LevelBarrier(cmd, m_environment.image, 0, mips, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer,
               VK_ACCESS_2_TRANSFER_WRITE_BIT);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {kEnvWidth, kEnvHeight, 1};
  vkCmdCopyBufferToImage(cmd, staging.buffer, m_environment.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  GenerateMips(cmd, m_environment.image, kEnvWidth, kEnvHeight, mips, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransfer,
               VK_ACCESS_2_TRANSFER_WRITE_BIT);
  m_envMade = true;
}

}  // namespace qs
