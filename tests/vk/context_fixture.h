// A Vulkan context on one chosen driver for the GPU tests: SwiftShader by default (the renderer's
// driver here), Mesa's lavapipe for the device that is passed over, or no driver at all. Validation
// is on, and a test that made the layer speak fails at tear-down.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "vk/Context.h"

namespace qs::vk::test {

inline constexpr const char* kSwiftShader = "/usr/lib/chromium/vk_swiftshader_icd.json";
inline constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Points the loader at one driver and sets the context's switches for a test process.
inline void UseDriver(const char* icd, bool headless, bool validation = true) {
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "qs-vk-runtime";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  // The pipeline cache file goes to the user folder: never the real home in a test.
  static std::filesystem::path userDir = [] {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qs-vk-user-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  setenv("QS_USER_DIR", userDir.c_str(), 1);
  setenv("VK_ICD_FILENAMES", icd, 1);
  if (headless) setenv("QS_VK_HEADLESS", "1", 1);
  else unsetenv("QS_VK_HEADLESS");
  if (validation) setenv("QS_VK_VALIDATION", "1", 1);
  else unsetenv("QS_VK_VALIDATION");
}

// A headless SwiftShader context of 64 x 64 with validation; Init is asserted.
class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseDriver(kSwiftShader, true);
    ctx.headlessSize = {64, 64};
    ASSERT_TRUE(ctx.Init(nullptr, true));
  }
  void TearDown() override {
    ctx.Shutdown();
    EXPECT_EQ(ValidationMessageCount(), 0u) << "the validation layer reported messages";
  }

  // The bytes of a buffer, copied through a host-visible read-back buffer.
  std::vector<uint8_t> ReadBuffer(Buffer& source, uint64_t size, uint64_t offset = 0) {
    Buffer host = ctx.CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    ctx.Immediate([&](VkCommandBuffer cmd) {
      VkBufferCopy region{offset, 0, size};
      vkCmdCopyBuffer(cmd, source.buffer, host.buffer, 1, &region);
    });
    vmaInvalidateAllocation(ctx.allocator, host.allocation, 0, VK_WHOLE_SIZE);
    const uint8_t* bytes = static_cast<const uint8_t*>(host.mapped);
    std::vector<uint8_t> out(bytes, bytes + size);
    ctx.DestroyBuffer(host);
    return out;
  }

  // One level of one layer of an RGBA8 image that is ready for sampling, as bytes; the image
  // stays ready for sampling.
  std::vector<uint8_t> ReadLevel(Image& image, uint32_t level, uint32_t layer = 0) {
    uint32_t w = std::max(image.width >> level, 1u), h = std::max(image.height >> level, 1u);
    uint64_t size = uint64_t(w) * h * image.depth * 4;
    Buffer host = ctx.CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    ctx.Immediate([&](VkCommandBuffer cmd) {
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, layer, 1,
                   level, 1);
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
      region.imageExtent = {w, h, image.depth};
      vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &region);
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, layer, 1, level, 1);
    });
    vmaInvalidateAllocation(ctx.allocator, host.allocation, 0, VK_WHOLE_SIZE);
    const uint8_t* bytes = static_cast<const uint8_t*>(host.mapped);
    std::vector<uint8_t> out(bytes, bytes + size);
    ctx.DestroyBuffer(host);
    return out;
  }

  Context ctx;
};

}  // namespace qs::vk::test
