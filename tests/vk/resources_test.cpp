// Buffers, images, views and uploads on SwiftShader: sizes, shapes, bytes that go up and come back,
// mip chains made on the GPU, layer updates and clears; with the validation layer watching.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "support/LogCapture.h"
#include "vk/context_fixture.h"

namespace qs::vk::test {
namespace {

// Drives Context's buffer, image, upload and pipeline layout calls on a real device and checks the
// records they return and the bytes read back. Most tests follow one path: create, upload from
// host memory, copy back with ReadBuffer or ReadLevel, compare, destroy. Patterns are chosen so
// that a wrong offset, slice, level or layer changes the bytes. LiveAllocations sums the
// allocator's counts over the heaps, so a difference between two calls shows memory still held.
// The last test stands outside the fixture and so sets up and shuts down its own Context.
uint32_t LiveAllocations(Context& ctx) {
  VmaBudget heaps[VK_MAX_MEMORY_HEAPS];
  vmaGetHeapBudgets(ctx.allocator, heaps);
  VkPhysicalDeviceMemoryProperties memory;
  vkGetPhysicalDeviceMemoryProperties(ctx.physicalDevice, &memory);
  uint32_t count = 0;
  // VMA fills one entry for each heap the device has; the rest of the array is uninitialised and
  // must stay out of the sum.
  for (uint32_t h = 0; h < memory.memoryHeapCount; ++h) count += heaps[h].statistics.allocationCount;
  return count;
}

using ResourcesTest = GpuTest;

// Sixteen is a floor and not a rounding step: 0, 5 and 16 give 16, while 17 stays 17.
// DestroyBuffer also resets the caller's record, so its handle and size read as empty afterwards.
TEST_F(ResourcesTest, BuffersAreAtLeastSixteenBytesAndHostOnesStayMapped) {
  for (uint64_t asked : {0ull, 5ull, 16ull, 17ull}) {
    Buffer b = ctx.CreateBuffer(asked, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
    ASSERT_NE(b.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(b.size, std::max<uint64_t>(asked, 16)) << "asked " << asked;
    EXPECT_NE(b.mapped, nullptr);
    ctx.DestroyBuffer(b);
    EXPECT_EQ(b.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(b.size, 0u);
  }
  Buffer local = ctx.CreateBuffer(5, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
  EXPECT_EQ(local.size, 16u);
  EXPECT_EQ(local.mapped, nullptr) << "device-local buffers are not mapped";
  ctx.DestroyBuffer(local);
}

TEST_F(ResourcesTest, StorageOnlyBufferTakesAnUploadAtAnOffsetAndGivesItBack) {
  // The usage names no transfer destination although Upload writes here, so this also covers a
  // caller that asks only for storage. The transfer source bit is for the read back.
  Buffer b = ctx.CreateBuffer(4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
  ASSERT_NE(b.buffer, VK_NULL_HANDLE);
  std::vector<uint8_t> zeros(4096, 0), bytes(1000);
  // The values wrap at 256, running from 7 up to 238 at the last byte. Both ends are nonzero, so a
  // copy shifted by one byte would show in the zero checks below.
  std::iota(bytes.begin(), bytes.end(), 7);
  // A new buffer's contents are undefined, so it is zeroed first. The second upload covers bytes
  // 256 to 1255, which makes 255 and 1256 its nearest untouched neighbours.
  ctx.Upload(b, zeros.data(), zeros.size());
  ctx.Upload(b, bytes.data(), bytes.size(), 256);
  std::vector<uint8_t> back = ReadBuffer(b, 4096);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin() + 256));
  EXPECT_EQ(back[255], 0);
  EXPECT_EQ(back[1256], 0);
  ctx.DestroyBuffer(b);
}

TEST_F(ResourcesTest, UploadOfNothingMakesNoStagingBuffer) {
  Buffer b = ctx.CreateBuffer(64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
  // Counted once b exists, so b is in both numbers and only Upload can make them differ.
  uint32_t before = LiveAllocations(ctx);
  qs::test::LogCapture log;
  ctx.Upload(b, nullptr, 0);
  EXPECT_EQ(LiveAllocations(ctx), before);
  EXPECT_TRUE(log.Lines().empty());
  ctx.DestroyBuffer(b);
}

TEST_F(ResourcesTest, ImageShapesFollowTheViewType) {
  const VkImageUsageFlags usage =
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  // The sixth argument is the depth for a 3D view and the layer count for an array view. The
  // volume's record carries 32 in both fields, while the array below has 6 layers and a depth of
  // 1.
  Image volume = ctx.CreateImage(16, 16, VK_FORMAT_R8G8B8A8_UNORM, usage, 1, 32, VK_IMAGE_VIEW_TYPE_3D);
  ASSERT_NE(volume.image, VK_NULL_HANDLE);
  EXPECT_NE(volume.view, VK_NULL_HANDLE);
  EXPECT_EQ(volume.layers, 32u);
  EXPECT_EQ(volume.depth, 32u);

  Image array = ctx.CreateImage(8, 8, VK_FORMAT_R8G8B8A8_UNORM, usage, 1, 6, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  ASSERT_NE(array.image, VK_NULL_HANDLE);
  EXPECT_EQ(array.layers, 6u);
  EXPECT_EQ(array.depth, 1u);

  Image depth = ctx.CreateImage(32, 32, VK_FORMAT_D16_UNORM, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  EXPECT_NE(depth.view, VK_NULL_HANDLE) << "a colour aspect on a depth format would fail (and the layer would say so)";

  // The 3D image really is 32 deep: a slice past 16 takes bytes and gives them back.
  std::vector<uint8_t> texels(16 * 16 * 32 * 4);
  // A slice is 1024 bytes, each holding the slice's index: byte 20000 is 19. Slices that were
  // dropped or swapped would therefore read back differently.
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint8_t>(i / (16 * 16 * 4));
  ctx.UploadImage(volume, {texels.data()}, {texels.size()}, false);
  EXPECT_EQ(ReadLevel(volume, 0), texels);

  ctx.DestroyImage(volume);
  ctx.DestroyImage(array);
  ctx.DestroyImage(depth);
  EXPECT_EQ(volume.image, VK_NULL_HANDLE);
  // An emptied record goes back to one level and one layer, not to zero.
  EXPECT_EQ(volume.mipLevels, 1u);
  EXPECT_EQ(volume.layers, 1u);
}

TEST_F(ResourcesTest, GivenLevelsComeBackAsUploaded) {
  const uint32_t w = 16, h = 8;
  Image image = ctx.CreateImage(w, h, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                3);
  std::vector<std::vector<uint8_t>> levels;
  for (uint32_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> level(std::max(w >> i, 1u) * std::max(h >> i, 1u) * 4);
    // Levels start at 0, 50 and 100, so one level's bytes can't pass for another's. Their sizes
    // are 512, 128 and 32 bytes.
    for (size_t k = 0; k < level.size(); ++k) level[k] = static_cast<uint8_t>(k * 3 + i * 50);
    levels.push_back(level);
  }
  ctx.UploadImage(image, {levels[0].data(), levels[1].data(), levels[2].data()},
                  {levels[0].size(), levels[1].size(), levels[2].size()}, false);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(ReadLevel(image, i), levels[i]) << "level " << i;
  ctx.DestroyImage(image);
}

TEST_F(ResourcesTest, GeneratedMipsBlitDownToOneByOne) {
  // 256 x 64 with 9 levels: the last levels are 2x1 and 1x1, where a side would have been 0.
  const uint32_t w = 256, h = 64;
  Image image = ctx.CreateImage(w, h, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                9);
  // Left half white, right half black: each level keeps the split until the last averages it.
  std::vector<uint8_t> base(w * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t v = x < w / 2 ? 255 : 0;
      uint8_t* p = &base[(y * w + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  // With true, only the base level is handed over and the other eight are made from it; with
  // false, as above, the caller supplies each level.
  ctx.UploadImage(image, {base.data()}, {base.size()}, true);

  std::vector<uint8_t> level1 = ReadLevel(image, 1);
  ASSERT_EQ(level1.size(), 128u * 32 * 4);
  EXPECT_EQ(level1[0], 255);
  // Texel 127 is the right end of the first row, in the black half.
  EXPECT_EQ(level1[(127) * 4], 0);

  // Here 256 >> 7 is 2 but 64 >> 7 is 0, so the height has to be held at 1 to give these 8 bytes.
  std::vector<uint8_t> level7 = ReadLevel(image, 7);
  ASSERT_EQ(level7.size(), 2u * 4);
  EXPECT_EQ(level7[0], 255);
  EXPECT_EQ(level7[4], 0);

  std::vector<uint8_t> level8 = ReadLevel(image, 8);
  ASSERT_EQ(level8.size(), 4u);
  // The exact mean is 127.5, so the tolerance allows for rounding either way. Alpha was 255
  // everywhere and must stay so.
  EXPECT_NEAR(level8[0], 128, 2) << "the 1x1 level is the average of white and black";
  EXPECT_EQ(level8[3], 255);
  ctx.DestroyImage(image);
}

TEST_F(ResourcesTest, ClearedLayersTakeOneLayerAtATime) {
  const uint32_t w = 4, h = 4;
  Image array = ctx.CreateImage(w, h, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                1, 3, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  // Clearing comes first so that layers 0 and 2 have defined contents; they must still be zero,
  // alpha included, after layer 1 is written.
  ctx.ClearLayers(array);
  std::vector<uint8_t> red(w * h * 4);
  for (size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
  ctx.UploadLayer(array, 1, red.data(), red.size());
  EXPECT_EQ(ReadLevel(array, 0, 0), std::vector<uint8_t>(w * h * 4, 0));
  EXPECT_EQ(ReadLevel(array, 0, 1), red);
  EXPECT_EQ(ReadLevel(array, 0, 2), std::vector<uint8_t>(w * h * 4, 0));
  ctx.DestroyImage(array);
}

TEST_F(ResourcesTest, TransientTargetsSayOnceWhereTheirSamplesLive) {
  qs::test::LogCapture log;
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT;
  Image a = ctx.CreateImage(32, 32, VK_FORMAT_R8G8B8A8_UNORM, usage, 1, 1, VK_IMAGE_VIEW_TYPE_2D, VK_SAMPLE_COUNT_4_BIT);
  Image b = ctx.CreateImage(32, 32, VK_FORMAT_R8G8B8A8_UNORM, usage, 1, 1, VK_IMAGE_VIEW_TYPE_2D, VK_SAMPLE_COUNT_4_BIT);
  EXPECT_NE(a.image, VK_NULL_HANDLE) << "no lazily allocated memory here: ordinary memory instead";
  EXPECT_NE(b.image, VK_NULL_HANDLE);
  EXPECT_EQ(a.samples, 4u);
  // Two images are made but one line is expected. The capture starts before the first of them
  // because the message comes while an image is being created.
  EXPECT_EQ(log.Count("Vulkan: MSAA's samples in ordinary memory (this GPU has no lazily allocated memory)"), 1);
  ctx.DestroyImage(a);
  ctx.DestroyImage(b);
}

TEST_F(ResourcesTest, PipelineLayoutsWithAndWithoutPushConstants) {
  // Vulkan doesn't allow a push constant range of size 0, so a size of 0 has to mean a layout with
  // no range. The caller owns both handles and destroys them directly.
  VkPipelineLayout none = ctx.CreatePipelineLayout({}, 0);
  VkPipelineLayout pushed = ctx.CreatePipelineLayout({}, 64);
  EXPECT_NE(none, VK_NULL_HANDLE);
  EXPECT_NE(pushed, VK_NULL_HANDLE);
  vkDestroyPipelineLayout(ctx.device, none, nullptr);
  vkDestroyPipelineLayout(ctx.device, pushed, nullptr);
}

// A buffer larger than the device's memory: the allocator can't place it. Without validation,
// since asking for the impossible is what the layer would rightly complain about.
TEST(ResourcesFailure, ABufferThatCantBePlacedIsLoggedAndEmpty) {
  UseDriver(kSwiftShader, true, false);
  Context ctx;
  ctx.headlessSize = {32, 32};
  ASSERT_TRUE(ctx.Init(nullptr, true));
  qs::test::LogCapture log;
  // This asks for 1 TiB. The shift needs a 64-bit operand, since 40 is past the width of a 32-bit
  // int.
  Buffer huge = ctx.CreateBuffer(1ull << 40, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
  EXPECT_EQ(huge.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(huge.allocation, nullptr);
  EXPECT_EQ(huge.size, 0u);
  bool logged = false;
  for (const auto& line : log.Lines()) {
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test; what follows the bracket is left open.
    logged |= line.level == "error" && line.text.rfind("Vulkan: creating a buffer failed (", 0) == 0;
  }
  EXPECT_TRUE(logged);
  // An upload to the empty record does nothing rather than crash.
  uint8_t byte = 1;
  ctx.Upload(huge, &byte, 1);
  ctx.Shutdown();
}

}  // namespace
}  // namespace qs::vk::test
