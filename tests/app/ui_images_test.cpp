// Script UI images: each path read once into a texture the UI draws (OpenGL here, Vulkan on
// SwiftShader), the same id for every later request, one warning for a file that can't be read,
// and every image freed at release.
#include "app/UiImages.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <filesystem>
#include <string>
#include <vector>

#include "render/mesh_gl_context.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "vk/context_fixture.h"

namespace {

namespace fs = std::filesystem;
using qs::test::LogCapture;

// A width x height RGBA picture whose every byte differs from its neighbours'.
std::vector<uint8_t> Pattern(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  // 37 is odd, so the values run through 256 different bytes before they repeat. Byte 7 is 7 * 37
  // + 11 = 270, which the cast wraps to 14.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 + 11);
  return pixels;
}

// ASSERT_NE returns from this helper only, so after a failed write the calling test still goes on
// and fails at its own checks. Rows are passed as width * 4 bytes, with no padding between them.
void WritePng(const fs::path& path, int width, int height, const std::vector<uint8_t>& pixels) {
  ASSERT_NE(stbi_write_png(path.c_str(), width, height, 4, pixels.data(), width * 4), 0);
}

class UiImagesGl : public qs::test::GlContextTest {
 protected:
  qs::test::TempDir dir;
};

TEST_F(UiImagesGl, AnImageIsReadOnceAndEveryRequestGetsItsTexture) {
  const std::vector<uint8_t> pixels = Pattern(5, 3);
  const fs::path file = dir / "compass.png";
  WritePng(file, 5, 3, pixels);
  qs::UiImages images;

  // Starts at -1 so that the 5 and 3 below can only have come from Load.
  int32_t size[2] = {-1, -1};
  const uint64_t id = images.Load(file.string(), size);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(size[0], 5);
  EXPECT_EQ(size[1], 3);
  EXPECT_TRUE(glIsTexture_(static_cast<GLuint>(id)));
  std::vector<uint8_t> back(pixels.size());
  qs::glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(id));
  // With a pack alignment of 1 GL adds no padding after a row, so the 3 rows of 5 * 4 = 20 bytes
  // fill the 60 bytes of back exactly.
  qs::glPixelStorei(GL_PACK_ALIGNMENT, 1);
  qs::glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
  // Byte for byte equality also rules out a flipped row order or a colour conversion on the way to
  // the texture.
  EXPECT_EQ(back, pixels);

  // A second script asks: same texture, and the file is not read again.
  fs::remove(file);
  // The size has to be filled in on a repeated request too. With the file gone, a second read
  // would fail and answer 0 instead of the first id.
  int32_t again[2] = {0, 0};
  EXPECT_EQ(images.Load(file.string(), again), id);
  EXPECT_EQ(again[0], 5);
  EXPECT_EQ(again[1], 3);

  // Released while the fixture's context is still there, since glIsTexture needs one to answer.
  images.Release();
  EXPECT_EQ(images.Count(), 0u);
  EXPECT_FALSE(glIsTexture_(static_cast<GLuint>(id))) << "released at shut-down";
}

TEST_F(UiImagesGl, TwoSpellingsOfOneFileAreTwoImages) {
  WritePng(dir / "icon.png", 2, 2, Pattern(2, 2));
  // The current directory belongs to the whole process, so it is kept here and put back before the
  // checks.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  qs::UiImages images;
  int32_t size[2];
  const uint64_t relative = images.Load("icon.png", size);
  const uint64_t absolute = images.Load((dir / "icon.png").string(), size);
  fs::current_path(before);
  EXPECT_NE(relative, 0u);
  EXPECT_NE(absolute, 0u);
  // Images are told apart by the path text as given, not by the file it leads to, so one file can
  // end up in two textures.
  EXPECT_NE(relative, absolute);
  EXPECT_EQ(images.Count(), 2u);
}

TEST_F(UiImagesGl, AnUnreadableImageIsReportedOnceAndAnswersNothing) {
  LogCapture log;
  qs::test::WriteText(dir / "empty.png", "");
  qs::test::WriteText(dir / "text.png", "this is no picture");
  qs::UiImages images;
  // Three ways to fail: no file at all, a file without bytes, and bytes that are not in an image
  // format.
  for (const std::string name : {"missing.png", "empty.png", "text.png"}) {
    const std::string path = (dir / name).string();
    for (int request = 0; request < 3; ++request) {
      // Starts at 7 to show that a failed Load writes zeros and doesn't just leave the size alone.
      // This holds for the repeated requests as well as the first.
      int32_t size[2] = {7, 7};
      EXPECT_EQ(images.Load(path, size), 0u) << name;
      EXPECT_EQ(size[0], 0) << name;
      EXPECT_EQ(size[1], 0) << name;
    }
    EXPECT_EQ(log.Count("ui.image: can't read " + path), 1) << name;
    EXPECT_TRUE(log.Has("warn ", "ui.image: can't read " + path)) << name;
  }
  // Written later, the file still isn't tried again in this run.
  WritePng(dir / "missing.png", 2, 2, Pattern(2, 2));
  int32_t size[2];
  EXPECT_EQ(images.Load((dir / "missing.png").string(), size), 0u);
}

class UiImagesVulkan : public qs::vk::test::GpuTest {
 protected:
  void SetUp() override {
    // The base comes first: it provides the ctx.device that the pool is made on.
    GpuTest::SetUp();
    VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 256};
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;  // as the UI's pool
    // Each image takes one set with one sampler, so sets and descriptors run out together at 256.
    // The test below counts on this number when it allocates the whole pool again.
    info.maxSets = 256;
    info.poolSizeCount = 1;
    info.pPoolSizes = &poolSize;
    ASSERT_EQ(vkCreateDescriptorPool(ctx.device, &info, nullptr, &pool), VK_SUCCESS);
  }
  void TearDown() override {
    // A pool may not be destroyed while submitted work still uses its sets, hence the wait. The
    // pool then goes before the base's TearDown, because destroying it needs the device.
    vkDeviceWaitIdle(ctx.device);
    if (pool) vkDestroyDescriptorPool(ctx.device, pool, nullptr);
    GpuTest::TearDown();
  }
  VkDescriptorPool pool = VK_NULL_HANDLE;
  qs::test::TempDir dir;
};

TEST_F(UiImagesVulkan, ImagesBecomeDescriptorSetsOfTheirOwnUntilReleased) {
  LogCapture log;
  WritePng(dir / "a.png", 4, 4, Pattern(4, 4));
  WritePng(dir / "b.png", 8, 2, Pattern(8, 2));
  qs::UiImages images;
  // Has to come before the first Load, so that the images take their sets from this pool instead
  // of becoming OpenGL textures.
  images.UseVulkan(ctx, pool);

  int32_t size[2];
  const uint64_t a = images.Load((dir / "a.png").string(), size);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(size[0], 4);
  EXPECT_EQ(images.Load((dir / "a.png").string(), size), a);
  const uint64_t b = images.Load((dir / "b.png").string(), size);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(size[0], 8);
  EXPECT_EQ(size[1], 2);
  EXPECT_EQ(images.Load((dir / "none.png").string(), size), 0u);
  EXPECT_EQ(log.Count("ui.image: can't read " + (dir / "none.png").string()), 1);

  // Every set goes back to the pool: all 256 can be had again afterwards.
  vkDeviceWaitIdle(ctx.device);
  // Relies on the wait above: Vulkan forbids freeing sets or images that pending work still uses.
  images.Release();
  EXPECT_EQ(images.Count(), 0u);
  // One combined image sampler per set, matching what the pool holds, so 256 such sets use up its
  // descriptors exactly.
  VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                       nullptr};
  VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layoutInfo.bindingCount = 1;
  layoutInfo.pBindings = &binding;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateDescriptorSetLayout(ctx.device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
  // Vulkan reads one layout for each set it allocates, so the same handle is repeated 256 times.
  std::vector<VkDescriptorSetLayout> layouts(256, layout);
  std::vector<VkDescriptorSet> sets(256);
  VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate.descriptorPool = pool;
  allocate.descriptorSetCount = 256;
  allocate.pSetLayouts = layouts.data();
  // A single set still held by the images would leave room for only 255 in the pool.
  EXPECT_EQ(vkAllocateDescriptorSets(ctx.device, &allocate, sets.data()), VK_SUCCESS);
  vkDestroyDescriptorSetLayout(ctx.device, layout, nullptr);
}

}  // namespace
