// The OpenGL renderer's frame-size targets for each anti-aliasing mode, their sizes, remaking and
// release, the draw-buffer switch and the decal atlas.
#include "render/RendererCore.h"
#include "render/renderer_gl_context.h"
#include "scene/Texture.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

// Gives the renderer chosen sizes and settings and reads back what it made, partly from its own
// fields and partly from the driver. The size arithmetic for bloom is checked without a context;
// the other tests share a fixture that opens one and compiles the programs first. EnsureTargets
// takes the anti-aliasing mode from the settings, so a test sets that before the call and looks at
// m_targets after it. The decal test instead fills the atlas one texture at a time and reads its
// texels back.
TEST(BloomLevels, HalveFromHalfTheDisplayWhileBothSidesAreEightOrMore) {
  using Sizes = std::vector<glm::ivec2>;
  // Odd sides round down, 135 to 67 and 67 to 33. The next level, 15 x 8, would still be large
  // enough, but six levels are the limit.
  EXPECT_EQ(BloomLevelSizes({1920, 1080}), (Sizes{{960, 540}, {480, 270}, {240, 135}, {120, 67}, {60, 33}, {30, 16}}));
  EXPECT_EQ(BloomLevelSizes({1, 1}), Sizes{});
  EXPECT_EQ(BloomLevelSizes({16, 15}), Sizes{}) << "half is 8 x 7";
  EXPECT_EQ(BloomLevelSizes({32, 16}), (Sizes{{16, 8}}));
  EXPECT_EQ(BloomLevelSizes({8192, 8192}).size(), 6u) << "at most six levels";
  // Halving never goes below 1, so a side of 1 stays 1 instead of becoming 0.
  EXPECT_EQ(HalfSize({1, 3}), glm::ivec2(1, 1));
}

class RenderTargetsTest : public test::RendererGlTest {
 protected:
  // The base class makes the context that compiling needs, so it goes first. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    test::RendererGlTest::SetUp();
    ASSERT_TRUE(renderer.CompilePrograms());
  }
  // The renderer must let go of its OpenGL objects while the context still exists, so the base
  // class comes last.
  void TearDown() override {
    renderer.Shutdown();
    test::RendererGlTest::TearDown();
  }
  // Asks the driver for the size of level 0 and leaves the texture bound to GL_TEXTURE_2D.
  glm::ivec2 Size(uint32_t texture) {
    GLint w = 0, h = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    return {w, h};
  }
  Renderer::Core renderer;
};

TEST_F(RenderTargetsTest, TextureMakersGiveOneLevelClampedTextures) {
  const uint32_t plain = MakeTexture2D(GL_RG32F, GL_RG, GL_FLOAT, {12, 5}, GL_NEAREST);
  EXPECT_EQ(Size(plain), glm::ivec2(12, 5));
  EXPECT_EQ(TexParameter(plain, GL_TEXTURE_MIN_FILTER), GL_NEAREST);
  EXPECT_EQ(TexParameter(plain, GL_TEXTURE_MAG_FILTER), GL_NEAREST);
  EXPECT_EQ(TexParameter(plain, GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);
  // Tells the driver that level 0 is the last one, so missing smaller levels can't make the
  // texture incomplete.
  EXPECT_EQ(TexParameter(plain, GL_TEXTURE_MAX_LEVEL), 0);
  glDeleteTextures(1, &plain);

  uint32_t array = MakeTextureArray32F(3, 8, 4, GL_LINEAR);
  glBindTexture(GL_TEXTURE_2D_ARRAY, array);
  GLint layers = 0, format = 0;
  // For an array texture the depth is its number of layers.
  glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_DEPTH, &layers);
  glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  EXPECT_EQ(layers, 3);
  EXPECT_EQ(format, GL_RGBA32F);
  glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
  glDeleteTextures(1, &array);
}

TEST_F(RenderTargetsTest, EachAntiAliasingModeGetsItsTargets) {
  // One renderer goes through all three modes, so each later pass also replaces the targets of the
  // mode before it.
  for (int aa : {kAaOff, kAaTaa, kAaMsaa}) {
    SCOPED_TRACE(AntiAliasingName(aa));
    renderer.Settings().aa = aa;
    // Set by hand so that the check after EnsureTargets can see it being cleared.
    renderer.m_historyValid = true;
    renderer.EnsureTargets({200, 100}, {160, 80});
    const RenderTargets& t = renderer.m_targets;
    EXPECT_FALSE(renderer.m_historyValid) << "new targets have no history";
    EXPECT_EQ(t.aa, aa);
    EXPECT_EQ(t.msaa_framebuffer != 0, aa == kAaMsaa);
    EXPECT_EQ(t.resolve.texture != 0, aa == kAaMsaa);
    // Off and TAA share the same set of targets, history included; only MSAA swaps them for its
    // own framebuffer and a resolve texture.
    EXPECT_EQ(t.scene_framebuffer != 0, aa != kAaMsaa);
    EXPECT_EQ(t.taa_history[1].texture != 0, aa != kAaMsaa);
    if (aa != kAaMsaa) {
      EXPECT_EQ(Size(t.scene_colour), glm::ivec2(160, 80));
      EXPECT_EQ(Size(t.half[0].texture), glm::ivec2(80, 40));
      EXPECT_EQ(Size(t.taa_history[0].texture), glm::ivec2(200, 100)) << "history is at display size";
    }
    EXPECT_EQ(Size(t.prepass_depth), glm::ivec2(160, 80));
    // Fog is half the render size of 160 x 80, whereas depth of field is half the display size of
    // 200 x 100.
    EXPECT_EQ(Size(t.fog.texture), glm::ivec2(80, 40));
    EXPECT_EQ(Size(t.depth_of_field.texture), glm::ivec2(100, 50));
    EXPECT_EQ(Size(t.post[1].texture), glm::ivec2(200, 100));
    EXPECT_EQ(Size(t.ambient_occlusion[0].texture), glm::ivec2(80, 40));
    EXPECT_EQ(t.refraction_levels, 7) << "log2(160) + 1 = 8, capped at 7";
    // Bloom follows the display: 100 x 50, 50 x 25 and 25 x 12, then 12 x 6 is too small, so three
    // levels.
    EXPECT_EQ(t.bloom_sizes, BloomLevelSizes({200, 100}));
    EXPECT_EQ(t.bloom_textures.size(), t.bloom_sizes.size());
  }
  EXPECT_FALSE(log->Contains("incomplete"));
}

TEST_F(RenderTargetsTest, TargetsAreRemadeOnlyWhenSomethingChanged) {
  renderer.Settings().aa = kAaMsaa;
  renderer.EnsureTargets({64, 64}, {64, 64});
  const uint32_t msaa = renderer.m_targets.msaa_framebuffer;
  // Stands in for a finished frame; a needless remake would clear it and lose the history.
  renderer.m_historyValid = true;
  renderer.EnsureTargets({64, 64}, {64, 64});
  EXPECT_EQ(renderer.m_targets.msaa_framebuffer, msaa);
  EXPECT_TRUE(renderer.m_historyValid) << "nothing changed, nothing remade";

  renderer.Settings().aa = kAaTaa;
  renderer.EnsureTargets({64, 64}, {64, 64});
  EXPECT_EQ(renderer.m_targets.msaa_framebuffer, 0u) << "switching MSAA to TAA remakes at the same sizes";
  EXPECT_NE(renderer.m_targets.scene_framebuffer, 0u);
  EXPECT_FALSE(renderer.m_historyValid);

  renderer.ReleaseTargets();
  EXPECT_EQ(renderer.m_targets.scene_framebuffer, 0u);
  EXPECT_EQ(renderer.m_targets.post[0].texture, 0u);
  EXPECT_TRUE(renderer.m_targets.bloom_textures.empty());
  // The sizes and mode equal those of the last call, so only the release can be the reason for
  // making the targets again.
  renderer.EnsureTargets({64, 64}, {64, 64});
  EXPECT_NE(renderer.m_targets.scene_framebuffer, 0u) << "a release forgets the sizes";
}

TEST_F(RenderTargetsTest, AOnePixelRenderHasOnePixelHalvesAndNoBloom) {
  renderer.Settings().aa = kAaTaa;
  renderer.EnsureTargets({1, 1}, {1, 1});
  EXPECT_EQ(Size(renderer.m_targets.half[1].texture), glm::ivec2(1, 1));
  EXPECT_EQ(Size(renderer.m_targets.fog.texture), glm::ivec2(1, 1));
  // log2(1) + 1 = 1, so the level count doesn't fall to zero.
  EXPECT_EQ(renderer.m_targets.refraction_levels, 1);
  EXPECT_TRUE(renderer.m_targets.bloom_textures.empty());
  EXPECT_FALSE(log->Contains("incomplete"));
}

TEST_F(RenderTargetsTest, DrawBuffersFollowTheScreenSpacePasses) {
  renderer.Settings().aa = kAaTaa;
  renderer.EnsureTargets({32, 32}, {32, 32});
  // Draw buffers are state of the bound framebuffer, so both the switch and the queries below
  // depend on this binding.
  glBindFramebuffer(GL_FRAMEBUFFER, renderer.m_targets.scene_framebuffer);
  auto buffers = [] {
    std::vector<GLint> out(4);
    for (int i = 0; i < 4; ++i) glGetIntegerv(GL_DRAW_BUFFER0 + i, &out[i]);
    return out;
  };
  const GLint n = GL_NONE;
  renderer.SetDrawBuffers(true);
  EXPECT_EQ(buffers(), (std::vector<GLint>{GL_COLOR_ATTACHMENT0, n, n, n}));
  renderer.m_frameUsesScreenSpace = true;
  renderer.SetDrawBuffers(false);
  EXPECT_EQ(buffers(), (std::vector<GLint>{GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2,
                                           GL_COLOR_ATTACHMENT3}));
  // Without the screen-space passes, attachments 1 and 2 are turned off but 3 is still written. It
  // keeps its own slot, with GL_NONE in the two before it.
  renderer.m_frameUsesScreenSpace = false;
  renderer.SetDrawBuffers(false);
  EXPECT_EQ(buffers(), (std::vector<GLint>{GL_COLOR_ATTACHMENT0, n, n, GL_COLOR_ATTACHMENT3}));
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

TEST_F(RenderTargetsTest, TheNinthDecalTextureGrowsTheAtlasAndCopiesEveryLayer) {
  std::vector<std::shared_ptr<Texture>> textures;
  // Red rises and green falls by 1/8 from one texture to the next, so a layer copied to the wrong
  // place shows in its colour.
  for (int i = 0; i < 9; ++i) textures.push_back(Texture::FromColor(i / 8.0f, 1.0f - i / 8.0f, 0.5f, 1.0f, false));
  // A null texture gets -1 and uses up no layer: the first real one below still gets 0.
  EXPECT_EQ(renderer.DecalAtlasLayer(nullptr), -1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(renderer.DecalAtlasLayer(textures[i]), i);
  EXPECT_EQ(renderer.m_decalAtlas.layer_count, 8);
  EXPECT_EQ(renderer.DecalAtlasLayer(textures[3]), 3) << "a texture already held keeps its layer";
  EXPECT_EQ(renderer.DecalAtlasLayer(textures[8]), 8);
  EXPECT_EQ(renderer.m_decalAtlas.layer_count, 16);
  EXPECT_TRUE(renderer.m_decalAtlas.mips_stale);

  // Every layer was copied into the new atlas: read level 0 of all sixteen layers.
  std::vector<float> texels(static_cast<size_t>(DecalAtlas::kSize) * DecalAtlas::kSize * 4 * 16);
  glBindTexture(GL_TEXTURE_2D_ARRAY, renderer.m_decalAtlas.texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_FLOAT, texels.data());
  const size_t layerFloats = static_cast<size_t>(DecalAtlas::kSize) * DecalAtlas::kSize * 4;
  for (int i = 0; i < 9; ++i) {
    // The texel in row 256, column 256 of a layer 512 texels wide, with four floats each.
    const float* centre = &texels[layerFloats * i + (256 * 512 + 256) * 4];
    // Colours are held in 8-bit steps: for layer 1, 0.125 x 255 = 31.875 is rounded to 32, which
    // reads back as 0.1255. The tolerance is far below the step of 0.125 between layers.
    EXPECT_NEAR(centre[0], std::round(i / 8.0f * 255) / 255, 0.01) << "layer " << i;
    EXPECT_NEAR(centre[1], std::round((1.0f - i / 8.0f) * 255) / 255, 0.01) << "layer " << i;
  }

  // Drops the last owner, which works only because the atlas doesn't keep its textures alive.
  // Layer 2 is then reused before the unused layer 9.
  textures[2].reset();
  auto replacement = Texture::FromColor(1, 1, 1, 1, false);
  EXPECT_EQ(renderer.DecalAtlasLayer(replacement), 2) << "a destroyed texture's layer is taken again";
}

}  // namespace
}  // namespace qs
