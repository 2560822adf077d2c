// The frame's cloud step: this frame's cloud parameters and the noise tile on unit 22, where the sky
// and the lit programs read it.
#include "render/Renderer.h"

#include "app/GlLoader.h"
#include "scene/Texture.h"

namespace qs {

void Renderer::PrepareClouds(const WorldSettings& world) {
  // Lean shaders hold only the flat layer.
  cloud_uniforms = MakeCloudUniforms(world, Lean(), frame_counter, 0);
  m_stats.clouds = static_cast<int>(cloud_uniforms.mode);
  if (!cloud_texture) cloud_texture = MakeCloudNoiseTexture();
  glActiveTexture(GL_TEXTURE0 + 22);
  glBindTexture(GL_TEXTURE_2D, cloud_texture ? cloud_texture->gl_name : 0);
  glActiveTexture(GL_TEXTURE0);
}

}  // namespace qs
