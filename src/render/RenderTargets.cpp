/*
 * Makes bare OpenGL textures and works out the sizes of shrinking picture chains. Both texture
 * makers allocate level 0 without pixels and return a name the caller must delete. They need a
 * current context and bind on whichever texture unit is active. The size helpers are plain
 * arithmetic: the bloom chain applies the halving again and again until a side gets too small or
 * the chain is full.
 */
#include "render/RenderTargets.h"

#include "app/core/GlLoader.h"

#include <algorithm>

namespace qs {

uint32_t MakeTexture2D(uint32_t internalFormat, uint32_t format, uint32_t type, glm::ivec2 size, uint32_t filter) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), size.x, size.y, 0, format, type, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Level 0 is the one allocated; the cap keeps the texture complete even under a mipmap filter.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  // The new texture stays bound to GL_TEXTURE_2D, unlike the array maker's, which is unbound.
  return texture;
}

uint32_t MakeTextureArray32F(int32_t layers, int32_t width, int32_t height, uint32_t filter) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, width, height, layers, 0, GL_RGBA, GL_FLOAT, nullptr);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 0);
  glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
  return texture;
}

glm::ivec2 HalfSize(glm::ivec2 size) { return {std::max(1, size.x / 2), std::max(1, size.y / 2)}; }

std::vector<glm::ivec2> BloomLevelSizes(glm::ivec2 display) {
  std::vector<glm::ivec2> sizes;
  glm::ivec2 size = HalfSize(display);
  // 100 x 60 gives 50 x 30 and 25 x 15, then stops at 12 x 7. 1920 x 1080 stops at the count, with
  // 30 x 16 as its sixth. A display side under 16 gives an empty list.
  while (size.x >= 8 && size.y >= 8 && sizes.size() < 6) {
    sizes.push_back(size);
    size = HalfSize(size);
  }
  return sizes;
}

}  // namespace qs
