// OpenGL texture objects made from scene textures' data, and deleted with them.
#include "render/GlTextures.h"

#include "app/core/GlLoader.h"
#include "render/GlObjects.h"
#include "scene/Texture.h"
#include "scene/TextureCache.h"

namespace qs {

namespace {

void SetSamplingState(bool mipmapped) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mipmapped ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, glTextureAnisotropy);
}

// Past the driver's size glTexImage2D fails with GL_INVALID_VALUE and samples black; such a texture
// keeps its data, and the importer refuses it by name.
bool TooLarge(const Texture& texture) {
  return Texture::max_size > 0 && (texture.width > Texture::max_size || texture.height > Texture::max_size);
}

struct GlUploader final : TextureGpu {
  bool TakeRgba8(Texture& texture, const uint8_t* pixels) override {
    if (!glObjectsEnabled || TooLarge(texture)) return false;
    glGenTextures(1, &texture.gl_name);
    glBindTexture(GL_TEXTURE_2D, texture.gl_name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, texture.srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, texture.width, texture.height, 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glGenerateMipmap(GL_TEXTURE_2D);
    SetSamplingState(true);
    return true;
  }

  bool TakeBc7(Texture& texture, const std::vector<cook::Level>& levels) override {
    if (!glObjectsEnabled || TooLarge(texture)) return false;
    glGenTextures(1, &texture.gl_name);
    glBindTexture(GL_TEXTURE_2D, texture.gl_name);
    const GLenum format = texture.srgb ? GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM : GL_COMPRESSED_RGBA_BPTC_UNORM;
    for (size_t i = 0; i < levels.size(); ++i) {
      const cook::Level& level = levels[i];
      glCompressedTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(i), format, level.width, level.height, 0,
                             static_cast<GLsizei>(level.data.size()), level.data.data());
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(levels.size() - 1));
    SetSamplingState(levels.size() > 1);
    return true;
  }

  bool RefusesAstc() const override { return glObjectsEnabled; }

  void Release(uint32_t name) override {
    if (glDeleteTextures) glDeleteTextures(1, &name);
  }
};

}  // namespace

TextureGpu& GlTextureGpu() {
  // Never destroyed: a texture that outlives the statics still frees its name through it.
  static GlUploader& uploader = *new GlUploader();
  return uploader;
}

void BindTexture(const Texture& texture, int32_t unit) {
  if (!glObjectsEnabled) return;
  glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
  glBindTexture(GL_TEXTURE_2D, texture.gl_name);
}

}  // namespace qs
