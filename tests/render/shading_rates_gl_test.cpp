// The shading-rate compute shader run on llvmpipe (it needs no extension, only the driver's
// shading-rate image does): a flat picture is shaded coarsely in every tile and counts three
// quarters of its pixels saved; a thin high-contrast line keeps full rate across itself; motion
// relaxes the threshold. Without the extension no rate image is made.
#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "render/RendererCore.h"
#include "render/renderer_gl_context.h"
#include "scene/Scene.h"

#include <gtest/gtest.h>

#include <vector>

#include <glm/vec4.hpp>

namespace qs {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kTilesX = 120, kTilesY = 68;

class ShadingRatesTest : public test::RendererGlTest {
 protected:
  void SetUp() override {
    test::RendererGlTest::SetUp();
    ASSERT_TRUE(program.LinkCompute("vrs.comp"));
    glGenTextures(2, textures);
    glGenTextures(1, &rates);
    glBindTexture(GL_TEXTURE_2D, rates);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_R8UI, kTilesX, kTilesY);
    glGenBuffers(1, &saved);
  }
  void TearDown() override {
    glDeleteTextures(2, textures);
    glDeleteTextures(1, &rates);
    glDeleteBuffers(1, &saved);
    program.Release();
    test::RendererGlTest::TearDown();
  }
  static void Upload(uint32_t texture, const std::vector<glm::vec4>& pixels) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, kWidth, kHeight, 0, GL_RGBA, GL_FLOAT, pixels.data());
    for (GLenum p : {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER}) glTexParameteri(GL_TEXTURE_2D, p, GL_NEAREST);
    for (GLenum p : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T}) glTexParameteri(GL_TEXTURE_2D, p, GL_CLAMP_TO_EDGE);
  }
  // Runs the shader on the picture (luminance in alpha) and motion; returns the rate per tile,
  // row-major from the bottom, and the "saved" counter.
  std::vector<uint8_t> Run(const std::vector<glm::vec4>& picture, const std::vector<glm::vec4>& motion,
                           uint32_t& savedCount) {
    Upload(textures[0], picture);
    Upload(textures[1], motion);
    const uint32_t zero = 0;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, saved);
    glBufferData(GL_SHADER_STORAGE_BUFFER, 4, &zero, GL_DYNAMIC_READ);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, saved);
    program.Use();
    program.SetVec2("uSize", glm::vec2(kWidth, kHeight));
    program.SetFloat("uExposure", 1.0f);
    program.SetFloat("uThreshold", 0.01f);
    program.SetInt("uCount", 1);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, textures[0]);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, textures[1]);
    glActiveTexture(GL_TEXTURE0);
    glBindImageTexture(0, rates, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8UI);
    glDispatchCompute(kTilesX, kTilesY, 1);
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    std::vector<uint8_t> out(static_cast<size_t>(kTilesX) * kTilesY, 255);
    glBindTexture(GL_TEXTURE_2D, rates);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE, out.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, saved);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 4, &savedCount);
    return out;
  }

  Shader program;
  uint32_t textures[2] = {};
  uint32_t rates = 0;
  uint32_t saved = 0;
};

std::vector<glm::vec4> Flat(float luminance) {
  return std::vector<glm::vec4>(static_cast<size_t>(kWidth) * kHeight, glm::vec4(luminance));
}

TEST_F(ShadingRatesTest, AFlatPictureIsShadedCoarselyEverywhereAndSavesThreeQuarters) {
  uint32_t count = 0;
  const std::vector<uint8_t> rate = Run(Flat(0.5f), Flat(0.0f), count);
  int coarse = 0;
  for (uint8_t r : rate) coarse += r == 3 ? 1 : 0;
  EXPECT_EQ(coarse, kTilesX * kTilesY) << "every one of the 120 x 68 tiles, the half-covered last row too";
  EXPECT_DOUBLE_EQ(count / 256.0 / (kTilesX * kTilesY), 0.75);
}

TEST_F(ShadingRatesTest, ALineKeepsFullRateAcrossItself) {
  struct Case {
    const char* name;
    bool vertical;     // a one-pixel line down the picture at x = 40 (else across it at y = 40)
    float luminance;   // the line's, over a 0.5 ground
    uint8_t lineRate;  // in the tiles the line crosses
  };
  const Case cases[] = {
      {"a line down the picture: full rate across it, coarse along it", true, 4.0f, 1},
      {"a line across the picture: full rate down it", false, 4.0f, 2},
      {"a faint line stays under the threshold", true, 0.502f, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<glm::vec4> picture = Flat(0.5f);
    for (int i = 0; i < (c.vertical ? kHeight : kWidth); ++i) {
      const int x = c.vertical ? 40 : i, y = c.vertical ? i : 40;
      picture[static_cast<size_t>(y) * kWidth + x] = glm::vec4(c.luminance);
    }
    uint32_t count = 0;
    const std::vector<uint8_t> rate = Run(picture, Flat(0.0f), count);
    const int tile = 40 / 16;
    for (int t = 0; t < (c.vertical ? kTilesY : kTilesX); ++t) {
      const int tx = c.vertical ? tile : t, ty = c.vertical ? t : tile;
      ASSERT_EQ(rate[static_cast<size_t>(ty) * kTilesX + tx], c.lineRate) << "tile " << tx << ", " << ty;
    }
    EXPECT_EQ(rate[static_cast<size_t>(30) * kTilesX + 60], 3) << "far from the line";
  }
}

TEST_F(ShadingRatesTest, MotionLetsAGentleRampGoCoarse) {
  // Perceptual luminance zig-zags across by 0.015 a pixel: above the 0.01 threshold, below an edge.
  std::vector<glm::vec4> picture = Flat(0.0f);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int phase = x % 80;
      const float perceptual = 0.2f + 0.015f * static_cast<float>(phase < 40 ? phase : 80 - phase);
      const float p2 = perceptual * perceptual;
      picture[static_cast<size_t>(y) * kWidth + x] = glm::vec4(p2 / (1.0f - p2));
    }
  }
  struct Case {
    float pixels;  // motion across, display pixels a frame
    uint8_t rate;
  };
  for (const Case c : {Case{0.0f, 1}, Case{4.0f, 3}}) {
    SCOPED_TRACE(testing::Message() << c.pixels << " pixels of motion");
    std::vector<glm::vec4> motion = Flat(0.0f);
    for (glm::vec4& m : motion) m = glm::vec4(0.0f, 0.0f, c.pixels / kWidth, 0.0f);
    uint32_t count = 0;
    const std::vector<uint8_t> rate = Run(picture, motion, count);
    EXPECT_EQ(rate[static_cast<size_t>(30) * kTilesX + 60], c.rate);
    EXPECT_EQ(rate[static_cast<size_t>(10) * kTilesX + 7], c.rate);
  }
}

TEST(ShadingRatesFrame, WithoutTheExtensionNoRateImageIsMade) {
  Renderer::Core renderer;
  renderer.Settings().vrs = true;
  EXPECT_FALSE(renderer.ShadingRates({320, 240}, 1.0f)) << "the driver reported no 16 x 16 rate texel";
}

}  // namespace
}  // namespace qs
