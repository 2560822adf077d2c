// The post chain's passes in this process on SwiftShader with validation: auto-exposure over a
// constant picture (the reference, a stop brighter, no range, a long frame), TAA without history,
// and the HDR compose shader drawn offscreen for both HDR encodings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include <glm/gtc/packing.hpp>

#include "render/GlObjects.h"
#include "scene/WorldSettings.h"
#include "vk/VkRendererCore.h"
#include "renderer_fixture.h"

namespace qs::vk::test {
namespace {

constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

class PostGpuTest : public RendererGpuTest {
 protected:
  void SetUp() override {
    RendererGpuTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would use a renderer that may not be set up.
    if (HasFatalFailure()) return;
    renderer.Settings().bloom = false;
    renderer.EnsureTargets({64, 48}, {64, 48}, 1);
    eyes = renderer.TestEyes({64, 48});
    ASSERT_NE(eyes, nullptr);
  }
  void TearDown() override {
    // Pictures live until the end of the test, so a reference from Picture stays usable across
    // frames. They go before the base TearDown, while ctx can still destroy them.
    for (Image& image : images) ctx.DestroyImage(image);
    RendererGpuTest::TearDown();
  }

  // An RGBA16F picture of the given texels (rows top first), ready for sampling.
  Image& Picture(uint32_t width, uint32_t height, const std::vector<glm::vec4>& texels) {
    images.push_back(ctx.CreateImage(width, height, VK_FORMAT_R16G16B16A16_SFLOAT,
                                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT));
    std::vector<uint16_t> halves;
    for (const glm::vec4& t : texels)
      for (int c = 0; c < 4; ++c) halves.push_back(glm::packHalf1x16(t[c]));
    ctx.UploadImage(images.back(), {halves.data()}, {halves.size() * 2}, false);
    return images.back();
  }
  Image& Constant(float value) { return Picture(64, 48, std::vector<glm::vec4>(64 * 48, glm::vec4(value, value, value, 1))); }

  // One post chain into the first test eye.
  void Post(const Image& input, float dt) {
    // ASSERT_TRUE returns only from Post, which must therefore be void; the calling test carries
    // on after a failure here.
    ASSERT_TRUE(ctx.BeginFrame(false));
    renderer.BeginSlot(ctx.currentFrame);
    renderer.m_output = eyes[0];
    renderer.PostProcess(ctx.frames[ctx.currentFrame].commands, input, world, dt, 0.0f);
    renderer.m_output = VkRenderer::Target{};
    ctx.EndFrame();
  }

  // The texels of a float image in shader-read layout.
  std::vector<float> ReadFloats(const Image& image, uint32_t bytesPerTexel) {
    const uint64_t size = uint64_t(image.width) * image.height * bytesPerTexel;
    Buffer host = ctx.CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    ctx.Immediate([&](VkCommandBuffer cmd) {
      // The image must be in kRead on entry. The barrier waits for earlier writes by any command,
      // since the callers' images come from different passes.
      ImageBarrier(cmd, image.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {image.width, image.height, 1};
      vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &region);
      // Back to kRead, so a later frame can sample the image again and a second read finds the
      // layout it expects.
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kRead, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    });
    // Host memory may not be coherent; without this the CPU could read stale bytes.
    vmaInvalidateAllocation(ctx.allocator, host.allocation, 0, VK_WHOLE_SIZE);
    std::vector<float> out;
    const uint8_t* bytes = static_cast<const uint8_t*>(host.mapped);
    // RGBA16F is widened from halves, size / 2 of them; other formats are taken as raw 32-bit
    // floats. Either way a four-channel texel fills four entries of the result.
    if (bytesPerTexel == 8 && image.format == VK_FORMAT_R16G16B16A16_SFLOAT) {
      for (uint64_t i = 0; i < size / 2; ++i) {
        uint16_t h;
        std::memcpy(&h, bytes + i * 2, 2);
        out.push_back(glm::unpackHalf1x16(h));
      }
    } else {
      out.resize(size / 4);
      std::memcpy(out.data(), bytes, size);
    }
    ctx.DestroyBuffer(host);
    return out;
  }
  float Exposure() {
    const auto& t = renderer.RenderTargets();
    // Which image holds the current exposure changes with exposureIndex, so it is looked up at
    // each call. The value is the first channel of the first texel.
    return ReadFloats(t.exposure[renderer.History().exposureIndex], 8)[0];
  }

  WorldSettings world;
  const VkRenderer::Target* eyes = nullptr;
  std::deque<Image> images;  // references stay valid as it grows
};

// A picture one stop brighter lowers the exposure by three quarters of a stop, so a quarter of the
// change stays visible: 2^(0.5 - 0.75) = 0.84. At 8 times brighter, three stops would give -2.25,
// which the range stops at -0.5. With range 0 the exposure settles at 1 although the bias is 1, so
// the limit applies after the bias.
TEST_F(PostGpuTest, AutoExposureTakesItsReferenceThenAdaptsAQuarterOfAChange) {
  struct Case {
    const char* name;
    float bias, range, brighter;  // brighter: the picture's factor after the reference frames
    float expected;
  };
  const Case cases[] = {
      {"constant picture", 0.5f, 2.0f, 1.0f, std::exp2(0.5f)},
      {"one stop brighter", 0.5f, 2.0f, 2.0f, std::exp2(0.5f - 0.75f)},
      {"clamped to the range", 0.0f, 0.5f, 8.0f, std::exp2(-0.5f)},
      {"range 0", 1.0f, 0.0f, 1.0f, 1.0f},
  };
  world.auto_exposure = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.exposure_bias = c.bias;
    world.exposure_range = c.range;
    Post(Constant(0.3f), 0.1f);  // a frame without auto-exposure starts the reference afresh
    // Off for one frame and then on again: this makes each case take a new reference instead of
    // adapting from the last case's picture.
    world.auto_exposure = false;
    Post(Constant(0.3f), 0.1f);
    world.auto_exposure = true;
    Image& base = Constant(0.3f);
    for (int i = 0; i < 8; ++i) Post(base, 0.1f);
    EXPECT_FLOAT_EQ(Exposure(), std::exp2(c.bias)) << "the reference frames hold 2^bias";
    Image& next = Constant(0.3f * c.brighter);
    // 80 frames of 0.1 s are 8 s; at the speed of 3 used in the next test, about e^-24 of the
    // change is left, far inside the 1% allowed.
    for (int i = 0; i < 80; ++i) Post(next, 0.1f);
    EXPECT_NEAR(Exposure(), c.expected, 0.01f * c.expected);
  }
}

TEST_F(PostGpuTest, AFrameLongerThanATenthAdaptsAsATenth) {
  world.auto_exposure = true;
  world.exposure_bias = 0.0f;
  const float stepped[2] = {0.1f, 0.25f};
  float after[2] = {};
  for (int k = 0; k < 2; ++k) {
    world.auto_exposure = false;
    Post(Constant(0.2f), 0.1f);
    world.auto_exposure = true;
    Image& base = Constant(0.2f);
    for (int i = 0; i < 8; ++i) Post(base, 0.1f);
    Post(Constant(0.4f), stepped[k]);
    after[k] = Exposure();
  }
  // walking into light: speed 3
  const float expected = 1.0f + (std::exp2(-0.75f) - 1.0f) * (1.0f - std::exp(-0.1f * 3.0f));
  // The target is 2^-0.75 = 0.595 and one step covers 1 - e^-0.3 = 0.259 of the way, giving about
  // 0.895. Uncapped, the 0.25 s frame would reach about 0.786.
  EXPECT_NEAR(after[0], expected, 1e-4f);
  EXPECT_FLOAT_EQ(after[1], after[0]);
}

TEST_F(PostGpuTest, TaaWithoutHistoryIsExactlyTheCurrentSample) {
  std::vector<glm::vec4> texels;
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x) texels.push_back({float(x) / 8.0f, float(y % 5), ((x ^ y) & 1) ? 3.0f : 0.0f, 1.0f});
  // Blue jumps between 0 and 3 from texel to texel, so a blend with neighbours would show up at
  // once.
  Image& current = Picture(64, 48, texels);
  ASSERT_TRUE(ctx.BeginFrame(false));
  renderer.BeginSlot(ctx.currentFrame);
  const Image* out = renderer.RecordTaa(ctx.frames[ctx.currentFrame].commands, current, {64, 48}, {64, 48},
                                        glm::vec2(0.0f), false);
  ctx.EndFrame();
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(renderer.History().taaValid);
  const std::vector<float> got = ReadFloats(*out, 8);
  ASSERT_EQ(got.size(), texels.size() * 4);
  int wrong = 0;
  for (size_t i = 0; i < texels.size(); ++i)
    for (int c = 0; c < 3; ++c) {
      // The expected value goes through the same half-float rounding as the uploaded picture, so
      // the comparison can be exact.
      const float want = glm::unpackHalf1x16(glm::packHalf1x16(texels[i][c]));
      // wrong++ runs only on a mismatch: all of them are counted, but just the first five are
      // printed.
      if (got[i * 4 + c] != want && wrong++ < 5)
        ADD_FAILURE() << "texel " << i << " channel " << c << ": " << got[i * 4 + c] << " for " << want;
    }
  EXPECT_EQ(wrong, 0);
}

TEST_F(PostGpuTest, HdrComposeEncodesPaperWhiteAndTheHud) {
  VkPipeline compose = renderer.CreateFullscreenPipeline("vk_hdr_compose.frag", VK_FORMAT_R32G32B32A32_SFLOAT, 0, false);
  ASSERT_NE(compose, VK_NULL_HANDLE);
  Image target = ctx.CreateImage(2, 1, VK_FORMAT_R32G32B32A32_SFLOAT,
                                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                     VK_IMAGE_USAGE_SAMPLED_BIT);
  Image& picture = Picture(2, 1, {glm::vec4(1.0f), glm::vec4(1.0f)});
  // the HUD's left texel is clear, its right one opaque white (premultiplied)
  Image& hud = Picture(2, 1, {glm::vec4(0.0f), glm::vec4(1.0f)});
  // The PQ curve of SMPTE ST 2084, from nits to signal. At 10000 nits y is 1 and the fraction is
  // 19.6875 / 19.6875, so the signal is 1.
  auto pq = [](float nits) {
    const float y = std::pow(nits / 10000.0f, 0.1593017578125f);
    return std::pow((0.8359375f + 18.8515625f * y) / (1.0f + 18.6875f * y), 78.84375f);
  };
  struct Case {
    const char* name;
    float mode, paperWhite, hudNits;
    float picture, hudWhite;  // expected outputs
  };
  const Case cases[] = {
      {"HDR10 at 200 nits", 1.0f, 200.0f, 200.0f, pq(200.0f), pq(200.0f)},
      {"HDR10, HUD twice as bright", 1.0f, 200.0f, 400.0f, pq(200.0f), pq(400.0f)},
      {"scRGB at 80 nits", 2.0f, 80.0f, 80.0f, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ctx.BeginFrame(false));
    renderer.BeginSlot(ctx.currentFrame);
    VkCommandBuffer cmd = ctx.frames[ctx.currentFrame].commands;
    // UNDEFINED drops the old contents, so the same barrier serves the first case and the later
    // ones, where the target was left in kRead.
    ImageBarrier(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    const float push[3] = {c.mode, c.paperWhite, c.hudNits};
    renderer.DrawFullscreen(cmd, compose, target.view, {2, 1},
                            renderer.PostInputs({{picture.view, kRead}, {hud.view, kRead}}, true), push, sizeof push,
                            false);
    ImageBarrier(cmd, target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kRead,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    ctx.EndFrame();
    // The draw must have finished on the GPU before its result is read back.
    vkDeviceWaitIdle(ctx.device);
    const std::vector<float> out = ReadFloats(target, 16);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(out[ch], c.picture, 1e-3f) << "picture, channel " << ch;
      EXPECT_NEAR(out[4 + ch], c.hudWhite, 1e-3f) << "HUD white, channel " << ch;
    }
  }
  // Vulkan forbids destroying a pipeline or image that submitted work still uses. Neither of these
  // is in images, so TearDown wouldn't release them.
  vkDeviceWaitIdle(ctx.device);
  vkDestroyPipeline(ctx.device, compose, nullptr);
  ctx.DestroyImage(target);
}

}  // namespace
}  // namespace qs::vk::test
