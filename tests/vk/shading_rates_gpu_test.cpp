// The shading-rate decision on the GPU: SwiftShader has no shading-rate attachment, so the frame
// reports shading rates unsupported and never builds them, but vk_vrs.comp itself runs here into a
// plain storage image: flat tiles coarsen both ways, stripes only along themselves, and the
// counter sums the work saved.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/core/Camera.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "vk/VkRendererCore.h"
#include "renderer_fixture.h"

namespace qs::vk::test {
namespace {

// Covers shading rates from two sides: through a whole rendered frame, and by dispatching the tile
// shader by hand. The second test fills small input images, binds them with a descriptor set from
// the renderer's own pool, runs the shader, and copies the rates into a buffer the CPU can read.
// The loop makes and destroys its images and buffers for each case, while one pipeline serves all
// cases.
class ShadingRatesGpuTest : public RendererGpuTest {
 protected:
  ShadingRatesGpuTest() : RendererGpuTest({64, 32}) {}

};

TEST_F(ShadingRatesGpuTest, WithoutTheExtensionTheFrameReportsNoShadingRates) {
  ASSERT_FALSE(ctx.variableRateShading) << "SwiftShader has no shading-rate attachment";
  EXPECT_EQ(renderer.Fixed().vrs, VkPipeline(VK_NULL_HANDLE));
  Scene scene;
  Camera camera;
  // The setting is turned on to show that a request alone isn't enough: the statistics must still
  // report the feature as unsupported and unused.
  renderer.Settings().vrs = true;
  ASSERT_TRUE(ctx.BeginFrame(true));
  renderer.Render(scene, camera, 1.0f / 60.0f);
  ctx.EndFrame();
  EXPECT_FALSE(renderer.Stats().vrs_supported);
  EXPECT_FALSE(renderer.Stats().vrs);
  EXPECT_EQ(renderer.Density().map.image, VkImage(VK_NULL_HANDLE)) << "no density map without the extension";
}

TEST_F(ShadingRatesGpuTest, TheTileDecisionCoarsensFlatTilesAndStripesAlongThemselves) {
  VkPipeline pipeline = renderer.CreateComputePipeline("vk_vrs.comp", false, renderer.LayoutSet().shadingRatesPipe);
  ASSERT_NE(pipeline, VkPipeline(VK_NULL_HANDLE));
  // A tile is 16 by 16 pixels, so 32 by 16 makes two tiles side by side.
  constexpr uint32_t W = 32, H = 16;  // two tiles
  const struct {
    const char* label;
    int stripes;  // 0 flat, 1 columns (changes across), 2 rows (changes down)
    // The rate follows Vulkan's encoding: the low two bits hold the log2 of the height and the
    // next two that of the width. So 5 is 2 by 2, 1 is two pixels high, and 4 is two pixels wide.
    // Columns change across, so they may coarsen only downwards, which gives 1.
    uint32_t rate;
    // Shading calls avoided over both tiles. A tile has 256 pixels: at 2 by 2 it needs 64 calls
    // and saves 192, and with one direction halved it needs 128 and saves 128.
    uint32_t saved;
  } cases[] = {{"flat", 0, 5, 2 * 192}, {"columns", 1, 1, 2 * 128}, {"rows", 2, 4, 2 * 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> pixels(W * H * 4, 255);
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) {
        // The stripes are one pixel wide, so neighbours differ by 0 against 128 in one direction
        // and not at all in the other.
        const bool dark = c.stripes == 1 ? x % 2 == 0 : c.stripes == 2 ? y % 2 == 0 : false;
        for (int k = 0; k < 3; ++k) pixels[(y * W + x) * 4 + k] = dark ? 0 : 128;
      }
    Image picture = ctx.CreateImage(W, H, VK_FORMAT_R8G8B8A8_UNORM,
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    Image motion = ctx.CreateImage(W, H, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    Image exposure = ctx.CreateImage(1, 1, VK_FORMAT_R32_SFLOAT,
                                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    // One texel for each tile, in an integer format because the value is a code and not a colour.
    Image rates = ctx.CreateImage(2, 1, VK_FORMAT_R8_UINT, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    Buffer counter = ctx.CreateBuffer(4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    Buffer out = ctx.CreateBuffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    // All-zero motion keeps movement out of the decision, so only the contrast in the picture can
    // change the rate.
    const std::vector<uint8_t> still(W * H * 4, 0);
    const float one = 1.0f;
    ctx.UploadImage(picture, {pixels.data()}, {pixels.size()}, false);
    ctx.UploadImage(motion, {still.data()}, {still.size()}, false);
    ctx.UploadImage(exposure, {&one}, {sizeof one}, false);

    // The set is taken from the pool of frame slot 0. No frame is recorded in this test, so
    // nothing else needs that pool until it is reset at the end of the case.
    VkDescriptorPool pool = renderer.Slot(0).pool;
    VkDescriptorSetLayout layout = renderer.LayoutSet().shadingRates;
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateDescriptorSets(ctx.device, &alloc, &set), VK_SUCCESS);
    // The descriptors promise this layout for the three sampled images, so the uploads above must
    // come first and leave the images in it.
    const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    const VkDescriptorType sampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    renderer.WriteDescriptor(set, 0, sampled, VK_NULL_HANDLE, picture.view, renderer.SamplerSet().linearClamp, read);
    renderer.WriteDescriptor(set, 1, sampled, VK_NULL_HANDLE, motion.view, renderer.SamplerSet().nearestClamp, read);
    renderer.WriteDescriptor(set, 2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, rates.view, VK_NULL_HANDLE,
                             VK_IMAGE_LAYOUT_GENERAL);
    renderer.WriteDescriptor(set, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, counter.buffer, VK_NULL_HANDLE,
                             VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED);
    renderer.WriteDescriptor(set, 4, sampled, VK_NULL_HANDLE, exposure.view, renderer.SamplerSet().nearestClamp, read);
    // size, exposure, threshold, auto exposure, padding, fovea (off)
    struct {
      float size[2] = {float(W), float(H)};
      float exposure = 1.0f, threshold = 0.01f;
      // The padding fills the second 16 bytes, so fovea starts at offset 32, the 16-byte alignment
      // that a four-component vector needs in the shader's block.
      int32_t autoExposure = 0, pad[3] = {};
      float fovea[4] = {};
    } push;
    // The shader adds to the counter, so it must start from zero. The flush makes the zero visible
    // to the GPU when the memory isn't coherent.
    std::memset(counter.mapped, 0, 4);
    vmaFlushAllocation(ctx.allocator, counter.allocation, 0, VK_WHOLE_SIZE);
    ctx.Immediate([&](VkCommandBuffer cmd) {
      // Starting from the undefined layout discards the old contents, which is fine because the
      // dispatch writes both texels.
      ImageBarrier(cmd, rates.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE,
                   VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, renderer.LayoutSet().shadingRatesPipe, 0, 1, &set,
                              0, nullptr);
      // Vulkan wants the stage flags to include every stage of the layout's push constant range,
      // so the graphics stages are named even for a compute dispatch.
      vkCmdPushConstants(cmd, renderer.LayoutSet().shadingRatesPipe,
                         VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
      // Two groups, one for each tile.
      vkCmdDispatch(cmd, 2, 1, 1);
      // The copy may read the rates only after the shader has written them, and it needs the image
      // in the transfer layout.
      ImageBarrier(cmd, rates.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {2, 1, 1};
      vkCmdCopyImageToBuffer(cmd, rates.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1, &region);
      // Makes both the copied rates and the shader's counter available to CPU reads; finishing the
      // commands doesn't do that by itself.
      VkMemoryBarrier2 host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
      host.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
      host.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
      host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
      host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
      VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
      dep.memoryBarrierCount = 1;
      dep.pMemoryBarriers = &host;
      vkCmdPipelineBarrier2(cmd, &dep);
    });
    // The counterpart of the flush: without it, the CPU could read old cached values from memory
    // that isn't coherent.
    vmaInvalidateAllocation(ctx.allocator, out.allocation, 0, VK_WHOLE_SIZE);
    vmaInvalidateAllocation(ctx.allocator, counter.allocation, 0, VK_WHOLE_SIZE);
    // The copy is tightly packed, so the two one-byte texels are simply the first two bytes.
    const uint8_t* tiles = static_cast<const uint8_t*>(out.mapped);
    EXPECT_EQ(tiles[0], c.rate);
    EXPECT_EQ(tiles[1], c.rate);
    uint32_t saved = 0;
    std::memcpy(&saved, counter.mapped, 4);
    EXPECT_EQ(saved, c.saved);
    // Gives the set back, so the next case can allocate from the same pool. This comes after the
    // GPU work and before the images that the set refers to are destroyed.
    vkResetDescriptorPool(ctx.device, pool, 0);
    for (Image* image : {&picture, &motion, &exposure, &rates}) ctx.DestroyImage(*image);
    ctx.DestroyBuffer(counter);
    ctx.DestroyBuffer(out);
  }
  vkDestroyPipeline(ctx.device, pipeline, nullptr);
}

}  // namespace
}  // namespace qs::vk::test
