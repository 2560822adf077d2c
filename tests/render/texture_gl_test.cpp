// Textures while OpenGL draws: real texture objects with the sampling state, only name and size kept
// on the CPU side, compressed BC7 chains, binding, and deletion when the last holder lets go.
#include "scene/Texture.h"
#include "render/GlTextures.h"
#include "render/renderer_gl_context.h"
#include "scene/Bc7Encoder.h"
#include "scene/TextureCache.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qs {
namespace {

// Uploads small images and compressed chains through the Texture factories, then asks OpenGL
// rather than the Texture object what was stored: formats, level sizes, sampling parameters and
// the bytes themselves. Bc7Chain makes the compressed input and LevelParameter reads one property
// of one level. OpenGL's texture queries act on the bound texture, so the byte read-backs depend
// on the LevelParameter call before them having left the right one bound.
class TextureGlTest : public test::RendererGlTest {};

GLint LevelParameter(uint32_t texture, GLint level, GLenum name) {
  GLint value = 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, name, &value);
  return value;
}

TEST_F(TextureGlTest, PixelsBecomeAMipmappedTextureAndAreNotKept) {
  // Eight texels of four bytes. The values run from 0 to 31 x 7 = 217 without wrapping, so the 32
  // bytes all differ and a swapped row or channel would show.
  std::vector<uint8_t> pixels(4 * 2 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    bool srgb;
    GLint format;
  };
  for (const Case c : {Case{true, GL_SRGB8_ALPHA8}, Case{false, GL_RGBA8}}) {
    auto t = Texture::FromRgba8(pixels.data(), 4, 2, c.srgb);
    ASSERT_TRUE(t);
    ASSERT_NE(t->gl_name, 0u);
    EXPECT_TRUE(t->pixels.empty()) << "only the name and size stay with OpenGL";
    EXPECT_EQ(t->width, 4);
    EXPECT_EQ(t->height, 2);
    EXPECT_EQ(LevelParameter(t->gl_name, 0, GL_TEXTURE_INTERNAL_FORMAT), c.format);
    EXPECT_EQ(LevelParameter(t->gl_name, 2, GL_TEXTURE_WIDTH), 1) << "mipmaps were generated";
    std::vector<uint8_t> back(pixels.size());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Returns the stored bytes without converting sRGB to linear, so both formats are compared
    // with the same input.
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
    EXPECT_EQ(back, pixels);
    EXPECT_EQ(TexParameter(t->gl_name, GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);
    EXPECT_EQ(TexParameter(t->gl_name, GL_TEXTURE_MAG_FILTER), GL_LINEAR);
    EXPECT_EQ(TexParameter(t->gl_name, GL_TEXTURE_WRAP_S), GL_REPEAT);
    EXPECT_EQ(TexParameter(t->gl_name, GL_TEXTURE_WRAP_T), GL_REPEAT);
  }
  EXPECT_EQ(glGetError_(), static_cast<GLenum>(GL_NO_ERROR));
}

// A BC7 chain of the given full size, halving per level, each level one flat colour.
std::vector<cook::Level> Bc7Chain(int size, int count) {
  bc7::Init();
  const bc7::Params params;
  std::vector<cook::Level> levels;
  for (int i = 0; i < count; ++i, size = std::max(1, size / 2)) {
    uint8_t pixels[64];
    // Level 1, for example, is 40, 60, 80 with alpha 255, so a level uploaded in another's place
    // shows. From the seventh level on the sum would pass 255 and wrap.
    for (int p = 0; p < 64; ++p) pixels[p] = static_cast<uint8_t>(p % 4 == 3 ? 255 : 40 * i + 20 * (p % 4));
    cook::Level level;
    level.width = size;
    level.height = size;
    // A block covers 4 x 4 texels and a part block counts whole: size 8 needs 2 x 2 blocks, 64
    // bytes, while 4, 2 and 1 need one block of 16 bytes.
    const int blocks = ((size + 3) / 4) * ((size + 3) / 4);
    level.data.resize(static_cast<size_t>(blocks) * 16);
    for (int b = 0; b < blocks; ++b) bc7::CompressBlock(&level.data[static_cast<size_t>(b) * 16], pixels, params);
    levels.push_back(level);
  }
  return levels;
}

TEST_F(TextureGlTest, Bc7LevelsUploadAsCompressedLevelsWithTheirMaximumLevel) {
  const auto chain = Bc7Chain(8, 4);
  auto t = Texture::FromBc7Levels(chain, true);
  ASSERT_TRUE(t);
  ASSERT_NE(t->gl_name, 0u);
  EXPECT_TRUE(t->levels.empty());
  EXPECT_EQ(t->width, 8);
  EXPECT_EQ(TexParameter(t->gl_name, GL_TEXTURE_MAX_LEVEL), 3);
  EXPECT_EQ(TexParameter(t->gl_name, GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);
  EXPECT_EQ(LevelParameter(t->gl_name, 0, GL_TEXTURE_INTERNAL_FORMAT), GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM);
  for (int level = 0; level < 4; ++level) {
    std::vector<uint8_t> back(chain[level].data.size());
    glGetCompressedTexImage(GL_TEXTURE_2D, level, back.data());
    EXPECT_EQ(back, chain[level].data) << "level " << level;
  }
  EXPECT_EQ(glGetError_(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(TextureGlTest, ASingleBc7LevelSamplesWithoutMipmaps) {
  auto t = Texture::FromBc7Levels(Bc7Chain(4, 1), false);
  ASSERT_TRUE(t);
  // Under OpenGL's default maximum level of 1000 a mipmapping filter would leave a one-level
  // texture incomplete, hence 0 here together with a filter that reads no mipmaps.
  EXPECT_EQ(TexParameter(t->gl_name, GL_TEXTURE_MAX_LEVEL), 0);
  EXPECT_EQ(TexParameter(t->gl_name, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
  EXPECT_EQ(LevelParameter(t->gl_name, 0, GL_TEXTURE_INTERNAL_FORMAT), GL_COMPRESSED_RGBA_BPTC_UNORM);
}

TEST_F(TextureGlTest, BindMakesTheUnitActiveWithTheTexture) {
  auto t = Texture::FromColor(0.2f, 0.4f, 0.6f, 1.0f, true);
  // Clears the active unit's binding, so that a texture left bound by its creation can't pass for
  // the work of BindTexture.
  glBindTexture(GL_TEXTURE_2D, 0);
  BindTexture(*t, 3);
  GLint unit = 0, bound = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(unit, GL_TEXTURE3);
  EXPECT_EQ(static_cast<uint32_t>(bound), t->gl_name);
}

TEST_F(TextureGlTest, TheLastHolderLettingGoDeletesTheTexture) {
  auto t = MakeGridTexture({1, 0, 0}, {0, 0, 1});
  auto other = t;
  const uint32_t name = t->gl_name;
  ASSERT_TRUE(glIsTexture_(name));
  t.reset();
  EXPECT_TRUE(glIsTexture_(name)) << "still held";
  other.reset();
  EXPECT_FALSE(glIsTexture_(name));
}

}  // namespace
}  // namespace qs
