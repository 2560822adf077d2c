// The frame's cloud step: this frame's cloud parameters and the noise tile on unit 22, where the sky
// and the lit programs read it.
#include "render/Renderer.h"

#include "app/core/GlLoader.h"
#include "scene/Texture.h"

namespace qs {

void Renderer::PrepareClouds(const WorldSettings& world) {
  // Lean shaders hold only the flat layer.
  cloud_uniforms = MakeCloudUniforms(world, Lean(), frame_counter, 0);
  m_stats.clouds = static_cast<int>(cloud_uniforms.mode);
  const bool made = !cloud_texture;
  if (made) cloud_texture = MakeCloudNoiseTexture();
  glActiveTexture(GL_TEXTURE0 + 22);
  glBindTexture(GL_TEXTURE_2D, cloud_texture ? cloud_texture->gl_name : 0);
  // Every read is at mip 0; anisotropic filtering would only cost (llvmpipe stalls on it for
  // far-off hits near the horizon).
  if (made && cloud_texture && cloud_texture->gl_name) glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, 1.0f);
  glActiveTexture(GL_TEXTURE0);
}

}  // namespace qs
